#include "interleaved_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace camera {

InterleavedReader::InterleavedReader(int fd) : fd_(fd), buf_(new std::uint8_t[kBufferBytes]) {}

InterleavedReader::Result InterleavedReader::read(FrameFn fn, void* user) {
    std::uint8_t* const buf = buf_.get();
    // A look first: what follows the last frame may be a message the library must read itself.
    ssize_t n;
    do {
        n = ::recv(fd_, buf + have_, kBufferBytes - have_, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Result::Again : Result::Error;
    if (n == 0) return Result::Closed;

    const std::size_t total = have_ + static_cast<std::size_t>(n);
    std::size_t pos = 0;
    bool message = false;
    while (pos < total) {
        if (buf[pos] != '$') {
            message = true;
            break;
        }
        if (total - pos < 4) break;
        const std::size_t size = (static_cast<std::size_t>(buf[pos + 2]) << 8) | buf[pos + 3];
        if (total - pos - 4 < size) break;
        fn(user, buf[pos + 1], buf + pos + 4, size);
        pos += 4 + size;
    }
    // Takes the frames handed on and the frame begun (its "$" is known), not the message. The bytes are
    // the ones just looked at, so the kernel may drop them uncopied; were they copied, they would land on
    // themselves.
    const std::size_t end = message ? pos : total;
    std::size_t left = end - have_;
    while (left > 0) {
        ssize_t m = ::recv(fd_, buf + end - left, left, MSG_TRUNC | MSG_DONTWAIT);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) return m == 0 ? Result::Closed : Result::Error;
        left -= static_cast<std::size_t>(m);
    }
    have_ = message ? 0 : total - pos;
    if (have_ > 0 && pos > 0) std::memmove(buf, buf + pos, have_);
    return message ? Result::Message : Result::Frames;
}

}  // namespace camera
