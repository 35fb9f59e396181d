#pragma once
// The dispatcher of live view: takes "startRealPlay", "stopRealPlay" and "videoRecord" from signalling
// and the recorder, routes each to the worker of its camera (8 workers, one camera always on the same
// one) and there finds or makes the camera's session of the main or the sub stream and calls it.

#include <map>
#include <memory>
#include <string>

#include "core/signal_managers.h"
#include "core/workers/msg_deal_thread.h"
#include "media/liveview/video_monitor.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"

namespace zvmg {

class VideoMonitorManager : public ISessionManager {
  public:
    struct Options {
        MsgDealThread::Options worker{};
        VideoMonitor::Options session{};
    };

    // The process's instance, made on first use and never destroyed.
    static VideoMonitorManager& getInstance();

    VideoMonitorManager();
    explicit VideoMonitorManager(Options options);
    // stop, then every session is deleted.
    ~VideoMonitorManager() override;
    VideoMonitorManager(const VideoMonitorManager&) = delete;
    VideoMonitorManager& operator=(const VideoMonitorManager&) = delete;

    // Creates and starts the 8 workers; 0, or -1 when one could not be started.
    int start();
    // Deletes the workers (their queued messages go with them); sessions stay. 0.
    int stop();

    // The senders of the answers, for every session at once.
    void setTcpClient(std::shared_ptr<ISend> client) override;
    void setUdpSocket(std::shared_ptr<ISend> socket) override;

    // Routes a message to its camera's worker. 0 when queued; -1 no message, no "deviceId", or an id
    // that is not acceptable (isAcceptableId) (logged); -2 no worker or its queue is full; -3 a camera the
    // gateway does not know: a "startRealPlay" is answered 1012 at once, anything else dropped with a log
    // line.
    int postMsg(std::unique_ptr<JsonObject> msg) override;
    // One message on a worker thread; 0, or -1 without camera id or session id.
    int dealRecMsg(std::unique_ptr<JsonObject> msg);

    int addMainMonitor(const std::string& cameraId, std::shared_ptr<VideoMonitor> monitor);
    int addSubMonitor(const std::string& cameraId, std::shared_ptr<VideoMonitor> monitor);
    std::shared_ptr<VideoMonitor> findMainMonitor(const std::string& cameraId);
    std::shared_ptr<VideoMonitor> findSubMonitor(const std::string& cameraId);
    void deleteMainMonitor(const std::string& cameraId);
    void deleteSubMonitor(const std::string& cameraId);
    void clearMainMonitors();
    void clearSubMonitors();

    // The camera manager's calls (streamType 0 main, 1 sub). Both run on the camera's worker, so never
    // while it or the camera's frame thread uses the session; without workers they run at once.
    void closeMonitorDevice(const std::string& cameraId, int streamType);
    // The stream's address changed: its open camera object is opened again at the new address, its
    // viewers keep their sessions.
    void reopenMonitorDevice(const std::string& cameraId, int streamType);
    void deleteMonitor(const std::string& cameraId, int streamType);

    MsgWorkerPool& workers() { return workers_; }

  private:
    using MonitorMap = std::map<std::string, std::shared_ptr<VideoMonitor>>;
    // The sessions of one stream type behind their own lock, held for one insert, lookup or erase.
    class MonitorTable {
      public:
        int add(const std::string& id, std::shared_ptr<VideoMonitor> monitor) EXCLUDES(mutex_);
        std::shared_ptr<VideoMonitor> find(const std::string& id) EXCLUDES(mutex_);
        std::shared_ptr<VideoMonitor> take(const std::string& id) EXCLUDES(mutex_);
        void clear() EXCLUDES(mutex_);

      private:
        platform::Mutex mutex_;
        MonitorMap map_ GUARDED_BY(mutex_);
    };

    std::shared_ptr<VideoMonitor> createMonitor(const std::string& cameraId, int linkMode);
    void onCamera(const std::string& cameraId, std::function<void()> work);

    const Options options_;

    // Shared with every session.
    const std::shared_ptr<MediaSenders> senders_ = std::make_shared<MediaSenders>();

    MonitorTable main_;
    MonitorTable sub_;

    MsgWorkerPool workers_;
    platform::LogThrottle longIdLog_;
    platform::LogThrottle unknownLog_;
};

}  // namespace zvmg
