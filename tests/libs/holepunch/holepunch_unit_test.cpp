/*
 * Checks parseServerAddr against a table of inputs and checks that redactSdp hides every ICE
 * password while leaving the rest of an SDP untouched.
 */
#include <gtest/gtest.h>

#include "holepunch/holepunch.h"

TEST(HolePunchServerAddr, Table) {
    struct Case {
        const char* text;
        int rc;
        const char* host;
        int port;
    };
    // Per the table: 0 for a usable host with the port from 1 to 65535, defaulting to 3478 when
    // absent; -1 for an empty host (empty text or ":3478"); -2 for a bad or missing port after a
    // colon, or an unclosed bracket. Brackets are stripped from IPv6 hosts, and a bare "::1" is
    // taken whole as the host.
    const Case cases[] = {
        {"", -1, "", 0},
        {"stun.example.net", 0, "stun.example.net", 3478},
        {"127.0.0.1:3479", 0, "127.0.0.1", 3479},
        {"127.0.0.1:65535", 0, "127.0.0.1", 65535},
        {"127.0.0.1:1", 0, "127.0.0.1", 1},
        {"[::1]:5000", 0, "::1", 5000},
        {"[::1]", 0, "::1", 3478},
        {"::1", 0, "::1", 3478},
        {"127.0.0.1:", -2, "", 0},
        {"127.0.0.1:0", -2, "", 0},
        {"127.0.0.1:65536", -2, "", 0},
        {"127.0.0.1:34x", -2, "", 0},
        {"127.0.0.1:-1", -2, "", 0},
        {"127.0.0.1:999999", -2, "", 0},
        {":3478", -1, "", 0},
        {"[::1", -2, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(holepunch::parseServerAddr(c.text, &host, &port), c.rc) << c.text;
        // Host and port are compared only on success, since a failing parse leaves their contents
        // unchecked.
        if (c.rc == 0) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(HolePunchRedact, IcePasswordNeverShows) {
    std::string sdp =
        "m=video 9 ICE/SDP\r\nc=IN IP4 1.2.3.4\r\na=ice-ufrag:abcd\r\na=ice-pwd:SECRETpassword123\r\n"
        "a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\nm=audio 9 ICE/SDP\na=ice-pwd:OTHERsecret";
    std::string out = holepunch::redactSdp(sdp);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    EXPECT_EQ(out.find("OTHERsecret"), std::string::npos);
    EXPECT_NE(out.find("a=ice-ufrag:abcd\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=ice-pwd:***\r\n"), std::string::npos);
    EXPECT_NE(out.find("typ host\nm=audio"), std::string::npos);
    EXPECT_EQ(holepunch::redactSdp(""), "");
}
