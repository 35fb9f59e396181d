#pragma once
// The interleaved data of a playing RTSP session read straight off its TCP socket: "$", channel, 16-bit
// length, data. One read takes every frame the socket holds, where the RTSP library takes a frame in three
// reads, each with a message and its body allocated.
//
// Bytes leave the socket only up to the end of the last frame whose "$" was seen: an RTSP message that
// follows data (the answer to a keep-alive, a request of the camera) stays in the socket, whole, for the
// RTSP library to read. Plain TCP only; TLS goes through the library.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace camera {

class InterleavedReader {
  public:
    enum class Result {
        Frames,   // bytes were taken (frames handed on, or part of one kept for the next read)
        Message,  // the next byte in the socket begins an RTSP message; nothing of it was taken
        Again,    // the socket holds nothing now
        Closed,   // the peer ended the connection
        Error,    // the socket failed (errno)
    };
    // One complete frame; `data` stays valid until the callback returns.
    using FrameFn = void (*)(void* user, int channel, const std::uint8_t* data, std::size_t size);

    // Room for the largest frame (64 KiB and its header) and then some, so that one read takes many.
    static constexpr std::size_t kBufferBytes = 128 * 1024;

    // `fd` is a connected TCP socket whose next byte begins a message or a frame; not owned.
    explicit InterleavedReader(int fd);

    // Takes what the socket holds without blocking, handing on every complete frame in order.
    Result read(FrameFn fn, void* user);

  private:
    int fd_;
    std::unique_ptr<std::uint8_t[]> buf_;
    // Bytes already taken from the socket: the beginning of one frame, "$" first.
    std::size_t have_ = 0;
};

}  // namespace camera
