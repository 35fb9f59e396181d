/*
 * Sends a run of UDP datagrams to one address with a single non-blocking sendmmsg and reports how
 * far the run got. It can optionally pack runs of datagrams into segmented messages that the
 * kernel splits again. On failure the result gives the error, how many datagrams the first message
 * covered and whether that message was segmented. The two error classifiers sort such errors into
 * retry-later and segmentation-refused groups.
 */
#include "platform/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace platform {
namespace {

// The kernel takes at most 64 segments and one IP datagram's payload per segmented send.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Messages handed to one sendmmsg call.
constexpr std::size_t kMaxMessages = 64;

// Per-thread room for the headers of one call: reused, so a frame allocates nothing once warm.
struct Scratch {
    struct Control {
        // Room for one control message carrying the 16-bit segment size, aligned as a cmsghdr.
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::vector<iovec> iovs;
    std::vector<mmsghdr> msgs;
    std::vector<Control> controls = std::vector<Control>(kMaxMessages);
    std::vector<std::size_t> ends;  // per message: one past its last datagram
};

}  // namespace

UdpBatchStep sendUdpBatchStep(int fd, const sockaddr* to, socklen_t toLen, const UdpDatagram* d,
                              std::size_t count, bool segment) {
    thread_local Scratch s;
    UdpBatchStep step;
    if (count == 0) return step;
    // At most one iovec per datagram is needed, and sizing once here keeps the iovec addresses
    // stored in each message valid.
    s.iovs.resize(count);
    s.msgs.clear();
    s.ends.clear();
    std::size_t k = 0, used = 0;
    // Datagrams that lie end to end in memory share one iovec: less for the kernel to walk per copy.
    auto take = [&](std::size_t i, std::size_t firstIov) {
        const char* data = d[i].data;
        const auto len = static_cast<std::size_t>(d[i].len);
        // Merging is limited to iovecs of the current message (index above firstIov), so a message
        // never reaches into its neighbour's buffers.
        if (used > firstIov &&
            static_cast<const char*>(s.iovs[used - 1].iov_base) + s.iovs[used - 1].iov_len == data)
            s.iovs[used - 1].iov_len += len;
        else
            s.iovs[used++] = iovec{const_cast<char*>(data), len};
    };
    while (k < count && s.msgs.size() < kMaxMessages) {
        const std::size_t first = k, firstIov = used;
        const std::size_t size = static_cast<std::size_t>(d[k].len);
        std::size_t bytes = size;
        take(k, firstIov);
        ++k;
        // Example with segment on and sizes 1200, 1200, 800, 1200: the first message takes three
        // datagrams, sent with segment size 1200. The 800 ends the run because a shorter datagram
        // can only be last. The final 1200 goes alone, so ends holds 3 and 4.
        while (segment && k < count && k - first < kMaxSegments) {
            const std::size_t len = static_cast<std::size_t>(d[k].len);
            if (len > size || bytes + len > kMaxSegmentedBytes) break;
            take(k, firstIov);
            bytes += len;
            ++k;
            if (len < size) break;
        }
        mmsghdr m{};
        m.msg_hdr.msg_name = const_cast<sockaddr*>(to);
        m.msg_hdr.msg_namelen = toLen;
        m.msg_hdr.msg_iov = &s.iovs[firstIov];
        m.msg_hdr.msg_iovlen = used - firstIov;
        // Single-datagram messages carry no control message, so they are sent plainly even when
        // segment is on.
        if (k - first > 1) {
            auto& control = s.controls[s.msgs.size()];
            std::memset(control.bytes, 0, sizeof control.bytes);
            m.msg_hdr.msg_control = control.bytes;
            m.msg_hdr.msg_controllen = sizeof control.bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size16 = static_cast<std::uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &size16, sizeof size16);
        }
        s.msgs.push_back(m);
        s.ends.push_back(k);
    }
    const int n =
        ::sendmmsg(fd, s.msgs.data(), static_cast<unsigned>(s.msgs.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        // n messages went out, so every datagram up to the end of message n went too. In the
        // example above, n of 1 gives sent 3.
        step.sent = s.ends[static_cast<std::size_t>(n) - 1];
        return step;
    }
    // A return of 0 is reported as EAGAIN. refused counts the datagrams of the first message, the
    // one the failed call did not send.
    step.error = n < 0 ? errno : EAGAIN;
    step.refused = s.ends[0];
    step.segmented = s.msgs[0].msg_hdr.msg_controllen > 0;
    return step;
}

bool udpRetryLater(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
}

bool udpSegmentRefused(int err) {
    return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace platform
