// The internet peer engine over the real NAT-traversal library, with a libnice viewer and coturn on
// 127.0.0.1 as the client and the installation's STUN/TURN server.

#include "media/peer/peer_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "fixtures/raw_sqlite.h"
#include "holepunch/holepunch.h"
#include "ice_test_client.h"
#include "platform/paths.h"
#include "test_util.h"
#include "turn_server.h"

using namespace std::chrono_literals;
using zvmg::PeerEngine;

namespace {

// Collects what the engine's callbacks deliver under one mutex and notifies the condition variable
// after every append, so a test can block until an SDP, a stop or a packet arrives; tests also
// read the vectors directly while holding mu.
struct Owner {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> sdps;
    std::vector<std::string> stops;
    std::vector<std::pair<int, std::string>> packets;

    // Copies exactly len bytes, so the SDP text need not be null-terminated; the session id is
    // ignored here and only the latest SDP is read back through sdp().
    static void onSdp(const char* sessionId, const char* sdp, int len, void* user) {
        auto* o = static_cast<Owner*>(user);
        std::lock_guard lock(o->mu);
        o->sdps.emplace_back(sdp, static_cast<size_t>(len));
        (void)sessionId;
        o->cv.notify_all();
    }
    // Keeps the session id itself, so a test can check that the engine passes the whole id, as
    // with the 70-character id below.
    static void onStop(const char* sessionId, void* user) {
        auto* o = static_cast<Owner*>(user);
        std::lock_guard lock(o->mu);
        o->stops.emplace_back(sessionId);
        o->cv.notify_all();
    }
    // Each packet is stored with its kind so that packetCount can tell video from audio.
    static void onData(const char* data, int len, int kind, void* user) {
        auto* o = static_cast<Owner*>(user);
        std::lock_guard lock(o->mu);
        o->packets.emplace_back(kind, std::string(data, static_cast<size_t>(len)));
        o->cv.notify_all();
    }
    // The predicate runs with mu held, so lambdas may read sdps, stops or packets directly; the
    // result is false when the timeout passes with the predicate still false.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, pred);
    }
    // Returns the most recent SDP, or an empty string while none has arrived.
    std::string sdp() {
        std::lock_guard lock(mu);
        return sdps.empty() ? std::string() : sdps.back();
    }
    // The comparison adds 1 or 0 per packet, so the result is the number of stored packets of that
    // kind.
    size_t packetCount(int kind) {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (auto& p : packets) n += p.first == kind;
        return n;
    }
    size_t stopCount() {
        std::lock_guard lock(mu);
        return stops.size();
    }
};

// Builds a 12-byte header followed by the body, with the sequence number big-endian in bytes 2 and
// 3 (seq 258 gives 0x01 then 0x02) and the rest zero; tests compare substr(12) to reach the body.
std::string rtp(int pt, unsigned seq, const std::string& body) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq & 0xff);
    return p + body;
}

class PeerEngineTest : public ::testing::Test {
  protected:
    // Each test gets a fresh program folder for config and database, loopback as the only local
    // address, and a parameter row with empty STUN and TURN servers; the config must load (0)
    // before the database is initialised.
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::resetConfigForTest();
        holepunch::Settings s;
        s.localAddresses = {"127.0.0.1"};
        holepunch::setSettings(s);
        ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
        zvmg::GatewayDb::getInstance().initDatabase();
        useServers({});
    }
    // Every engine must leave no library session behind, including one destroyed without
    // stopPeerHole.
    void TearDown() override {
        platform::setProgramDir("");
        EXPECT_EQ(holepunch::sessionCount(), 0);
    }
    struct Servers {
        std::string stun, turn, user, pwd;
    };
    // The tb_param row the engine reads.
    static void useServers(const Servers& s) {
        // The current node id, if a row exists, is passed to saveRecord as the previous key; with
        // no row it stays empty, and the row is always rewritten as node-1 of type MG.
        zvmg::ParamTablePo row;
        zvmg::ParamTableDao dao;
        std::string previous;
        if (dao.selectRecord(&row) == 0) previous = row.getNodeId();
        row.setNodeId("node-1");
        row.setNodeType("MG");
        row.setStunServerAddr(s.stun);
        row.setTurnServerAddr(s.turn);
        row.setTurnServerUser(s.user);
        row.setTurnServerPwd(s.pwd);
        ASSERT_EQ(dao.saveRecord(&row, previous), 0);
    }
    // The file is re-read and mustTurn checked, so the value is in force before any reqPeerHole
    // reads it.
    void setMustTurn(int value) {
        testutil::writeFile(dir_.file("cfg.ini"), "[rsa_encrypt]\nmust_turn=" + std::to_string(value) + "\n");
        ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
        ASSERT_EQ(zvmg::mustTurn(), value);
    }
    // Engine wired the way the sessions wire it.
    static void wire(PeerEngine& e, Owner& o, bool talk, const char* sessionId = "sess-1") {
        // The data callback is set only for talk, which lets a live view be tested without one.
        e.setSdpCallBack(&Owner::onSdp, &o);
        if (talk) e.setDataCallBack(&Owner::onData, &o);
        e.setStopCallBack(&Owner::onStop, &o);
        e.setSessionId(sessionId);
    }
    testutil::TempDir dir_;
};

// Packets both ways on one stream until each side has one.
bool exchange(PeerEngine& e, Owner& o, fixtures::IceTestClient& client, int kind, bool expectBack = true) {
    // Each round sends one packet each way with the same sequence number and waits up to 20 ms per
    // side; the owner-side predicate accepts any packet of the kind received so far, so a lost
    // early packet does not fail the exchange. With expectBack false only the viewer's side must
    // receive, and after 200 rounds the result is false.
    for (unsigned seq = 0; seq < 200; ++seq) {
        std::string p = rtp(kind == PEER_DATA_VIDEO ? 96 : 8, seq, "gw");
        e.sendPacket(p.data(), static_cast<int>(p.size()), kind == PEER_DATA_VIDEO ? 4 : 3, 1);
        client.send(kind, rtp(kind == PEER_DATA_VIDEO ? 96 : 8, seq, "viewer"));
        bool there = client.waitReceived(kind, 1, 20ms);
        bool back = !expectBack || o.wait(
                                       [&] {
                                           for (auto& pk : o.packets)
                                               if (pk.first == kind) return true;
                                           return false;
                                       },
                                       20ms);
        if (there && back) return true;
    }
    return false;
}

}  // namespace

// The client's SDP may reach the engine before or after the library has gathered: both connect.
TEST_F(PeerEngineTest, TalkConnectsWhicheverSdpComesFirst) {
    // Each order gets its own client, owner and engine; SCOPED_TRACE names the order in any
    // failure.
    for (bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "client SDP before gathering" : "client SDP after the local SDP");
        // The client is built with the same number later passed to reqPeerHole.
        fixtures::IceTestClient client(2);
        std::string offer = client.localSdp();
        ASSERT_FALSE(offer.empty());
        Owner o;
        PeerEngine e;
        wire(e, o, true);
        ASSERT_EQ(e.reqPeerHole(2), 0);
        if (clientFirst) {
            ASSERT_EQ(e.setRemoteSdp(offer.c_str(), static_cast<int>(offer.size())), 0);
        }
        ASSERT_TRUE(o.wait([&] { return !o.sdps.empty(); }, 5s));
        if (!clientFirst) {
            ASSERT_EQ(e.setRemoteSdp(offer.c_str(), static_cast<int>(offer.size())), 0);
        }
        // The engine's SDP goes to the client only after it exists; both orders must end with the
        // client ready.
        ASSERT_GT(client.setRemoteSdp(o.sdp()), 0);
        ASSERT_TRUE(client.waitReady(10s));
        ASSERT_TRUE(exchange(e, o, client, PEER_DATA_VIDEO));
        ASSERT_TRUE(exchange(e, o, client, PEER_DATA_AUDIO));
        EXPECT_EQ(client.received(PEER_DATA_VIDEO).at(0).substr(12), "gw");
        {
            std::lock_guard lock(o.mu);
            // The video exchange runs before any audio is sent, so the first packet the owner
            // stored is the viewer's video.
            EXPECT_EQ(o.packets.at(0).second.substr(12), "viewer");
            // Exactly one local SDP per engine, whichever order the remote SDP came in.
            EXPECT_EQ(o.sdps.size(), 1u);
        }
        EXPECT_FALSE(holepunch::settings().forceRelay);  // must_turn missing: never forced
        // A stop asked for by the owner is not reported back through the stop callback.
        e.stopPeerHole();
        EXPECT_EQ(o.stopCount(), 0u);
    }
}

TEST_F(PeerEngineTest, LiveViewSendsVideoAndTakesNoMedia) {
    fixtures::IceTestClient client(1);
    std::string offer = client.localSdp();
    Owner o;
    PeerEngine e;
    wire(e, o, /*talk=*/false);
    e.setDataCallBack(&Owner::onData, &o);  // even when set, a live view registers no receiver
    ASSERT_EQ(e.reqPeerHole(1), 0);
    ASSERT_EQ(e.setRemoteSdp(offer.c_str(), static_cast<int>(offer.size())), 0);
    ASSERT_TRUE(o.wait([&] { return !o.sdps.empty(); }, 5s));
    // The live view's SDP has no audio section.
    EXPECT_EQ(o.sdp().find("m=audio"), std::string::npos);
    ASSERT_GT(client.setRemoteSdp(o.sdp()), 0);
    ASSERT_TRUE(client.waitReady(10s));
    ASSERT_TRUE(exchange(e, o, client, PEER_DATA_VIDEO, /*expectBack=*/false));
    // Gives late packets time to arrive before asserting that none reached the owner.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(o.packetCount(PEER_DATA_VIDEO), 0u);
    e.stopPeerHole();
}

// The local TURN server acts as both STUN and TURN, and must_turn is set before reqPeerHole, which
// the next assert shows turns on forceRelay.
TEST_F(PeerEngineTest, MustTurnRelaysThroughTurn) {
    fixtures::TurnServer turn;
    ASSERT_TRUE(turn.start());
    setMustTurn(1);
    useServers({turn.address(), turn.address(), turn.user(), turn.password()});
    fixtures::IceTestClient client(2);
    std::string offer = client.localSdp();
    Owner o;
    PeerEngine e;
    wire(e, o, true);
    ASSERT_EQ(e.reqPeerHole(2), 0);
    EXPECT_TRUE(holepunch::settings().forceRelay);
    ASSERT_EQ(e.setRemoteSdp(offer.c_str(), static_cast<int>(offer.size())), 0);
    ASSERT_TRUE(o.wait([&] { return !o.sdps.empty(); }, 10s)) << turn.log();
    // With relay forced the engine's SDP holds no host candidate.
    EXPECT_EQ(o.sdp().find("typ host"), std::string::npos);
    ASSERT_GT(client.setRemoteSdp(o.sdp()), 0);
    ASSERT_TRUE(client.waitReady(10s));
    std::string local, remote;
    // Relay is checked from both ends: the viewer's remote video candidate and the engine's local
    // audio candidate.
    ASSERT_TRUE(client.selectedPair(PEER_DATA_VIDEO, &local, &remote));
    EXPECT_EQ(remote, "relay");
    ASSERT_EQ(holepunch::selectedPairTypes(e.handle(), PEER_DATA_AUDIO, &local, &remote), 0);
    EXPECT_EQ(local, "relay");
    ASSERT_TRUE(exchange(e, o, client, PEER_DATA_VIDEO));
    ASSERT_TRUE(exchange(e, o, client, PEER_DATA_AUDIO));
    e.stopPeerHole();
}

TEST_F(PeerEngineTest, WrongTurnPasswordWithMustTurnStopsOnce) {
    fixtures::TurnServer turn;
    ASSERT_TRUE(turn.start());
    setMustTurn(1);
    // With no STUN server and a wrong TURN password, a forced relay has nothing to gather.
    useServers({"", turn.address(), turn.user(), "wrong"});
    Owner o;
    PeerEngine e;
    wire(e, o, true, "sess-wrong");
    ASSERT_EQ(e.reqPeerHole(2), 0);
    ASSERT_TRUE(o.wait([&] { return !o.stops.empty(); }, 10s));
    // The pause lets a second stop report show up before the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(o.stopCount(), 1u);
    EXPECT_EQ(o.stops.at(0), "sess-wrong");
    EXPECT_TRUE(o.sdps.empty());
    e.stopPeerHole();
}

TEST_F(PeerEngineTest, ClosedPortCandidateStopsWithinNegotiationTimeout) {
    auto s = holepunch::settings();
    // A short negotiation timeout so the failure comes within the test's wait.
    s.negotiationTimeout = 2s;
    holepunch::setSettings(s);
    Owner o;
    PeerEngine e;
    wire(e, o, false);
    ASSERT_EQ(e.reqPeerHole(1), 0);
    // A minimal offer whose single host candidate is a UDP port with nothing listening, so
    // connectivity checks can never succeed.
    std::string offer =
        "m=video 9 ICE/SDP\r\nc=IN IP4 127.0.0.1\r\na=ice-ufrag:zvufrag\r\n"
        "a=ice-pwd:zvpasswordzvpasswordzv\r\na=candidate:1 1 UDP 2013266431 127.0.0.1 " +
        std::to_string(fixtures::freeUdpPort()) + " typ host\r\n";
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(e.setRemoteSdp(offer.c_str(), static_cast<int>(offer.size())), 0);
    ASSERT_TRUE(o.wait([&] { return !o.stops.empty(); }, 5s));
    // The stop must come within the 2 s timeout plus one second of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(o.stopCount(), 1u);
    e.stopPeerHole();
}

TEST_F(PeerEngineTest, RefusalsAndInputChecks) {
    Owner o;
    {
        PeerEngine e;
        wire(e, o, true);
        // No session yet: the client's SDP is not kept.
        EXPECT_EQ(e.setRemoteSdp("m=video 9 ICE/SDP", 17), -1);
        // Before reqPeerHole there is no session, so sending is refused too.
        EXPECT_EQ(e.sendPacket(rtp(96, 1, "x").data(), 13, 4, 1), -1);
        // The row is deleted with raw SQL, bypassing the DAO, to give reqPeerHole nothing to read.
        ASSERT_EQ(testutil::RawSqlite(zvmg::gatewayDbPath()).exec("DELETE FROM tb_param"), SQLITE_OK);
        EXPECT_EQ(e.reqPeerHole(2), -1);  // no row
        useServers({});
        EXPECT_EQ(e.reqPeerHole(3), -3);  // the library refuses the media type
        ASSERT_EQ(e.reqPeerHole(2), 0);
        // A second request while a session exists is refused with -4.
        EXPECT_EQ(e.reqPeerHole(2), -4);
        EXPECT_EQ(e.setRemoteSdp(nullptr, 5), -1);
        EXPECT_EQ(e.setRemoteSdp("x", 0), -1);
        std::string p = rtp(96, 7, "payload");
        EXPECT_EQ(e.sendPacket(nullptr, 20, 4, 0), -1);
        // 11 bytes is shorter than the 12-byte header and is refused, while exactly 12 is
        // accepted.
        EXPECT_EQ(e.sendPacket(p.data(), 11, 4, 0), -1);
        EXPECT_EQ(e.sendPacket(p.data(), 12, 4, 0), 0);
        EXPECT_EQ(e.sendPacket(p.data(), static_cast<int>(p.size()), 1, 0), 0);
        EXPECT_EQ(e.sendPacket(p.data(), static_cast<int>(p.size()), 2, 0), 0);
        // The owner forgets to stop: the destructor does.
    }
    EXPECT_EQ(holepunch::sessionCount(), 0);
}

TEST_F(PeerEngineTest, StateReportsCallTheRightCallbacks) {
    Owner o;
    PeerEngine e;
    // A 70-character id checks that the stop callback gets it untruncated.
    std::string longId(70, 'x');
    wire(e, o, true, longId.c_str());
    // None of these states, nor the unknown 99, produces an SDP or a stop.
    e.dealIceState(ICE_STATE_INIT_SUCCESS, nullptr, 0);
    e.dealIceState(4, nullptr, 0);
    e.dealIceState(ICE_NEGO_SUCCESS, nullptr, 0);
    e.dealIceState(99, nullptr, 0);
    EXPECT_TRUE(o.sdps.empty());
    EXPECT_EQ(o.stopCount(), 0u);
    char sdp[] = "m=video 9 ICE/SDP\na=ice-ufrag:u";
    e.dealIceState(ICE_STATE_GET_SDP_SUCCESS, nullptr, 0);  // no text: no SDP callback
    EXPECT_TRUE(o.sdps.empty());
    // The static entry point reaches the engine through the user pointer; a null user is dropped.
    PeerEngine::onIceState(ICE_STATE_GET_SDP_SUCCESS, &e, sdp, static_cast<int>(strlen(sdp)));
    PeerEngine::onIceState(ICE_STATE_GET_SDP_SUCCESS, nullptr, sdp, 3);  // no user: nothing
    ASSERT_EQ(o.sdps.size(), 1u);
    EXPECT_EQ(o.sdps[0], sdp);
    // 2 then 7: one stop call, with the whole session id.
    e.dealIceState(ICE_STATE_INIT_FAIL, nullptr, 0);
    // Three failure states in a row give only one stop call.
    e.dealIceState(ICE_HEAT_BEAT_TIMEOUT, nullptr, 0);
    e.dealIceState(ICE_NEGO_FAIL, nullptr, 0);
    ASSERT_EQ(o.stopCount(), 1u);
    EXPECT_EQ(o.stops[0], longId);
    // Received media reaches the data callback only with data and a length.
    PeerEngine::onRecvData("abc", 3, PEER_DATA_AUDIO, &e);
    // A null pointer, a zero length or a null user each deliver nothing, so only the first call
    // above counts.
    PeerEngine::onRecvData(nullptr, 3, PEER_DATA_AUDIO, &e);
    PeerEngine::onRecvData("abc", 0, PEER_DATA_AUDIO, &e);
    PeerEngine::onRecvData("abc", 3, PEER_DATA_AUDIO, nullptr);
    EXPECT_EQ(o.packetCount(PEER_DATA_AUDIO), 1u);
    // After stop nothing reaches the owner.
    e.stopPeerHole();
    // Once stopped, neither received data nor a new SDP reaches the owner.
    PeerEngine::onRecvData("abc", 3, PEER_DATA_AUDIO, &e);
    e.dealIceState(ICE_STATE_GET_SDP_SUCCESS, sdp, 3);
    EXPECT_EQ(o.packetCount(PEER_DATA_AUDIO), 1u);
    EXPECT_EQ(o.sdps.size(), 1u);
}

// must_turn=0 leaves forceRelay off, as a missing key does.
TEST_F(PeerEngineTest, MustTurnZeroNeverForcesRelay) {
    setMustTurn(0);
    Owner o;
    PeerEngine e;
    wire(e, o, false);
    ASSERT_EQ(e.reqPeerHole(1), 0);
    EXPECT_FALSE(holepunch::settings().forceRelay);
    e.stopPeerHole();
}

// Stopping while media flows both ways: once stopPeerHole returns the owner may go (ASan sees any
// later call).
TEST_F(PeerEngineTest, NoCallbackAfterStopWhileMediaFlows) {
    // Three rounds give the stop-while-sending race more than one chance to show.
    for (int round = 0; round < 3; ++round) {
        fixtures::IceTestClient client(2);
        std::string offer = client.localSdp();
        auto o = std::make_unique<Owner>();
        auto e = std::make_unique<PeerEngine>();
        wire(*e, *o, true);
        ASSERT_EQ(e->reqPeerHole(2), 0);
        ASSERT_EQ(e->setRemoteSdp(offer.c_str(), static_cast<int>(offer.size())), 0);
        ASSERT_TRUE(o->wait([&] { return !o->sdps.empty(); }, 5s));
        ASSERT_GT(client.setRemoteSdp(o->sdp()), 0);
        ASSERT_TRUE(client.waitReady(10s));
        std::atomic<bool> pumping{true};
        std::thread viewer([&] {
            for (unsigned seq = 0; pumping; ++seq) {
                client.send(PEER_DATA_VIDEO, rtp(96, seq, "v"));
                client.send(PEER_DATA_AUDIO, rtp(8, seq, "a"));
                std::this_thread::sleep_for(1ms);
            }
        });
        // The camera thread sends only under this lock and checks the pointer, so once the engine
        // is moved out below it sees null and sends no more.
        std::mutex engineMu;  // the owner's engine map lock
        std::thread camera([&] {
            std::string p = rtp(96, 0, std::string(1000, 'x'));
            while (pumping) {
                {
                    std::lock_guard lock(engineMu);
                    if (e) e->sendPacket(p.data(), static_cast<int>(p.size()), 4, 0);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        // At least 20 packets must have reached the owner, so media is flowing both ways when the
        // stop comes.
        ASSERT_TRUE(o->wait([&] { return o->packets.size() >= 20; }, 5s));
        std::unique_ptr<PeerEngine> gone;
        {
            std::lock_guard lock(engineMu);
            gone = std::move(e);
        }
        // stopPeerHole runs outside engineMu, then engine and owner are freed while the viewer
        // keeps sending; any callback after this point would touch freed memory.
        gone->stopPeerHole();
        gone.reset();
        o.reset();
        // Traffic goes on for 50 ms after both objects are gone before the threads are ended.
        std::this_thread::sleep_for(50ms);
        pumping = false;
        viewer.join();
        camera.join();
    }
}
