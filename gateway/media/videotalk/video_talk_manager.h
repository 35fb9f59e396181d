#pragma once
// The dispatcher of video talks: takes "reqVideoTalk" and "stopVideoTalk" from cloud and local
// signalling, the calls and busy notices of talk devices and the sessions' own stops, routes each to
// the worker of its audio device (8 workers, one device always on the same one) and there finds or
// makes the device's session and calls it. It answers a request itself when the device is talking
// (1002) or unknown (1012), forwards talk devices' notifications to their clients and drops a
// device's session when the device is deleted.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/signal_managers.h"
#include "core/workers/msg_deal_thread.h"
#include "media/videotalk/video_talk.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"

namespace zvmg {

class VideoTalkManager : public ISessionManager {
  public:
    struct Options {
        MsgDealThread::Options worker{};
        VideoTalk::Options session{};
        // Tests: runs on the worker when a talk request has found its device, before its session gets it.
        std::function<void(const std::string& audioDeviceId)> beforeTalkRequest;
    };

    // The process's instance, made on first use and never destroyed.
    static VideoTalkManager& getInstance();

    VideoTalkManager();
    explicit VideoTalkManager(Options options);
    // stop, then every session is let go.
    ~VideoTalkManager() override;
    VideoTalkManager(const VideoTalkManager&) = delete;
    VideoTalkManager& operator=(const VideoTalkManager&) = delete;

    // Creates and starts the 8 workers; 0, or -1 when one could not be started.
    int start();
    // Deletes the workers (their queued messages go with them); sessions stay. 0.
    int stop();

    void setTcpClient(std::shared_ptr<ISend> client) override;
    void setUdpSocket(std::shared_ptr<ISend> socket) override;

    // Routes a message to the worker of its body "audioDeviceId". 0 when queued; -1 no message, no id
    // or an id that is not acceptable (isAcceptableId); -2 no worker or its queue is full; -3 a device that
    // is neither a talk device nor has a session: a client's "reqVideoTalk" is answered 1012 at once,
    // anything else dropped, and no worker learns the id.
    int postMsg(std::unique_ptr<JsonObject> msg) override;
    // One message on a worker thread. 0, or -1 when the message was dropped or answered here.
    int dealRecMsg(std::unique_ptr<JsonObject> msg);

    // A talk device's notification to its clients, as compact JSON text, at the device's address.
    void forwardToClient(const JsonObject& msg, const std::string& ip);
    // Forgets the session of a deleted talk device (its device talk is not stopped here).
    void deleteVideoTalk(const std::string& audioDeviceId);

    bool addVideoTalk(const std::string& id, std::shared_ptr<VideoTalk> session);
    std::shared_ptr<VideoTalk> findVideoTalk(const std::string& id);
    // Every session let go (stopping their engines); for the stop routine and tests.
    void clearVideoTalks();

    // The manager's own answer (1002, 1012): "from" and "to" exchanged, no "asuSdp".
    static std::string replyText(const JsonObject& req, int resultCode);
    // The text form of a talk device's notification: head members, then "data" with the body.
    static std::string notifyText(const JsonObject& msg);

    MsgWorkerPool& workers() { return workers_; }

  private:
    void reply(const JsonObject& req, int resultCode);
    std::shared_ptr<VideoTalk> createVideoTalk(const std::string& id, std::shared_ptr<TalkDevice> device);

    const Options options_;
    // Shared with every session.
    const std::shared_ptr<MediaSenders> senders_ = std::make_shared<MediaSenders>();

    platform::Mutex mutex_;
    std::map<std::string, std::shared_ptr<VideoTalk>> sessions_ GUARDED_BY(mutex_);

    MsgWorkerPool workers_;
    platform::LogThrottle longIdLog_;
    platform::LogThrottle unknownLog_;
};

}  // namespace zvmg
