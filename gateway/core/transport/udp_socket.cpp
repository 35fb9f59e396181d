#include "core/transport/udp_socket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/transport/event_loop.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/sync/trampoline.h"
#include "platform/udp_batch.h"

namespace zvmg {
namespace {

// libevent's locking must be on before the first event base is made, so that another thread can end a
// base's loop.
void useEventThreads() {
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

// Dotted IPv4 text only; the length check keeps the text within the 31 characters the gateway allows.
bool parseIpv4(const char* ip, in_addr& out) {
    if (!ip || std::strlen(ip) > 31) return false;
    return inet_pton(AF_INET, ip, &out) == 1;
}

}  // namespace

UdpSocket::UdpSocket() : UdpSocket(Options{}) {}

UdpSocket::UdpSocket(Options options)
    : options_(options),
      recvBuffer_(kMaxDatagram + 1, 0),
      sendQueue_({.capacity = options.sendQueueLimit,
                  .policy = platform::DropPolicy::DropOldest,
                  .name = "Udp send queue",
                  .logInterval = options.logInterval}),
      refusedLog_(options.logInterval),
      sendErrorLog_(options.logInterval),
      recvErrorLog_(options.logInterval) {}

UdpSocket::~UdpSocket() {
    if (options_.loop) {
        closing_ = true;
        // Removal waits for a callback running on the loop; the second one removes a write event
        // that callback may have added again.
        if (readEvent_) event_del(readEvent_);
        if (writeEvent_) {
            event_del(writeEvent_);
            event_del(writeEvent_);
        }
        sendQueue_.stop();
        closeAll();
        return;
    }
    sendQueue_.stop();
    sendThread_.join();
    if (recvThread_.joinable()) {
        // An activated event stays pending until the loop runs it, so the stop cannot be missed even when
        // the loop has not started yet (a loop break issued before that would be).
        event_active(stopEvent_, 0, 0);
        recvThread_.join();
    }
    closeAll();
    ZV_LOG_ERROR("~UdpSocket called");
}

void UdpSocket::closeAll() {
    open_ = false;
    if (readEvent_) {
        event_free(readEvent_);
        readEvent_ = nullptr;
    }
    if (stopEvent_) {
        event_free(stopEvent_);
        stopEvent_ = nullptr;
    }
    if (writeEvent_) {
        event_free(writeEvent_);
        writeEvent_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (options_.loop) {
        base_ = nullptr;  // the shared loop's, not ours
    } else if (base_) {
        event_base_free(base_);
        base_ = nullptr;
    }
    sendQueue_.clear();
}

int UdpSocket::open(const char* ip, int port) {
    if (open_ || fd_ >= 0) {
        ZV_LOG_ERROR("Udp socket already open. iLocalPort = %d", getLocalPort());
        return kAlreadyOpen;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (ip && *ip && !parseIpv4(ip, local.sin_addr)) {
        ZV_LOG_ERROR("Udp socket: bad local address %.64s", ip);
        return kOpenFailed;
    }
    if (port < 0 || port > 65535) {
        ZV_LOG_ERROR("Udp socket: bad local port %d", port);
        return kOpenFailed;
    }
    local.sin_port = htons(static_cast<std::uint16_t>(port > 0 ? port : 0));

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ZV_LOG_ERROR("Udp socket cannot be created: %s", std::strerror(errno));
        return kOpenFailed;
    }
    int sendBuffer = 1048576;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    timeval recvTimeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &recvTimeout, sizeof recvTimeout);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ZV_LOG_ERROR("Udp socket cannot bind port %d: %s", port, std::strerror(errno));
        closeAll();
        return kOpenFailed;
    }
    {
        platform::MutexLock lock(addrMutex_);
        localPort_ = port > 0 ? port : 0;
        boundAddr_ = local.sin_addr;
    }

    useEventThreads();
    base_ = options_.loop ? options_.loop->base() : event_base_new();
    if (!base_) {
        closeAll();
        return kNoEventBase;
    }
    evutil_make_socket_nonblocking(fd_);
    const auto readable = platform::trampoline<&UdpSocket::recvData, event_callback_fn>(this);
    readEvent_ = event_new(base_, fd_, EV_READ | EV_PERSIST, readable.fn, readable.user);
    if (!readEvent_) {
        closeAll();
        return kNoReadEvent;
    }
    if (options_.loop) {
        const auto writable = platform::trampoline<&UdpSocket::flushQueued, event_callback_fn>(this);
        writeEvent_ = event_new(base_, fd_, EV_WRITE, writable.fn, writable.user);
        // Open before the read event is live: a datagram may be answered at once.
        open_ = true;
        if (!writeEvent_ || event_add(readEvent_, nullptr) != 0) {
            closeAll();
            return kNoReadEvent;
        }
        sendQueue_.restart();
        return kOpened;
    }
    const auto stop = platform::trampoline<&UdpSocket::breakLoop, event_callback_fn>(this);
    stopEvent_ = event_new(base_, -1, 0, stop.fn, stop.user);
    if (!stopEvent_ || event_add(readEvent_, nullptr) != 0) {
        closeAll();
        return kNoReadEvent;
    }
    open_ = true;
    recvThread_ = platform::Thread([this] { runLoop(); });
    sendQueue_.restart();
    sendThread_ = platform::Thread([this] { sendLoop(); });
    return kOpened;
}

void UdpSocket::runLoop() {
    event_base_dispatch(base_);
    ZV_LOG_ERROR("Udp Socket Loop Exit. iLocalPort = %d", getLocalPort());
}

void UdpSocket::breakLoop() {
    event_base_loopbreak(base_);
}

void UdpSocket::recvData() {
    if (fd_ < 0) return;
    // Take what is waiting, a bounded batch at a time, so that a stop request is seen between batches.
    for (int batch = 0; batch < 64; ++batch) {
        sockaddr_in from{};
        iovec iov{recvBuffer_.data(), static_cast<std::size_t>(kMaxDatagram)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                ZV_LOG_THROTTLED(recvErrorLog_, ZV_LOG_ERROR, "Udp receive error: %s (%llu more not logged)",
                                 std::strerror(errno));
            return;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            // Longer than 1500 bytes: drop it rather than hand on a cut message.
            truncated_.fetch_add(1, std::memory_order_relaxed);
            ZV_LOG_THROTTLED(recvErrorLog_, ZV_LOG_ERROR,
                             "Udp datagram over %d bytes dropped. iLocalPort = %d (%llu more not logged)",
                             kMaxDatagram, getLocalPort());
            continue;
        }
        recvBuffer_[static_cast<std::size_t>(n)] = 0;
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);

        bool handed = receiver_.call([&](IRecvNotify& r) {
            r.recvNotify(recvBuffer_.data(), static_cast<int>(n), ip, ntohs(from.sin_port));
        });
        if (handed) received_.fetch_add(1, std::memory_order_relaxed);
    }
}

void UdpSocket::setRecvNotify(IRecvNotify* receiver) {
    receiver_.set(receiver);
}

bool UdpSocket::validSend(const char* data, int len, const char* ip, int port, sockaddr_in& to) {
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    if (!data || len <= 0 || len > kMaxSendLength || !parseIpv4(ip, to.sin_addr) || !open_ || port < 1 ||
        port > 65535) {
        if (refusedLog_.allow()) ZV_LOG_INFO("Send error. iDestPort = %d", port);
        return false;
    }
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

int UdpSocket::sendData(const char* data, int len, const char* ip, int port) {
    sockaddr_in to;
    if (!validSend(data, len, ip, port, to)) return -1;
    // On a shared loop nothing waits for a sender thread: at once unless datagrams are queued.
    if (options_.loop) return sendNowTo(data, len, to);
    return enqueue(data, len, to);
}

int UdpSocket::sendNow(const char* data, int len, const char* ip, int port) {
    sockaddr_in to;
    if (!validSend(data, len, ip, port, to)) return -1;
    return sendNowTo(data, len, to);
}

bool UdpSocket::destination(const char* ip, int port, sockaddr_in& to) {
    // Checked with a one-byte stand-in: only the address and port are looked at here.
    static const char probe = 0;
    return validSend(&probe, 1, ip, port, to);
}

bool UdpSocket::nothingQueued() const {
    // The flag spares the queue's lock on every media send; once set it may be stale, and the queue
    // itself decides.
    return !mayBeQueued_.load(std::memory_order_acquire) || sendQueue_.size() == 0;
}

int UdpSocket::sendNowTo(const char* data, int len, const sockaddr_in& to) {
    if (!data || len <= 0 || len > kMaxSendLength || !open_ || to.sin_port == 0) return -1;
    if (nothingQueued()) {
        ssize_t n = ::sendto(fd_, data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n >= 0) {
            sent_.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        if (!platform::udpRetryLater(errno)) {
            countSendError(to);
            return 0;
        }
    }
    return enqueue(data, len, to);
}

int UdpSocket::sendBatchNow(const Datagram* datagrams, std::size_t count, const char* ip, int port) {
    if (!datagrams || count == 0) return -1;
    // The address is read once for the whole batch; the other datagrams only need their lengths checked
    // (a bad one goes through validSend again for its log line).
    sockaddr_in to;
    if (!validSend(datagrams[0].data, datagrams[0].len, ip, port, to)) return -1;
    return sendBatchNowTo(datagrams, count, to);
}

int UdpSocket::sendBatchNowTo(const Datagram* datagrams, std::size_t count, const sockaddr_in& to) {
    if (!datagrams || count == 0 || !open_ || to.sin_port == 0) return -1;
    for (std::size_t k = 0; k < count; ++k) {
        const Datagram& d = datagrams[k];
        if (!d.data || d.len <= 0 || d.len > kMaxSendLength) {
            if (refusedLog_.allow()) ZV_LOG_INFO("Send error. iDestPort = %d", ntohs(to.sin_port));
            return -1;
        }
    }
    const std::size_t done = nothingQueued() ? sendDirect(datagrams, count, to) : 0;
    // What the socket buffer had no room for goes to the sender thread, in order.
    for (std::size_t k = done; k < count; ++k) enqueue(datagrams[k].data, datagrams[k].len, to);
    return 0;
}

// Sends from the first datagram on until the socket buffer is full; returns how many were dealt with
// (sent, or refused by the kernel and counted).
std::size_t UdpSocket::sendDirect(const Datagram* d, std::size_t count, const sockaddr_in& to) {
    std::size_t next = 0;
    while (next < count) {
        const platform::UdpBatchStep step =
            platform::sendUdpBatchStep(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to, d + next,
                                       count - next, segmenting_.load(std::memory_order_relaxed));
        if (step.sent > 0) {
            sent_.fetch_add(step.sent, std::memory_order_relaxed);
            next += step.sent;
            continue;
        }
        if (platform::udpRetryLater(step.error)) return next;
        if (step.segmented && platform::udpSegmentRefused(step.error)) {
            // This route (or kernel) cannot segment: plain datagrams from now on.
            segmenting_.store(false, std::memory_order_relaxed);
            ZV_LOG_INFO("Udp segmented send refused (%s); sending datagrams one by one. iLocalPort = %d",
                        std::strerror(step.error), getLocalPort());
            continue;
        }
        countSendError(to, step.refused);
        next += step.refused;
    }
    return count;
}

int UdpSocket::enqueue(const char* data, int len, const sockaddr_in& to) {
    SendItem item;
    item.to = to;
    item.bytes.assign(data, data + len);
    // A full queue pushes out its oldest datagram (counted and logged by the queue).
    sendQueue_.push(std::move(item));
    // Set after the push: a flush that empties the queue meanwhile leaves it set (stale, but safe),
    // never cleared while this datagram waits.
    mayBeQueued_.store(true, std::memory_order_release);
    // On a shared loop the queue goes out once the socket buffer has room again.
    if (writeEvent_ && !closing_) event_add(writeEvent_, nullptr);
    return 0;
}

void UdpSocket::fillMessages(std::deque<SendItem>& items, std::size_t from, std::size_t n,
                             std::vector<mmsghdr>& msgs, std::vector<iovec>& iovs) {
    for (std::size_t k = 0; k < n; ++k) {
        SendItem& item = items[from + k];
        iovs[k] = iovec{item.bytes.data(), item.bytes.size()};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_name = &item.to;
        msgs[k].msg_hdr.msg_namelen = sizeof item.to;
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
}

void UdpSocket::flushQueued() {
    constexpr std::size_t kChunk = 64;
    thread_local std::vector<mmsghdr> msgs(kChunk);
    thread_local std::vector<iovec> iovs(kChunk);
    std::uint64_t refused = 0;
    sockaddr_in refusedTo{};
    // Sent from the queue itself, under its lock, so that sendNow keeps queueing behind what waits.
    const bool more = sendQueue_.withItems([&](std::deque<SendItem>& items) {
        while (!items.empty()) {
            const std::size_t n = std::min(kChunk, items.size());
            fillMessages(items, 0, n, msgs, iovs);
            const int sent =
                ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                sent_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
                items.erase(items.begin(), items.begin() + sent);
                continue;
            }
            if (platform::udpRetryLater(errno)) return true;
            // The kernel refuses the first one: it is dropped and counted.
            ++refused;
            refusedTo = items.front().to;
            items.pop_front();
        }
        // Under the queue's lock: a datagram queued from now on sets the flag again after its push.
        mayBeQueued_.store(false, std::memory_order_release);
        return false;
    });
    if (refused > 0) countSendError(refusedTo, refused);
    if (more && !closing_) event_add(writeEvent_, nullptr);
}

void UdpSocket::sendLoop() {
    constexpr std::size_t kChunk = 64;
    std::deque<SendItem> batch;
    std::vector<mmsghdr> msgs(kChunk);
    std::vector<iovec> iovs(kChunk);
    while (sendQueue_.drain(batch)) {
        // Everything taken goes out in order, up to 64 datagrams per system call.
        std::size_t next = 0;
        while (next < batch.size()) {
            if (sendQueue_.stopped()) return;
            std::size_t n = std::min(kChunk, batch.size() - next);
            fillMessages(batch, next, n, msgs, iovs);
            int sent = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
            if (sent > 0) {
                sent_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
                next += static_cast<std::size_t>(sent);
                continue;
            }
            // The first of the chunk failed: it gets its own retry and log line.
            sendOne(batch[next]);
            ++next;
        }
        batch.clear();
    }
}

void UdpSocket::sendOne(const SendItem& item) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t n = ::sendto(fd_, item.bytes.data(), item.bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&item.to), sizeof item.to);
        if (n >= 1) {
            sent_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (attempt == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            // The socket buffer is full for now: wait briefly for room instead of dropping at once.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(options_.sendBufferWait.count()));
            continue;
        }
        break;
    }
    countSendError(item.to);
}

void UdpSocket::countSendError(const sockaddr_in& to, std::uint64_t datagrams) {
    sendErrors_.fetch_add(datagrams, std::memory_order_relaxed);
    if (sendErrorLog_.allow()) {
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
        ZV_LOG_INFO("Local UDP Send DestIp = %s, DestPort = %d. ERROR", ip, ntohs(to.sin_port));
    }
}

int UdpSocket::getLocalAddress(const std::string& peerIp) {
    if (!open_) return -1;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return -1;
    in_addr configured;
    {
        platform::MutexLock lock(addrMutex_);
        localPort_ = ntohs(bound.sin_port);
        configured = boundAddr_;
    }
    std::string ip;
    if (configured.s_addr != htonl(INADDR_ANY)) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &configured, text, sizeof text);
        ip = text;
    } else {
        ip = platform::localIpv4Toward(peerIp);
    }
    platform::MutexLock lock(addrMutex_);
    localIp_ = ip;
    return ip.empty() ? -1 : 0;
}

int UdpSocket::getLocalPort() const {
    platform::MutexLock lock(addrMutex_);
    return localPort_;
}

std::string UdpSocket::getLocalIp() const {
    platform::MutexLock lock(addrMutex_);
    return localIp_;
}

std::size_t UdpSocket::queuedCount() const {
    return sendQueue_.size();
}

UdpSocket::Stats UdpSocket::stats() const {
    Stats s;
    s.sent = sent_.load(std::memory_order_relaxed);
    s.sendErrors = sendErrors_.load(std::memory_order_relaxed);
    s.queueDrops = sendQueue_.dropped();
    s.truncated = truncated_.load(std::memory_order_relaxed);
    s.received = received_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace zvmg
