#pragma once
// The gateway's TCP connection to the cloud signalling server. Each message goes out as its text followed
// by the frame end "$"; a receive thread cuts the incoming stream at every "$" and hands each message
// text to the receiver.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "core/callback_slot.h"
#include "core/log_throttle.h"
#include "core/transport/udp_socket.h"

namespace zvmg {

// Receives one message text (without its "$", followed by a zero byte) per call.
class IRecCloudSignalNotify {
  public:
    virtual void onRecv(char* data, int len) = 0;
    virtual ~IRecCloudSignalNotify() = default;
};

inline constexpr int TCP_CONNECTED = 1001;
inline constexpr int TCP_DISCONNECTED = 1002;

class TcpClient : public ISend {
  public:
    struct Timings {
        std::chrono::milliseconds connectTimeout{5000};
        // Longest a receive blocks before the thread looks at its stop flag again.
        std::chrono::milliseconds recvTimeout{3000};
        // A send that makes no progress for this long fails, and the connection counts as lost.
        std::chrono::milliseconds sendTimeout{5000};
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

    // 0 when a new connection was made; 1 when already connected to this address; -1 on failure (ip not
    // dotted IPv4, port not in 1..65535, socket, connect or its time-out, or a call from inside onRecv).
    int connect_(const char* ip, const int port);

    // Sends `data` and "$"; ip and port are ignored. -1 for null data or len not greater than 0, or when
    // the send fails (the state becomes TCP_DISCONNECTED); -2 when the text holds a "$" (it would cut the
    // frame); 0 when sent, and 0 without sending while disconnected.
    int sendData(const char* data, int len, const char* ip, int port) override;

    // The next connect_ makes a new connection.
    void setDisconnected();

    int getState() const { return state_.load(); }

  private:
    void recvData(int fd);
    void takeBytes(const char* data, std::size_t len);
    void deliver(std::string& message);
    void teardown();

    const Timings timings_;
    std::mutex lifeMutex_;  // connect_ and destruction

    std::mutex sendMutex_;  // every write, and the closing of the descriptor
    int fd_ = -1;

    std::thread recvThread_;
    std::atomic<bool> stop_{false};
    CallbackSlot<IRecCloudSignalNotify> receiver_;
    std::atomic<int> state_{TCP_DISCONNECTED};
    std::string ip_;
    int port_ = 0;

    // Receive thread only.
    std::string pending_;
    bool discarding_ = false;

    LogThrottle discardLog_, refusedLog_;
};

}  // namespace zvmg
