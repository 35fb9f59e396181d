#pragma once
// The gateway's UDP endpoint: one bound IPv4 datagram socket, a receive thread running a libevent loop
// that hands every datagram to a receiver, and a sender thread that sends queued datagrams in order.
// Both sleep until there is work (a datagram, a queued send or a stop): an idle socket costs nothing.
// A socket given a shared event loop has neither thread: it receives, and sends what had to be queued,
// on that loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/transport/transport.h"
#include "platform/sync/callback.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"
#include "platform/udp_batch.h"

struct event;
struct event_base;

namespace zvmg {

class EventLoop;

class UdpSocket : public ISend {
  public:
    static constexpr int kMaxDatagram = 1500;
    // Largest payload an IPv4 datagram can carry.
    static constexpr int kMaxSendLength = 65507;

    struct Options {
        // Queued datagrams beyond this push out the oldest.
        std::size_t sendQueueLimit = 8192;
        // How long the sender waits for room in a full socket buffer before it drops a datagram.
        std::chrono::milliseconds sendBufferWait{50};
        // Repeating per-datagram log lines: at most one per interval.
        std::chrono::milliseconds logInterval{5000};
        // Receive and queued sends on this shared loop instead of two threads of the socket's own.
        // sendData then sends at once like sendNow (queueing only behind a full socket buffer).
        EventLoop* loop = nullptr;
    };

    struct Stats {
        std::uint64_t sent = 0;        // datagrams handed to the kernel
        std::uint64_t sendErrors = 0;  // datagrams the kernel refused
        std::uint64_t queueDrops = 0;  // oldest datagrams pushed out of a full queue
        std::uint64_t truncated = 0;   // received datagrams over 1500 bytes, dropped
        std::uint64_t received = 0;    // datagrams handed to the receiver
    };

    UdpSocket();
    explicit UdpSocket(Options options);
    // Stops both threads (no callback runs after it returns), closes the socket, discards what is
    // still queued. Must not run on either of the socket's threads.
    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // open results.
    static constexpr int kOpened = 0;
    static constexpr int kOpenFailed = -1;
    static constexpr int kAlreadyOpen = -2;
    static constexpr int kNoEventBase = -6;
    static constexpr int kNoReadEvent = -7;

    // Binds to `ip` (dotted IPv4; null or empty: any address) and `port` (0: the system picks) and starts
    // both threads. kOpened; kOpenFailed when the address is bad or the socket cannot be created or
    // bound; kAlreadyOpen; kNoEventBase when the event base cannot be created; kNoReadEvent when the
    // read event cannot be created or added.
    int open(const char* ip, int port);

    // Sets the receiver; may be called before or after open. When it returns, no call to the previous
    // receiver is still running (unless it is called from inside that call).
    void setRecvNotify(IRecvNotify* receiver);

    // Queues a copy of the datagram for the sender thread. 0 when queued; -1 when refused (null data,
    // len not in 1..65507, ip not dotted IPv4, port not in 1..65535, socket not open).
    int sendData(const char* data, int len, const char* ip, int port) override;

    // For media fan-out: sends at once on the calling thread, with no copy and no hand-off to the
    // sender thread. While datagrams are queued, or the socket buffer is full, it queues like sendData,
    // so order is kept and a momentarily full buffer loses nothing. Same results as sendData.
    int sendNow(const char* data, int len, const char* ip, int port);

    // One datagram of a batch.
    using Datagram = platform::UdpDatagram;
    // sendNow for many datagrams to one destination (a frame's packets to one viewer): all in one
    // system call where the kernel allows, and runs of equal-size datagrams handed over as one
    // segmented send (the kernel cuts them apart again), so a key frame costs a few calls, not one per
    // packet. Order, queueing and results as sendNow; -1 (nothing sent) when any datagram is refused.
    int sendBatchNow(const Datagram* datagrams, std::size_t count, const char* ip, int port);

    // The destination of sendData as the kernel takes it, for callers that send to one peer many
    // times; false (logged like a refused send) for text sendData would refuse.
    bool destination(const char* ip, int port, sockaddr_in& to);
    // sendBatchNow to a destination made by destination(): nothing is parsed per call.
    int sendBatchNowTo(const Datagram* datagrams, std::size_t count, const sockaddr_in& to);
    int sendNowTo(const char* data, int len, const sockaddr_in& to);

    // Fills the local port from the bound socket and the local IPv4: the bound address, or when bound to
    // any address the one the kernel uses toward `peerIp` (with no peer: the host's first non-loopback
    // IPv4). 0 on success; -1 when not open, the port cannot be read or no address is found.
    int getLocalAddress(const std::string& peerIp = std::string());
    int getLocalPort() const;
    std::string getLocalIp() const;

    // Datagrams waiting for the sender thread.
    std::size_t queuedCount() const;
    Stats stats() const;

  private:
    struct SendItem {
        std::vector<char> bytes;
        sockaddr_in to{};
    };

    void breakLoop();
    void recvData();
    void runLoop();
    void sendLoop();
    void sendOne(const SendItem& item);
    // Headers for items[from, from + n) of a queue, one datagram each.
    static void fillMessages(std::deque<SendItem>& items, std::size_t from, std::size_t n,
                             std::vector<mmsghdr>& msgs, std::vector<iovec>& iovs);
    // Shared loop: sends queued datagrams while the socket buffer has room.
    void flushQueued();
    bool validSend(const char* data, int len, const char* ip, int port, sockaddr_in& to);
    // True when no datagram waits for the sender or the loop (sends at once keep order behind them).
    bool nothingQueued() const;
    int enqueue(const char* data, int len, const sockaddr_in& to);
    std::size_t sendDirect(const Datagram* datagrams, std::size_t count, const sockaddr_in& to);
    void countSendError(const sockaddr_in& to, std::uint64_t datagrams = 1);
    void closeAll();

    const Options options_;

    // Set by open and closeAll while neither thread runs; read by both threads.
    event_base* base_ = nullptr;
    event* readEvent_ = nullptr;
    event* stopEvent_ = nullptr;
    event* writeEvent_ = nullptr;  // shared loop only
    std::atomic<bool> closing_{false};
    int fd_ = -1;
    std::atomic<bool> open_{false};
    platform::Thread recvThread_;

    mutable platform::Mutex addrMutex_;
    int localPort_ GUARDED_BY(addrMutex_) = 0;
    std::string localIp_ GUARDED_BY(addrMutex_);
    in_addr boundAddr_ GUARDED_BY(addrMutex_){};

    std::vector<char> recvBuffer_;  // 1500 bytes and a zero; receive thread only

    platform::CallbackSlot<IRecvNotify> receiver_;

    // Datagrams for the sender thread; stopping it stops the sender. A full queue pushes out the oldest.
    platform::BoundedQueue<SendItem> sendQueue_;
    // False while the queue is surely empty; set by every queued datagram, cleared only by the shared
    // loop when it has sent all. Read on every direct send instead of the queue's size.
    std::atomic<bool> mayBeQueued_{false};
    platform::Thread sendThread_;

    std::atomic<std::uint64_t> sent_{0}, sendErrors_{0}, truncated_{0}, received_{0};
    // Segmented sends until the kernel refuses one for this socket's route.
    std::atomic<bool> segmenting_{true};
    platform::LogThrottle refusedLog_, sendErrorLog_, recvErrorLog_;
};

}  // namespace zvmg
