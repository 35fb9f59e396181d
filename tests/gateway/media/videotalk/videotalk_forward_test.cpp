// Where a talk device's notification goes: to its SIP agent on this machine when the device has an
// account, otherwise to the client's answer port at the address the caller gives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/messages/json_object.h"
#include "core/transport/udp_socket.h"
#include "media/peer/local_peer_engine.h"
#include "media/session/base_media_talk.h"
#include "media/videotalk/video_talk_manager.h"

namespace {

// A UDP socket of the test at addr:port (0: any port); -1 when it cannot bind.
int bindUdp(const char* addr, std::uint16_t port, std::uint16_t* bound = nullptr) {
    // Returns a descriptor bound to addr:port and writes the port actually bound to `bound`, which
    // matters when port is 0 and the system picks one; a failed bind closes the socket and yields
    // -1.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound) *bound = ntohs(a.sin_port);
    // A 2 s receive timeout makes receive() come back empty instead of hanging the test when a
    // notification went to another socket.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One datagram of at most 2048 bytes, or an empty string on timeout or error.
std::string receive(int fd) {
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A non-blocking recv fails when the queue is empty, so true means nothing is waiting; a datagram
// that is waiting is read and dropped.
bool nothingWaits(int fd) {
    char buf[16];
    return recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0;
}

}  // namespace

TEST(VideoTalkForward, NotificationGoesToTheAgentOfItsAccountOrToTheClientPort) {
    // The client's answer port on 127.0.0.1 and on the device's own address 127.0.0.2, and an agent.
    std::uint16_t clientPort = 0, agentPort = 0;
    const int localClient = bindUdp("127.0.0.1", 0, &clientPort);
    ASSERT_GE(localClient, 0);
    const int deviceClient = bindUdp("127.0.0.2", clientPort);
    ASSERT_GE(deviceClient, 0);
    const int agent = bindUdp("127.0.0.1", 0, &agentPort);
    ASSERT_GE(agent, 0);
    zvmg::BaseMediaTalk::setDefaultPeerPort(clientPort);
    zvmg::LocalPeerEngine::setSipPortLookup([agentPort](const std::string& id) {
        if (id == "dev-sip") return static_cast<int>(agentPort);
        return id == "dev-sip-starting" ? 0 : -1;
    });

    auto sender = std::make_shared<zvmg::UdpSocket>();
    ASSERT_EQ(0, sender->open("127.0.0.1", 0));
    zvmg::VideoTalkManager talks;
    talks.setUdpSocket(sender);

    struct Case {
        const char* from;
        int expectAt;
    };
    // Each case pairs the notification's sender with the one socket that must receive it.
    for (const Case c :
         {Case{"dev-sip", agent}, Case{"dev-sip-starting", localClient}, Case{"dev-plain", deviceClient}}) {
        auto msg = zvmg::JsonObjectParser::parse(
            std::string(R"({"msgId":"n1","msgType":"notify","cmd":"event",)") + R"("from":")" + c.from +
            R"(","to":"gw","data":[{"businessType":"doorOpen"}]})");
        ASSERT_TRUE(msg);
        talks.forwardToClient(*msg, "127.0.0.2");
        const std::string got = receive(c.expectAt);
        EXPECT_NE(got.find("\"doorOpen\""), std::string::npos) << c.from << ": " << got;
        EXPECT_NE(got.find(std::string("\"from\":\"") + c.from + "\""), std::string::npos) << got;
        // Every queue must be empty afterwards, so each notification reached exactly one socket
        // and nothing carries over into the next case.
        for (int fd : {agent, localClient, deviceClient}) EXPECT_TRUE(nothingWaits(fd)) << c.from;
    }

    // The lookup and default port are process-wide statics; restoring them keeps later tests from
    // inheriting this test's routing.
    zvmg::LocalPeerEngine::setSipPortLookup(nullptr);
    zvmg::BaseMediaTalk::setDefaultPeerPort(zvmg::LocalPeerEngine::DEFAULT_PEER_PORT);
    for (int fd : {agent, localClient, deviceClient}) close(fd);
}
