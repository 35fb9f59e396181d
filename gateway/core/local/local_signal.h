#pragma once
// The gateway's signalling endpoint for the local network: one UDP socket on local_signal_port_udp that
// takes the same requests as the cloud connection, one message per datagram. Live-view and video-talk
// requests go to their managers, which answer local clients through this socket; SIP agents' heartbeats
// are answered at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log_throttle.h"
#include "core/messages/json_object.h"
#include "core/signal_managers.h"
#include "core/transport/udp_socket.h"
#include "platform/time.h"

namespace zvmg {

// The heartbeat answer, exactly as SIP agents expect it (not JSON: no quotes, no closing brace).
std::string heartBeatReplyText(const std::string& msgId);

// True for a dotted IPv4 text inside 127.0.0.0/8.
bool isLoopbackIp(const std::string& ip);

class SendGate;

class LocalSignal : public IRecvNotify {
  public:
    struct Timings {
        // Longest idle wait of the message thread; a queued message wakes it at once.
        std::chrono::milliseconds messageIdleWait{500};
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
    void setManagers(Managers managers);

    // Listens on ip (null or empty: every local address) and port, lends the socket to the session
    // managers and starts the message thread. 0 listening; -1 port not above 0; -2 already listening;
    // -3 the socket could not be opened.
    int start(const char* ip, int port);

    // Ends the message thread, takes the socket back from the managers and closes it: when it returns no
    // manager or thread sends through it any more and nothing queued goes out. Always 0.
    int stop();

    // One datagram (the socket's receive thread): parsed, marked as local and queued.
    void recvNotify(char* data, int len, char* ip, int port) override;

    // The port listened on (after start), 0 otherwise.
    int localPort();
    std::uint64_t droppedMessages() const { return dropped_.load(); }

  private:
    void startThread();
    void stopThread();
    void pushMsg(std::unique_ptr<JsonObject> msg);
    std::unique_ptr<JsonObject> popMsg();
    void dealRecMsg();
    void dispatch(std::unique_ptr<JsonObject> msg);
    void heartBeat(const JsonObject& msg);
    Managers managers();

    const Timings timings_;

    // start and stop, one at a time; never held while a manager is called.
    std::mutex lifeMutex_;
    std::shared_ptr<UdpSocket> socket_;
    std::thread thread_;

    // The managers and the gate the message thread answers through.
    std::mutex mutex_;
    Managers managers_;
    std::shared_ptr<SendGate> gate_;

    // Stop flag of the message thread; its mutex also guards the queue, so an enqueue wakes the thread.
    platform::StopSignal stop_;
    std::deque<std::unique_ptr<JsonObject>> queue_;
    std::atomic<std::uint64_t> dropped_{0};
    LogThrottle dropLog_;
};

}  // namespace zvmg
