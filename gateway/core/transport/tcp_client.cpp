#include "core/transport/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    : timings_(timings), discardLog_(timings.logInterval), refusedLog_(timings.logInterval) {}

TcpClient::~TcpClient() {
    std::lock_guard life(lifeMutex_);
    state_ = TCP_DISCONNECTED;
    teardown();
}

void TcpClient::setReceiver(IRecCloudSignalNotify* receiver) {
    receiver_.set(receiver);
}

// Shut down first so that a blocked receive or send returns, then join, then close under the send lock.
void TcpClient::teardown() {
    stop_ = true;
    {
        std::lock_guard lock(sendMutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (recvThread_.joinable()) recvThread_.join();
    std::lock_guard lock(sendMutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int TcpClient::connect_(const char* ip, const int port) {
    std::lock_guard life(lifeMutex_);
    if (std::this_thread::get_id() == recvThread_.get_id()) {
        // The receive thread cannot join itself; reconnecting is the keep-alive thread's job.
        ZV_LOG_ERROR("connect_ called on the Tcp receive thread: refused");
        return -1;
    }
    if (!ip || !*ip || port <= 0) {
        state_ = TCP_DISCONNECTED;
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address field holds at most 31 characters; dotted IPv4 needs 15.
    if (std::strlen(ip) > 31 || inet_pton(AF_INET, ip, &to.sin_addr) != 1 || port > 65535) {
        ZV_LOG_ERROR("Cloud server address refused: %.64s:%d", ip, port);
        state_ = TCP_DISCONNECTED;
        return -1;
    }
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (ip_ != ip || port_ != port) {
        ip_ = ip;
        port_ = port;
        state_ = TCP_DISCONNECTED;
    }
    if (state_ == TCP_CONNECTED) return 1;

    teardown();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZV_LOG_INFO("Init Cloud Tcp Client Error.");
        return -1;
    }
    if (!connectWithin(fd, to, timings_.connectTimeout)) {
        ::close(fd);
        return -1;
    }
    timeval rcv = toTimeval(timings_.recvTimeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    timeval snd = toTimeval(timings_.sendTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    {
        std::lock_guard lock(sendMutex_);
        fd_ = fd;
    }
    stop_ = false;
    pending_.clear();
    discarding_ = false;
    state_ = TCP_CONNECTED;
    recvThread_ = std::thread([this, fd] { recvData(fd); });
    ZV_LOG_INFO("connect signal server success.");
    return 0;
}

void TcpClient::setDisconnected() {
    state_ = TCP_DISCONNECTED;
}

int TcpClient::sendData(const char* data, int len, const char*, int) {
    if (!data || len <= 0) return -1;
    if (std::memchr(data, '$', static_cast<std::size_t>(len))) {
        std::uint64_t held = 0;
        if (refusedLog_.allow(held)) ZV_LOG_ERROR("Tcp message holding \"$\" refused, %d bytes", len);
        return -2;
    }
    if (state_ != TCP_CONNECTED) return 0;

    std::lock_guard lock(sendMutex_);
    if (fd_ < 0 || state_ != TCP_CONNECTED) return 0;
    static const char kFrameEnd = '$';
    iovec iov[2] = {{const_cast<char*>(data), static_cast<std::size_t>(len)},
                    {const_cast<char*>(&kFrameEnd), 1}};
    iovec* next = iov;
    int count = 2;
    // Loop until every byte is out: a frame is never cut or mixed with another sender's.
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ZV_LOG_INFO("tcp disConnected...");
            state_ = TCP_DISCONNECTED;
            return -1;
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return 0;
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
}

void TcpClient::takeBytes(const char* data, std::size_t len) {
    while (len > 0) {
        const char* end = static_cast<const char*>(std::memchr(data, '$', len));
        std::size_t piece = end ? static_cast<std::size_t>(end - data) : len;
        if (!discarding_) {
            if (pending_.size() + piece > timings_.maxMessage) {
                std::uint64_t held = 0;
                if (discardLog_.allow(held))
                    ZV_LOG_ERROR("Tcp message over %zu bytes without \"$\": discarded up to the next \"$\"",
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
