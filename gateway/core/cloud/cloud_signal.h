#pragma once
// The gateway's client of the cloud signalling server: logs in with "register" and repeats it as the
// keep-alive, registers every device the server has not yet acknowledged, and hands the server's
// messages to the parameter manager, the device managers and the session managers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>

#include "core/messages/json_object.h"
#include "core/signal_managers.h"
#include "core/transport/tcp_client.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"
#include "platform/time.h"

namespace zvmg {

// Message id of a request to the server: seconds since 1970, "_", the process clock in milliseconds
// modulo 9,000,000.
std::string cloudMsgId(std::int64_t epochSeconds, std::int64_t processMs);
std::string newCloudMsgId();

// The requests, with a line feed before the frame end that the connection adds. Every value is escaped
// (a "$" too), so no value can add members or cut the frame.
std::string cloudRegisterText(const std::string& nodeType, const std::string& nodeId,
                              const std::string& msgId);
std::string cloudRegisterDeviceText(const std::string& deviceId, const std::string& msgId);

class CloudSignal : public IRecCloudSignalNotify {
  public:
    struct Timings {
        // Keep-alive cycle: connect when needed, send "register".
        std::chrono::milliseconds keepAlivePeriod{10000};
        // A server silent for longer than this is taken as lost.
        std::chrono::milliseconds lossTime{30000};
        // Cycle of "registerDevice" for the devices not yet acknowledged.
        std::chrono::milliseconds registerPeriod{30000};
        // Received messages waiting for the message thread; more are dropped.
        std::size_t queueLimit = 1024;
        std::chrono::milliseconds logInterval{5000};
        TcpClient::Timings tcp{};
    };

    // Whatever the gateway has of the media plane's managers; a missing one is left out.
    struct Managers {
        IDeviceSyncManager* cameras = nullptr;
        IDeviceSyncManager* talkDevices = nullptr;
        ISessionManager* liveView = nullptr;
        ISessionManager* videoTalk = nullptr;
    };

    // The process's instance, made on first use and never destroyed.
    static CloudSignal& getInstance();

    CloudSignal();
    explicit CloudSignal(Timings timings);
    ~CloudSignal() override;
    CloudSignal(const CloudSignal&) = delete;
    CloudSignal& operator=(const CloudSignal&) = delete;

    // Before loginServer (which hands the connection to the session managers); the managers must
    // outlive this object's threads (until stop returns).
    void setManagers(const Managers& managers);

    // Makes the connection object, starts the threads, hands the connection to the session managers and
    // connects once. 0 after the connect attempt, whatever its outcome; -1 when the signalling server's
    // address is empty or its port below 1; -2 without server parameters (no node id yet). The
    // keep-alive thread retries in every case.
    int loginServer();

    // Sends "register". 0 after the send attempt; -1 without a connection object or server parameters;
    // -2 when the node id is empty.
    int registerSignalServer();

    // Stops the threads, takes the connection away from the session managers and closes it; no manager
    // or parameter call runs after it returns. loginServer may start it again.
    void stop();

    // One received message text (the connection's receive thread): parsed and queued.
    void onRecv(char* data, int len) override;

    // Received messages dropped because the queue was full.
    std::uint64_t droppedMessages() const { return queue_.dropped(); }

  private:
    // Returns once every thread it started has logged its start.
    void startThreads() REQUIRES(lifeMutex_);
    int reconnect(TcpClient& tcp);
    std::shared_ptr<TcpClient> threadStarted(std::latch& started, const char* name);
    void heartBeat(std::latch& started);
    void dealRecMsg(std::latch& started);
    void registerDevice(std::latch& started);
    void registerVideoDevices(TcpClient& tcp, const Managers& managers);
    void registerTalkDevices(TcpClient& tcp, const Managers& managers);
    void registerDevices(TcpClient& tcp, IDeviceSyncManager* manager);
    void pushMsg(std::unique_ptr<JsonObject> msg);
    void dispatch(std::unique_ptr<JsonObject> msg);
    void markGood();
    std::shared_ptr<TcpClient> client() EXCLUDES(mutex_);
    Managers managers() EXCLUDES(mutex_);

    const Timings timings_;

    // loginServer and stop, one at a time; never held while calling out.
    platform::Mutex lifeMutex_ ACQUIRED_BEFORE(mutex_);
    platform::Thread keepAliveThread_ GUARDED_BY(lifeMutex_);
    platform::Thread messageThread_ GUARDED_BY(lifeMutex_);
    platform::Thread registerThread_ GUARDED_BY(lifeMutex_);

    // The connection, the managers and the node id last sent.
    platform::Mutex mutex_;
    std::shared_ptr<TcpClient> tcp_ GUARDED_BY(mutex_);
    Managers managers_ GUARDED_BY(mutex_);
    std::string lastNodeId_ GUARDED_BY(mutex_);

    // Stop flag of the keep-alive and register threads; the message thread stops with its queue.
    platform::StopSignal stop_;
    platform::BoundedQueue<std::unique_ptr<JsonObject>> queue_;

    // Steady-clock milliseconds of the last sign of life of the server.
    std::atomic<std::int64_t> lastGood_{0};
};

}  // namespace zvmg
