#pragma once
// Many UDP datagrams to one destination in as few system calls as the kernel allows: one sendmmsg for
// up to 64 messages, and each run of equal-size datagrams (which may end in one shorter datagram)
// handed over as one segmented send (UDP_SEGMENT; the kernel cuts it apart again). A key frame costs
// a few calls, not one per packet. Every sender of a frame's packets to one peer uses it.

#include <sys/socket.h>

#include <cstddef>

namespace platform {

struct UdpDatagram {
    const char* data;
    int len;
};

// What one call did.
struct UdpBatchStep {
    std::size_t sent = 0;     // datagrams the kernel took, from the first on
    int error = 0;            // errno when it took none
    std::size_t refused = 0;  // datagrams of the first message, the one the error is about
    bool segmented = false;   // that first message was a segmented send
};

// One sendmmsg (non-blocking) of messages made from d[0, count) to `to`. `segment` false: one
// datagram per message. The datagrams must be valid (data set, len 1..65507). Allocates nothing once
// the calling thread's scratch has grown.
UdpBatchStep sendUdpBatchStep(int fd, const sockaddr* to, socklen_t toLen, const UdpDatagram* d,
                              std::size_t count, bool segment);

// The socket buffer has no room for now (EAGAIN, EWOULDBLOCK, ENOBUFS).
bool udpRetryLater(int err);
// The answer to a segmented send that this route or kernel cannot do.
bool udpSegmentRefused(int err);

}  // namespace platform
