#include "core/transport/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/messages/json_writer.h"
#include "platform/log.h"
#include "platform/time.h"

namespace zvmg {
namespace {

constexpr std::size_t kRecvBuffer = 5120;

timeval toTimeval(std::chrono::milliseconds ms) {
    return timeval{static_cast<time_t>(ms.count() / 1000),
                   static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Connects without blocking past `timeout`; the socket is blocking again afterwards.
bool connectWithin(int fd, const sockaddr_in& to, std::chrono::milliseconds timeout) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (r != 0) {
        if (errno != EINPROGRESS) return false;
        platform::Deadline deadline(timeout);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.left()).count();
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n > 0) break;
            if (n == 0 || deadline.expired()) return false;
            if (errno != EINTR) return false;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

TcpClient::TcpClient() : TcpClient(Timings{}) {}

TcpClient::TcpClient(Timings timings)
    : timings_(timings),
      outgoing_(
          {.capacity = timings.sendQueueLimit, .name = "Tcp send queue", .logInterval = timings.logInterval}),
      discardLog_(timings.logInterval),
      refusedLog_(timings.logInterval),
      fullLog_(timings.logInterval) {
    outgoing_.stop();  // no connection yet
}

TcpClient::~TcpClient() {
    platform::MutexLock life(lifeMutex_);
    state_ = TCP_DISCONNECTED;
    teardown();
}

void TcpClient::setReceiver(IRecCloudSignalNotify* receiver) {
    receiver_.set(receiver);
}

// Shut down first so that a blocked receive or write returns at once, then join, then close.
void TcpClient::teardown() {
    stop_ = true;
    outgoing_.stop();
    {
        platform::MutexLock lock(fdMutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    recvThread_.join();
    writeThread_.join();
    outgoing_.clear();
    platform::MutexLock lock(fdMutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int TcpClient::connect_(const char* ip, const int port) {
    platform::MutexLock life(lifeMutex_);
    const auto self = std::this_thread::get_id();
    if (self == recvThread_.id() || self == writeThread_.id()) {
        // A thread of the connection cannot join itself; reconnecting is the keep-alive thread's job.
        ZV_LOG_ERROR("connect_ called on the Tcp receive thread: refused");
        return kConnectFailed;
    }
    if (!ip || !*ip || port <= 0) {
        state_ = TCP_DISCONNECTED;
        return kConnectFailed;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address field holds at most 31 characters; dotted IPv4 needs 15.
    if (std::strlen(ip) > 31 || inet_pton(AF_INET, ip, &to.sin_addr) != 1 || port > 65535) {
        ZV_LOG_ERROR("Cloud server address refused: %.64s:%d", ip, port);
        state_ = TCP_DISCONNECTED;
        return kConnectFailed;
    }
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (ip_ != ip || port_ != port) {
        ip_ = ip;
        port_ = port;
        state_ = TCP_DISCONNECTED;
    }
    if (state_ == TCP_CONNECTED) return kAlreadyConnected;

    teardown();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZV_LOG_INFO("Init Cloud Tcp Client Error.");
        return kConnectFailed;
    }
    if (timings_.sendBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &timings_.sendBuffer, sizeof timings_.sendBuffer);
    if (!connectWithin(fd, to, timings_.connectTimeout)) {
        ::close(fd);
        return kConnectFailed;
    }
    timeval rcv = toTimeval(timings_.recvTimeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    {
        platform::MutexLock lock(fdMutex_);
        fd_ = fd;
    }
    stop_ = false;
    pending_.clear();
    discarding_ = false;
    fullSince_ = 0;
    writeFailed_ = false;
    outgoing_.restart();
    state_ = TCP_CONNECTED;
    recvThread_ = platform::Thread([this, fd] { recvData(fd); });
    writeThread_ = platform::Thread([this, fd] { writeLoop(fd); });
    ZV_LOG_INFO("connect signal server success.");
    return kConnected;
}

void TcpClient::setDisconnected() {
    state_ = TCP_DISCONNECTED;
}

void TcpClient::dropConnection() {
    state_ = TCP_DISCONNECTED;
    outgoing_.stop();
    platform::MutexLock lock(fdMutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int TcpClient::sendData(const char* data, int len, const char*, int) {
    if (!data || len <= 0) return kSendFailed;
    if (std::memchr(data, '$', static_cast<std::size_t>(len))) {
        ZV_LOG_THROTTLED(refusedLog_, ZV_LOG_ERROR,
                         "Tcp message holding \"$\" refused, %d bytes (%llu more held back)", len);
        return kFrameEndInText;
    }
    if (writeFailed_.exchange(false)) return kSendFailed;
    if (state_ != TCP_CONNECTED) return kSent;

    std::string frame;
    frame.reserve(static_cast<std::size_t>(len) + 1);
    frame.append(data, static_cast<std::size_t>(len));
    frame += '$';
    if (outgoing_.push(std::move(frame)) != platform::PushResult::Refused) {
        fullSince_ = 0;
        return kSent;
    }
    // Full: the server reads slower than the gateway writes. Past the send time-out it counts as lost.
    const std::int64_t now = platform::steadyMs();
    std::int64_t since = 0;
    if (fullSince_.compare_exchange_strong(since, now)) return kSent;
    if (now - since >= timings_.sendTimeout.count() && state_ == TCP_CONNECTED) {
        ZV_LOG_THROTTLED(fullLog_, ZV_LOG_ERROR,
                         "Tcp send queue full for %lld ms: connection dropped (%llu more held back)",
                         static_cast<long long>(now - since));
        dropConnection();
    }
    return kSent;
}

void TcpClient::writeLoop(int fd) {
    std::deque<std::string> frames;
    while (outgoing_.drainFor(frames, timings_.recvTimeout)) {
        if (frames.empty()) continue;
        if (!writeFrames(fd, frames)) {
            if (stop_) return;  // torn down: no log, the state is the caller's
            ZV_LOG_INFO("tcp disConnected...");
            writeFailed_ = true;
            dropConnection();
            return;
        }
        frames.clear();
    }
}

// Writes every frame in order, up to 64 per call; a frame is never cut short by another one since this
// thread is the only writer. False when a write fails or no frame is completed for the send time-out:
// progress counts in whole frames, since a peer that reads a trickle (its window opening now and then)
// would otherwise keep each single write alive and the connection with it, however much is due.
bool TcpClient::writeFrames(int fd, std::deque<std::string>& frames) {
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    std::size_t next = 0;    // first frame not yet written whole
    std::size_t offset = 0;  // bytes of it already written
    platform::Deadline deadline(timings_.sendTimeout);
    while (next < frames.size()) {
        std::size_t count = 0;
        for (std::size_t k = next; k < frames.size() && count < kMaxIov; ++k, ++count) {
            const std::size_t skip = k == next ? offset : 0;
            iov[count] = iovec{frames[k].data() + skip, frames[k].size() - skip};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A shutdown by teardown or dropConnection wakes the wait at once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.left()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        auto done = static_cast<std::size_t>(n);
        while (done > 0) {
            const std::size_t left = frames[next].size() - offset;
            if (done < left) {
                offset += done;
                break;
            }
            done -= left;
            ++next;
            offset = 0;
            deadline = platform::Deadline(timings_.sendTimeout);
        }
    }
    return true;
}

void TcpClient::recvData(int fd) {
    ZV_LOG_INFO("Tcp Recv Msg Thrd Id = %u", static_cast<unsigned>(platform::getCurrentThreadId()));
    std::vector<char> buffer(kRecvBuffer + 1, 0);
    while (!stop_) {
        ssize_t n = ::recv(fd, buffer.data(), kRecvBuffer, 0);
        if (stop_) return;  // torn down: no log, the state is the caller's
        if (n > 0) {
            takeBytes(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;  // time-out
        // An orderly close, a reset or any other failure: the connection is gone.
        break;
    }
    ZV_LOG_INFO("Tcp Server Disconnect the connection...");
    state_ = TCP_DISCONNECTED;
    outgoing_.stop();  // the writer ends too
}

void TcpClient::takeBytes(const char* data, std::size_t len) {
    while (len > 0) {
        const char* end = static_cast<const char*>(std::memchr(data, '$', len));
        std::size_t piece = end ? static_cast<std::size_t>(end - data) : len;
        if (!discarding_) {
            if (pending_.size() + piece > timings_.maxMessage) {
                ZV_LOG_THROTTLED(discardLog_, ZV_LOG_ERROR,
                                 "Tcp message over %zu bytes without \"$\": discarded up to the next \"$\" "
                                 "(%llu more held back)",
                                 timings_.maxMessage);
                pending_.clear();
                discarding_ = true;
            } else {
                pending_.append(data, piece);
            }
        }
        if (!end) return;
        if (discarding_) {
            discarding_ = false;
        } else if (!pending_.empty()) {
            deliver(pending_);
        }
        pending_.clear();
        data += piece + 1;
        len -= piece + 1;
    }
}

void TcpClient::deliver(std::string& message) {
    // Logged by the receiver once parsed: a frame may be a piece of a message cut at a "$" inside it.
    receiver_.call(
        [&](IRecCloudSignalNotify& r) { r.onRecv(message.data(), static_cast<int>(message.size())); });
}

}  // namespace zvmg
