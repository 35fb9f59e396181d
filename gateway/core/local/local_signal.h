#pragma once
// The gateway's signalling endpoint for the local network: one UDP socket on local_signal_port_udp that
// takes the same requests as the cloud connection, one message per datagram. Live-view and video-talk
// requests go to their managers, which answer local clients through this socket; SIP agents' heartbeats
// are answered at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/messages/json_object.h"
#include "core/signal_managers.h"
#include "core/transport/udp_socket.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"

namespace zvmg {

// The heartbeat answer, exactly as SIP agents expect it (not JSON: no quotes, no closing brace).
std::string heartBeatReplyText(const std::string& msgId);

// True for a dotted IPv4 text inside 127.0.0.0/8.
bool isLoopbackIp(const std::string& ip);

class SendGate;

class LocalSignal : public IRecvNotify {
  public:
    struct Timings {
        // Received messages waiting for the message thread; more are dropped.
        std::size_t queueLimit = 1024;
        std::chrono::milliseconds logInterval{5000};
    };

    // What the gateway has of the components local requests go to; a missing one is left out.
    struct Managers {
        ISessionManager* liveView = nullptr;
        ISessionManager* videoTalk = nullptr;
        // The SIP account manager's keepalive, with the heartbeat's body "nodeId".
        std::function<void(const std::string& deviceId)> sipKeepalive;
    };

    // The process's instance, made on first use and never destroyed.
    static LocalSignal& getInstance();

    LocalSignal();
    explicit LocalSignal(Timings timings);
    ~LocalSignal() override;
    LocalSignal(const LocalSignal&) = delete;
    LocalSignal& operator=(const LocalSignal&) = delete;

    // Before start; the managers must outlive the message thread (until stop returns).
    void setManagers(Managers managers) EXCLUDES(mutex_);

    // Listens on ip (null or empty: every local address) and port, lends the socket to the session
    // managers and starts the message thread. 0 listening; -1 port not above 0; -2 already listening;
    // -3 the socket could not be opened.
    int start(const char* ip, int port) EXCLUDES(lifeMutex_, mutex_);

    // Ends the message thread, takes the socket back from the managers and closes it: when it returns no
    // manager or thread sends through it any more and nothing queued goes out. Always 0.
    int stop() EXCLUDES(lifeMutex_, mutex_);

    // One datagram (the socket's receive thread): parsed, marked as local and queued.
    void recvNotify(char* data, int len, char* ip, int port) override;

    // The port listened on (after start), 0 otherwise.
    int localPort() EXCLUDES(lifeMutex_);
    std::uint64_t droppedMessages() const { return queue_.dropped(); }

  private:
    void startThread() REQUIRES(lifeMutex_);
    void stopThread() REQUIRES(lifeMutex_);
    void dealRecMsg();
    void dispatch(std::unique_ptr<JsonObject> msg);
    void heartBeat(const JsonObject& msg);
    Managers managers() EXCLUDES(mutex_);

    const Timings timings_;

    // start and stop, one at a time; never held while a manager is called.
    platform::Mutex lifeMutex_;
    std::shared_ptr<UdpSocket> socket_ GUARDED_BY(lifeMutex_);
    platform::Thread thread_ GUARDED_BY(lifeMutex_);

    // The managers and the gate the message thread answers through.
    platform::Mutex mutex_;
    Managers managers_ GUARDED_BY(mutex_);
    std::shared_ptr<SendGate> gate_ GUARDED_BY(mutex_);

    // Received messages; its stop ends the message thread.
    platform::BoundedQueue<std::unique_ptr<JsonObject>> queue_;
};

}  // namespace zvmg
