#pragma once
// The gateway's TCP connection to the cloud signalling server. Each message goes out as its text followed
// by the frame end "$"; a receive thread cuts the incoming stream at every "$" and hands each message
// text to the receiver. Sends are queued for one writer thread, so no caller waits for a slow server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/transport/transport.h"
#include "platform/sync/callback.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"

namespace zvmg {

// Receives one message text (without its "$", followed by a zero byte) per call.
class IRecCloudSignalNotify {
  public:
    virtual void onRecv(char* data, int len) = 0;
    virtual ~IRecCloudSignalNotify() = default;
};

// Connection states (getState).
inline constexpr int TCP_CONNECTED = 1001;
inline constexpr int TCP_DISCONNECTED = 1002;

class TcpClient : public ISend {
  public:
    // connect_ results.
    static constexpr int kConnected = 0;
    static constexpr int kAlreadyConnected = 1;
    static constexpr int kConnectFailed = -1;
    // sendData results.
    static constexpr int kSent = 0;
    static constexpr int kSendFailed = -1;
    static constexpr int kFrameEndInText = -2;

    struct Timings {
        std::chrono::milliseconds connectTimeout{5000};
        // Longest a receive blocks before the thread looks at its stop flag again.
        std::chrono::milliseconds recvTimeout{3000};
        // A writer that completes no frame for this long (a stalled or trickling peer), or a send queue
        // that stays full this long, loses the connection.
        std::chrono::milliseconds sendTimeout{5000};
        // Messages waiting for the writer; while it is full new ones are refused.
        std::size_t sendQueueLimit = 4096;
        // SO_SNDBUF of the connection (0: the system's).
        int sendBuffer = 0;
        // Longest message kept while waiting for its "$"; longer ones are discarded up to their "$".
        std::size_t maxMessage = 1 << 20;
        std::chrono::milliseconds logInterval{5000};
    };

    TcpClient();
    explicit TcpClient(Timings timings);
    // Disconnects; no receiver call runs after it returns. Must not run on the receive thread.
    ~TcpClient() override;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Sets the receiver of every message; when it returns, no call to the previous one is running.
    void setReceiver(IRecCloudSignalNotify* receiver);

    // kConnected when a new connection was made; kAlreadyConnected when already connected to this
    // address; kConnectFailed on failure (ip not dotted IPv4, port not in 1..65535, socket, connect or
    // its time-out, or a call from inside onRecv).
    int connect_(const char* ip, const int port) EXCLUDES(lifeMutex_);

    // Queues `data` and "$" for the writer thread and returns at once; ip and port are ignored.
    // kSendFailed for null data or len not greater than 0, and once after the connection was lost by a
    // failed write (the state is then TCP_DISCONNECTED); kFrameEndInText when the text holds a "$" (it
    // would cut the frame); kSent when queued, and kSent without sending while disconnected or while
    // the queue is full (a queue full for the send time-out loses the connection).
    int sendData(const char* data, int len, const char* ip, int port) override;

    // The next connect_ makes a new connection.
    void setDisconnected();

    int getState() const { return state_.load(); }

  private:
    void recvData(int fd);
    void writeLoop(int fd);
    bool writeFrames(int fd, std::deque<std::string>& frames);
    // Marks the connection lost and shuts its socket down, so both threads end; they are joined by the
    // next connect_ or the destructor.
    void dropConnection();
    void takeBytes(const char* data, std::size_t len);
    void deliver(std::string& message);
    void teardown() REQUIRES(lifeMutex_);

    const Timings timings_;
    // connect_ and destruction; taken before fdMutex_.
    platform::Mutex lifeMutex_ ACQUIRED_BEFORE(fdMutex_);
    platform::Thread recvThread_ GUARDED_BY(lifeMutex_);
    platform::Thread writeThread_ GUARDED_BY(lifeMutex_);
    std::string ip_ GUARDED_BY(lifeMutex_);
    int port_ GUARDED_BY(lifeMutex_) = 0;

    // The descriptor's number, for a shutdown from any thread; never held during I/O.
    platform::Mutex fdMutex_;
    int fd_ GUARDED_BY(fdMutex_) = -1;

    // Frames ("$" included) for the writer; stopped while there is no connection.
    platform::BoundedQueue<std::string> outgoing_;
    // Steady-clock ms since the queue has been refusing, or 0.
    std::atomic<std::int64_t> fullSince_{0};
    // A write failed since the last sendData reported it.
    std::atomic<bool> writeFailed_{false};

    std::atomic<bool> stop_{false};
    platform::CallbackSlot<IRecCloudSignalNotify> receiver_;
    std::atomic<int> state_{TCP_DISCONNECTED};

    // Receive thread only.
    std::string pending_;
    bool discarding_ = false;

    platform::LogThrottle discardLog_, refusedLog_, fullLog_;
};

}  // namespace zvmg
