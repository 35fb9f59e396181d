// The playing stream's interleaved frames read off a loopback TCP connection, with the RTSP library
// reading every message that comes between them (as the camera reader does).

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gst/rtsp/rtsp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_reader.h"

namespace {

using camera::InterleavedReader;

// Builds one interleaved frame: '$', the channel byte, the length as two big-endian bytes, then
// the data; frame(0, "abc") gives '$' 0 0 3 "abc", and frame(0, "") gives a bare 4-byte header.
// The cases keep every body at 65535 bytes or fewer, the most two length bytes can hold.
std::string frame(int channel, const std::string& data) {
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8),
                     static_cast<char>(data.size() & 0xff)};
    return f + data;
}

// A frame body whose every byte tells where it is, so a shifted or mixed frame shows.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    // Byte i is (i*7 + seed) mod 256, so seed 0 gives 0, 7, 14, and so on. Moving the body by k
    // bytes changes each byte by 7k mod 256, which is zero only when k is a multiple of 256.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xff);
    return s;
}

// Keeps printable ASCII and turns every other byte into '.', so the body "$\0\0\2xy" reads
// "$...xy" in the expected strings.
std::string printable(const char* d, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += d[i] >= 0x20 && d[i] < 0x7f ? d[i] : '.';
    return s;
}

// Gathers one entry per frame in arrival order; onFrame is the callback given to
// InterleavedReader::read, with the Events object as user.
struct Events {
    std::vector<std::string> list;

    static void onFrame(void* user, int channel, const std::uint8_t* data, std::size_t size) {
        auto* e = static_cast<Events*>(user);
        const char* d = reinterpret_cast<const char*>(data);
        std::string what = "F" + std::to_string(channel) + ":";
        // Bodies of 16 bytes or fewer are shown as text, longer ones only as their size. A long
        // body is checked against pattern(size, channel), which is how big0 (seed 0) and big1
        // (seed 1) were built, so a body handed out under the wrong channel also shows as garbled.
        if (size <= 16) {
            what += printable(d, size);
        } else {
            what += "#" + std::to_string(size);
            if (std::string(d, size) != pattern(size, channel)) what += "(garbled)";
        }
        e->list.push_back(what);
    }

    std::string joined() const {
        std::string s;
        for (const auto& e : list) s += (s.empty() ? "" : " ") + e;
        return s;
    }
};

// What the library read: "R<code>[:<body>]" for an answer, "Q<method>" for a request.
std::string describe(GstRTSPMessage* msg) {
    if (gst_rtsp_message_get_type(msg) == GST_RTSP_MESSAGE_RESPONSE) {
        // An answer is written as R and its status code, e.g. R200; the body follows after a colon
        // only when something is left once the trailing NULs are dropped.
        std::string s = "R" + std::to_string(msg->type_data.response.code);
        guint8* body = nullptr;
        guint size = 0;
        gst_rtsp_message_get_body(msg, &body, &size);
        // The library keeps a NUL after the body.
        while (size > 0 && body[size - 1] == 0) --size;
        if (size > 0) s += ":" + printable(reinterpret_cast<const char*>(body), size);
        return s;
    }
    if (gst_rtsp_message_get_type(msg) == GST_RTSP_MESSAGE_REQUEST)
        return std::string("Q") + gst_rtsp_method_as_text(msg->type_data.request.method);
    // Any other message type shows as "other".
    return "other";
}

// Sends each piece apart (a pause between them, so the reader mostly sees them in separate reads), then
// ends the connection; meanwhile reads as the camera reader does and lists what came out.
std::string exchange(const std::vector<std::string>& pieces) {
    // The camera's listener on 127.0.0.1; our end connects through the library, as the camera reader's does.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel pick a free port; getsockname then reads the
    // chosen one back into a, for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listener);
        return "no listener";
    }
    GstRTSPUrl* url = nullptr;
    GstRTSPConnection* conn = nullptr;
    const std::string address = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    if (gst_rtsp_url_parse(address.c_str(), &url) != GST_RTSP_OK ||
        gst_rtsp_connection_create(url, &conn) != GST_RTSP_OK ||
        gst_rtsp_connection_connect_usec(conn, 2000000) != GST_RTSP_OK) {
        if (conn) gst_rtsp_connection_free(conn);
        if (url) gst_rtsp_url_free(url);
        close(listener);
        return "not connected";
    }
    gst_rtsp_url_free(url);
    // The library's connect has already completed against the listen backlog, so this accept
    // returns at once; the listener is closed because only one connection is needed.
    const int cameraFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    // The reader and the library share this one descriptor: InterleavedReader reads frames from
    // it, and after a Message result the loop lets the library read the message off the same
    // socket.
    const int fd = g_socket_get_fd(gst_rtsp_connection_get_read_socket(conn));

    // The keep-alive the answers below belong to: the library takes no answer to a request it did not send.
    GstRTSPMessage keepAlive{};
    gst_rtsp_message_init_request(&keepAlive, GST_RTSP_GET_PARAMETER, "rtsp://127.0.0.1/x");
    gst_rtsp_message_add_header(&keepAlive, GST_RTSP_HDR_CSEQ, "1");
    const GstRTSPResult sent = gst_rtsp_connection_send_usec(conn, &keepAlive, 1000000);
    gst_rtsp_message_unset(&keepAlive);
    if (sent != GST_RTSP_OK) {
        gst_rtsp_connection_free(conn);
        return "keep-alive not sent";
    }

    // Writes each piece whole, looping over partial sends; MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of SIGPIPE, and a failed send ends the thread before the
    // shutdown.
    std::thread camera([&] {
        for (const std::string& p : pieces) {
            for (std::size_t sent = 0; sent < p.size();) {
                ssize_t n = send(cameraFd, p.data() + sent, p.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Closing only the write side gives the reader end-of-stream after the last piece, which
        // the loop records as "end".
        shutdown(cameraFd, SHUT_WR);
    });

    Events events;
    InterleavedReader reader(fd);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds with nothing to read stops the loop as "stuck", so a reader waiting for
        // bytes that never come fails the case instead of hanging it.
        if (poll(&p, 1, 5000) <= 0) {
            events.list.push_back("stuck");
            break;
        }
        InterleavedReader::Result r = reader.read(&Events::onFrame, &events);
        // Frames reach Events inside read; any result other than these three leaves the loop
        // polling again.
        if (r == InterleavedReader::Result::Message) {
            GstRTSPMessage msg{};
            // An unreadable message ends the exchange, with the library's numeric result in the
            // list.
            GstRTSPResult res = gst_rtsp_connection_receive_usec(conn, &msg, 5000000);
            if (res != GST_RTSP_OK) {
                events.list.push_back("unreadable " + std::to_string(res));
                break;
            }
            events.list.push_back(describe(&msg));
            gst_rtsp_message_unset(&msg);
        } else if (r == InterleavedReader::Result::Closed) {
            events.list.push_back("end");
            break;
        } else if (r == InterleavedReader::Result::Error) {
            events.list.push_back("error");
            break;
        }
    }
    // The descriptor is closed only after the join, since the camera thread writes to it until
    // then.
    camera.join();
    close(cameraFd);
    gst_rtsp_connection_free(conn);
    return events.joined();
}

TEST(InterleavedReader, FramesAndTheMessagesBetweenThem) {
    // Content-Length 6 matches the six bytes of framedBody, so the library takes all of it as the
    // answer's body.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 6\r\n\r\n";
    // The answer's body looks like a frame: only the library may take it.
    const std::string framedBody = std::string("$\0\0\2xy", 6);
    const std::string big0 = frame(0, pattern(65535, 0));
    const std::string big1 = frame(1, pattern(65535, 1));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* expected;
    };
    // Frames are listed as F<channel>:<body>, messages as describe writes them, and the close as
    // "end". In the split case the header '$' 0 0 5 comes over three reads and its body over two;
    // in the last case the 3-byte header left unfinished at the close yields no frame, only "end".
    const Case cases[] = {
        {"frames back to back, one empty",
         {frame(0, "abc") + frame(1, "de") + frame(0, "")},
         "F0:abc F1:de F0: end"},
        {"an answer between two frames",
         {frame(0, "one") + reply + framedBody + frame(0, "two")},
         "F0:one R200:$...xy F0:two end"},
        {"a request of the camera between two frames",
         {frame(0, "a") + "GET_PARAMETER rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 3\r\n\r\n" + frame(0, "b")},
         "F0:a QGET_PARAMETER F0:b end"},
        {"an answer first, frames in the same piece",
         {reply + framedBody + frame(0, "a")},
         "R200:$...xy F0:a end"},
        {"a frame split over reads, header too",
         {"$", std::string("\0", 1), std::string("\0\5ab", 4), "cde" + frame(0, "next")},
         "F0:abcde F0:next end"},
        {"an answer split over reads after a frame",
         {frame(0, "a") + "RTSP/1.0 200 OK\r\nCSe", "q: 1\r\n\r\n", frame(0, "b")},
         "F0:a R200 F0:b end"},
        {"channel numbers",
         {frame(0, "a") + frame(1, "b") + frame(2, "c") + frame(255, "d") + frame(36, "$")},
         "F0:a F1:b F2:c F255:d F36:$ end"},
        {"the largest length", {big0 + frame(1, "x")}, "F0:#65535 F1:x end"},
        {"more than one read's room, then an answer",
         {big0 + big1 + big0 + big1 + reply + framedBody + frame(0, "z")},
         "F0:#65535 F1:#65535 F0:#65535 F1:#65535 R200:$...xy F0:z end"},
        {"the connection ends inside a frame", {frame(0, "a") + std::string("$\0\0", 3)}, "F0:a end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, exchange(c.pieces));
    }
}

}  // namespace
