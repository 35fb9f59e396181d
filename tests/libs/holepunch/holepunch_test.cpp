// The NAT-traversal library against real peers on 127.0.0.1: a libnice viewer and coturn.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ice_session.h"
#include "ice_test_client.h"
#include "test_util.h"
#include "turn_server.h"

using namespace std::chrono_literals;
using icetest::Recorder;

namespace {

// Runs gateway session and viewer up to ready; both SDPs exchanged the way the gateway does it.
struct Call {
    // Declared before client so it outlives the viewer. The session's callbacks point at it until
    // the destructor has stopped the session.
    Recorder rec;
    fixtures::IceTestClient client;
    // 0 means no session to stop, and start sets it. A test that stops the session itself puts 0
    // back so the destructor does not stop it again.
    int handle = 0;

    explicit Call(int mediaType) : client(mediaType) {}
    ~Call() {
        // Runs in the destructor body, before any member is destroyed, so rec is still alive while
        // the session shuts down.
        if (handle) stopMediaTalk(handle);
    }

    ::testing::AssertionResult start(int mediaType, const std::string& turn = "",
                                     const std::string& user = "", const std::string& pwd = "",
                                     const std::string& stun = "") {
        // The viewer's offer is taken before the gateway session exists. An empty string means the
        // viewer gathered no candidates.
        std::string offer = client.localSdp();
        if (offer.empty()) return ::testing::AssertionFailure() << "viewer gathered nothing";
        // Missing servers are passed as empty strings, not null, so only host candidates on
        // loopback are gathered by default.
        handle = reqMediaTalk(mediaType, 1, stun.c_str(), turn.c_str(), user.c_str(), pwd.c_str(),
                              &Recorder::onState, &rec);
        if (handle == 0) return ::testing::AssertionFailure() << "reqMediaTalk refused";
        // Installed before any remote SDP goes in, so it is in place before a pair can become
        // ready.
        setRecvDataCallBack(handle, &Recorder::onData, &rec);
        // The order matters: the gateway's own SDP must be gathered before the offer is fed in and
        // the answer read, otherwise sdpNow would be empty.
        if (!rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 10s))
            return ::testing::AssertionFailure() << "no local SDP";
        inputRemoteSdp(handle, offer.c_str(), static_cast<int>(offer.size()));
        if (client.setRemoteSdp(rec.sdpNow()) <= 0)
            return ::testing::AssertionFailure() << "viewer refused the SDP";
        // Success means only that both SDPs were exchanged; each test waits for ready itself.
        return ::testing::AssertionSuccess();
    }
};

// Sends packets both ways on a stream until each side has one; true when media flows.
bool exchange(Call& call, int kind) {
    // Early packets can be lost while the pair settles, so it retries. At most 200 rounds of two
    // 20 ms waits bound the loop to about 8 s when nothing arrives.
    for (unsigned seq = 0; seq < 200; ++seq) {
        // Payload type 96 on video and 8 on audio lets the tests tell from byte 1 which stream a
        // packet came through.
        std::string toViewer = icetest::rtpPacket(kind == PEER_DATA_VIDEO ? 96 : 8, seq, "gw");
        if (kind == PEER_DATA_VIDEO)
            sendVideoPacket(call.handle, toViewer.data(), static_cast<int>(toViewer.size()),
                            static_cast<uint16_t>(seq), 1);
        else
            sendAudioPacket(call.handle, toViewer.data(), static_cast<int>(toViewer.size()),
                            static_cast<uint16_t>(seq));
        // The viewer sends in the same round, so both directions are tried together.
        call.client.send(kind, icetest::rtpPacket(kind == PEER_DATA_VIDEO ? 96 : 8, seq, "viewer"));
        // Counts are cumulative, so a second exchange on a stream that already carried a packet
        // returns after its first round.
        if (call.client.waitReceived(kind, 1, 20ms) && call.rec.waitPackets(kind, 1, 20ms)) return true;
    }
    return false;
}

class HolePunchTest : public ::testing::Test {
  protected:
    // Every test starts from loopback-only settings with the default 30 s time-out, undoing
    // whatever the previous test changed.
    void SetUp() override { icetest::useLoopback(); }
    // Runs after the test body's locals, including a Call's stop, are gone, so any session still
    // counted was left open by the test path.
    void TearDown() override { EXPECT_EQ(holepunch::sessionCount(), 0); }
};

}  // namespace

TEST_F(HolePunchTest, HostPathTalkReachesReadyAndCarriesMediaBothWays) {
    Call call(2);
    ASSERT_TRUE(call.start(2));
    std::string sdp = call.rec.sdpNow();
    EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=ice-pwd:"), std::string::npos);
    EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos);
    // No "tcp" anywhere shows that only UDP candidates were gathered.
    EXPECT_EQ(sdp.find("tcp"), std::string::npos) << "ICE-TCP is off: " << sdp;

    ASSERT_TRUE(call.rec.waitState(ICE_NEGO_SUCCESS, 10s));
    ASSERT_TRUE(call.client.waitReady(10s));
    auto states = call.rec.statesNow();
    // States 0 and 1 must be init success then SDP success, and ICE_NEGO_SUCCESS, just waited for,
    // makes at least three.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], ICE_STATE_INIT_SUCCESS);
    EXPECT_EQ(states[1], ICE_STATE_GET_SDP_SUCCESS);

    ASSERT_TRUE(exchange(call, PEER_DATA_VIDEO));
    ASSERT_TRUE(exchange(call, PEER_DATA_AUDIO));
    // Each side got whole packets on the right stream.
    auto atViewer = call.client.received(PEER_DATA_VIDEO);
    ASSERT_FALSE(atViewer.empty());
    // substr(12) skips the 12-byte header rtpPacket adds. Byte 1 holds the payload type, so 96 on
    // video and 8 on audio show each packet arrived on its own stream.
    EXPECT_EQ(atViewer[0].substr(12), "gw");
    EXPECT_EQ(static_cast<unsigned char>(atViewer[0][1]), 96u);
    EXPECT_EQ(static_cast<unsigned char>(call.client.received(PEER_DATA_AUDIO).at(0)[1]), 8u);
    {
        // packets is read under the Recorder's own mutex because the data callback may still be
        // appending on a library thread.
        std::lock_guard lock(call.rec.mu);
        for (auto& [kind, data] : call.rec.packets) EXPECT_EQ(data.substr(12), "viewer");
    }
    std::string local, remote;
    // Returns 0 and fills the candidate type names. "host" shows the direct loopback path was
    // chosen.
    ASSERT_EQ(holepunch::selectedPairTypes(call.handle, PEER_DATA_VIDEO, &local, &remote), 0);
    EXPECT_EQ(local, "host");
}

TEST_F(HolePunchTest, LiveViewHasOnlyAVideoStreamAndDropsAudio) {
    Call call(1);
    ASSERT_TRUE(call.start(1));
    // Media type 1 gives a video-only SDP.
    EXPECT_EQ(call.rec.sdpNow().find("m=audio"), std::string::npos);
    ASSERT_TRUE(call.rec.waitState(ICE_NEGO_SUCCESS, 10s));
    ASSERT_TRUE(exchange(call, PEER_DATA_VIDEO));
    std::string audio = icetest::rtpPacket(8, 1, "a");
    sendAudioPacket(call.handle, audio.data(), static_cast<int>(audio.size()),
                    1);  // no audio stream: ignored
    // -1 for a stream the session lacks; null outputs are accepted when only the return code is
    // wanted.
    EXPECT_EQ(holepunch::selectedPairTypes(call.handle, PEER_DATA_AUDIO, nullptr, nullptr), -1);
}

// A frame's packets handed over as one batch arrive whole and in order, as packet-by-packet sends
// would; a batch for a stream the session lacks sends nothing.
TEST_F(HolePunchTest, FrameBatchArrivesWholeAndInOrder) {
    Call call(1);
    ASSERT_TRUE(call.start(1));
    std::vector<std::string> frame;
    // Seq 0 to 38 carry 1188-byte bodies and seq 39 a 300-byte one, each filled with 'a' + seq %
    // 26, so seq 39 is filled with 'n'. With the header a frame is 39 × 1200 + 312 = 47112 bytes.
    for (unsigned seq = 0; seq < 40; ++seq)
        frame.push_back(
            icetest::rtpPacket(96, seq, std::string(seq == 39 ? 300 : 1188, char('a' + seq % 26))));
    std::vector<PeerPacket> views;
    // Each PeerPacket points into a string of frame, so frame must stay unchanged while the views
    // are used.
    for (const auto& p : frame) views.push_back({p.data(), static_cast<int>(p.size())});
    ASSERT_TRUE(call.rec.waitState(ICE_NEGO_SUCCESS, 10s));
    ASSERT_TRUE(call.client.waitReady(10s));
    sendPackets(call.handle, PEER_DATA_AUDIO, views.data(), static_cast<int>(views.size()));  // no audio
    // One frame at a time, each within what the viewer's socket buffer holds.
    for (size_t round = 1; round <= 3; ++round) {
        sendPackets(call.handle, PEER_DATA_VIDEO, views.data(), static_cast<int>(views.size()));
        // The wait is cumulative: 40, 80 and then 120 packets.
        ASSERT_TRUE(call.client.waitReceived(PEER_DATA_VIDEO, round * frame.size(), 5s));
    }
    // A pause lets any extra or duplicated packet arrive, so the exact count of 120 can catch it.
    std::this_thread::sleep_for(100ms);
    const auto got = call.client.received(PEER_DATA_VIDEO);
    ASSERT_EQ(got.size(), 120u);
    // k % 40 maps each received packet to its place in the frame: packet 85 must equal frame[5].
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], frame[k % frame.size()]) << "packet " << k;
    EXPECT_EQ(call.client.received(PEER_DATA_AUDIO).size(), 0u);
    // A null array with a count of 3, and handle 0, must both be refused without touching memory
    // or counting as sent.
    sendPackets(call.handle, PEER_DATA_VIDEO, nullptr, 3);  // refused inputs are harmless
    sendPackets(0, PEER_DATA_VIDEO, views.data(), 1);
}

TEST_F(HolePunchTest, ForcedRelayGoesThroughTurnAndMediaFlows) {
    fixtures::TurnServer turn;
    ASSERT_TRUE(turn.start());
    // Relay is left off here so the next line shows that setMustTrun alone turns it on in the
    // settings.
    icetest::useLoopback(30s, /*forceRelay=*/false);
    setMustTrun();
    EXPECT_TRUE(holepunch::settings().forceRelay);

    Call call(2);
    // The TURN server's address is also given as the STUN server, the last argument.
    ASSERT_TRUE(call.start(2, turn.address(), turn.user(), turn.password(), turn.address()));
    std::string sdp = call.rec.sdpNow();
    // Only relay candidates may appear. redactSdp keeps ice-pwd values out of failure output.
    EXPECT_NE(sdp.find("typ relay"), std::string::npos) << holepunch::redactSdp(sdp);
    EXPECT_EQ(sdp.find("typ host"), std::string::npos) << holepunch::redactSdp(sdp);
    ASSERT_TRUE(call.rec.waitState(ICE_NEGO_SUCCESS, 15s)) << turn.log();
    ASSERT_TRUE(call.client.waitReady(10s));

    std::string local, remote;
    ASSERT_EQ(holepunch::selectedPairTypes(call.handle, PEER_DATA_VIDEO, &local, &remote), 0);
    EXPECT_EQ(local, "relay");
    ASSERT_TRUE(call.client.selectedPair(PEER_DATA_VIDEO, &local, &remote));
    // The viewer's side also sees a relay remote, so traffic really passes through TURN in both
    // directions.
    EXPECT_EQ(remote, "relay");
    ASSERT_TRUE(exchange(call, PEER_DATA_VIDEO));
    ASSERT_TRUE(exchange(call, PEER_DATA_AUDIO));
}

TEST_F(HolePunchTest, WrongTurnCredentialsWithForcedRelayFailOnce) {
    fixtures::TurnServer turn;
    ASSERT_TRUE(turn.start());
    icetest::useLoopback(30s, /*forceRelay=*/true);
    Recorder rec;
    int handle = reqMediaTalk(2, 1, "", turn.address().c_str(), turn.user().c_str(), "not-the-password",
                              &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    // Gathering cannot get a relay candidate with the wrong password, and with relay forced the
    // session fails at init without ever producing an SDP.
    EXPECT_EQ(rec.waitFailure(15s), ICE_STATE_INIT_FAIL);
    std::this_thread::sleep_for(500ms);  // room for a wrong second report
    auto states = rec.statesNow();
    // Summed over the three failure states, exactly one failure may be reported in total.
    EXPECT_EQ(std::count(states.begin(), states.end(), ICE_STATE_INIT_FAIL) +
                  std::count(states.begin(), states.end(), ICE_NEGO_FAIL) +
                  std::count(states.begin(), states.end(), ICE_HEAT_BEAT_TIMEOUT),
              1);
    EXPECT_EQ(std::count(states.begin(), states.end(), ICE_STATE_GET_SDP_SUCCESS), 0);
    stopMediaTalk(handle);
}

TEST_F(HolePunchTest, ForcedRelayWithoutTurnServerFailsAtInit) {
    icetest::useLoopback(30s, /*forceRelay=*/true);
    Recorder rec;
    // The request is still accepted with relay forced and no TURN server; the failure comes
    // afterwards through the state callback.
    int handle = reqMediaTalk(1, 1, "", "", "", "", &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(rec.waitFailure(5s), ICE_STATE_INIT_FAIL);
    stopMediaTalk(handle);
}

TEST_F(HolePunchTest, ClosedPortCandidateFailsWithinNegotiationTimeout) {
    icetest::useLoopback(3s);
    // Used as the only remote candidate, so no connectivity check on it is answered.
    int closedPort = fixtures::freeUdpPort();
    Recorder rec;
    // Null server strings are accepted in place of empty ones.
    int handle = reqMediaTalk(1, 1, nullptr, nullptr, nullptr, nullptr, &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 5s));
    std::string offer =
        "v=0\r\nm=video 9 ICE/SDP\r\nc=IN IP4 127.0.0.1\r\na=ice-ufrag:zvufrag\r\n"
        "a=ice-pwd:zvpasswordzvpasswordzv\r\na=candidate:1 1 UDP 2013266431 127.0.0.1 " +
        std::to_string(closedPort) + " typ host\r\n";
    auto begin = std::chrono::steady_clock::now();
    inputRemoteSdp(handle, offer.c_str(), static_cast<int>(offer.size()));
    EXPECT_EQ(rec.waitFailure(6s), ICE_NEGO_FAIL);
    // With the 3 s negotiation time-out, failure must come within 4 s of feeding the offer, which
    // allows about 1 s of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    std::this_thread::sleep_for(300ms);
    auto states = rec.statesNow();
    // Exactly one report, even though both the failed checks and the time-out could trigger it.
    EXPECT_EQ(std::count(states.begin(), states.end(), ICE_NEGO_FAIL), 1);
    stopMediaTalk(handle);
}

TEST_F(HolePunchTest, NoClientSdpTimesOutWithNegoFail) {
    icetest::useLoopback(1s);
    Recorder rec;
    // No remote SDP is ever given, so only the 1 s negotiation time-out can end the session.
    int handle = reqMediaTalk(2, 1, "", "", "", "", &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(rec.waitFailure(5s), ICE_NEGO_FAIL);
    stopMediaTalk(handle);
}

TEST_F(HolePunchTest, UnreadableClientSdpFailsNegotiation) {
    icetest::useLoopback(1s);
    Recorder rec;
    int handle = reqMediaTalk(1, 1, "", "", "", "", &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    std::string junk = "m=text 9 ICE/SDP\na=ice-ufrag:x\n";
    // Fed before gathering finishes, so a remote SDP that arrives early is still parsed and
    // rejected.
    inputRemoteSdp(handle, junk.c_str(), static_cast<int>(junk.size()));  // before gathering is done
    EXPECT_EQ(rec.waitFailure(5s), ICE_NEGO_FAIL);
    stopMediaTalk(handle);
}

TEST_F(HolePunchTest, RefusedRequests) {
    Recorder rec;
    // Media types 0 and 3 are refused with handle 0; only 1 and 2 are accepted elsewhere.
    EXPECT_EQ(reqMediaTalk(0, 1, "", "", "", "", &Recorder::onState, &rec), 0);
    EXPECT_EQ(reqMediaTalk(3, 1, "", "", "", "", &Recorder::onState, &rec), 0);
    holepunch::Settings s;
    // An unparsable local address refuses the request up front. The next test's SetUp replaces
    // these settings.
    s.localAddresses = {"not-an-address"};
    holepunch::setSettings(s);
    EXPECT_EQ(reqMediaTalk(1, 1, "", "", "", "", &Recorder::onState, &rec), 0);
    // Unknown handles are ignored.
    inputRemoteSdp(12345, "x", 1);
    sendVideoPacket(12345, "x", 1, 0, 0);
    stopMediaTalk(12345);
    // Neither refused requests nor unknown handles may produce a callback.
    EXPECT_TRUE(rec.statesNow().empty());
}

// Stopping while media flows in both directions: once stopMediaTalk returns, the receiver may go.
TEST_F(HolePunchTest, NoCallbackAfterStopReturns) {
    for (int round = 0; round < 3; ++round) {
        // Used only for its viewer client; its handle stays 0, so its destructor stops nothing,
        // and the session is made here against a separately freed rec.
        auto call = std::make_unique<Call>(2);
        auto rec = std::make_unique<Recorder>();
        // Callbacks go to a receiver that is freed right after the stop (ASan sees any late call).
        std::string offer = call->client.localSdp();
        // Unlike Call::start, callbacks go to a Recorder the test can free on its own.
        int handle = reqMediaTalk(2, 1, "", "", "", "", &Recorder::onState, rec.get());
        ASSERT_NE(handle, 0);
        setRecvDataCallBack(handle, &Recorder::onData, rec.get());
        ASSERT_TRUE(rec->waitState(ICE_STATE_GET_SDP_SUCCESS, 5s));
        inputRemoteSdp(handle, offer.c_str(), static_cast<int>(offer.size()));
        ASSERT_GT(call->client.setRemoteSdp(rec->sdpNow()), 0);
        ASSERT_TRUE(rec->waitState(ICE_NEGO_SUCCESS, 10s));

        // Shared by both pump threads and cleared only after rec is freed, so traffic keeps
        // flowing through the stop and past the free.
        std::atomic<bool> pumping{true};
        std::thread viewer([&] {
            for (unsigned seq = 0; pumping; ++seq) {
                call->client.send(1, icetest::rtpPacket(96, seq, "v"));
                call->client.send(2, icetest::rtpPacket(8, seq, "a"));
                std::this_thread::sleep_for(1ms);
            }
        });
        std::thread camera([&] {
            std::string p = icetest::rtpPacket(96, 0, std::string(1000, 'x'));
            for (unsigned seq = 0; pumping; ++seq) {
                sendVideoPacket(handle, p.data(), static_cast<int>(p.size()), static_cast<uint16_t>(seq), 0);
                std::this_thread::sleep_for(1ms);
            }
        });
        // Waiting for 20 audio packets from the viewer shows traffic is flowing in both directions
        // before the stop.
        ASSERT_TRUE(rec->waitPackets(PEER_DATA_AUDIO, 20, 5s));
        stopMediaTalk(handle);
        // Taken right after stopMediaTalk returns. An unchanged count 100 ms later shows no onData
        // call came afterwards.
        size_t seen = rec->packetCount(PEER_DATA_VIDEO) + rec->packetCount(PEER_DATA_AUDIO);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(rec->packetCount(PEER_DATA_VIDEO) + rec->packetCount(PEER_DATA_AUDIO), seen);
        // rec is freed while the camera thread still calls sendVideoPacket on the stopped handle
        // and the viewer keeps sending, so any late callback would touch freed memory.
        rec.reset();
        std::this_thread::sleep_for(50ms);
        // The threads are joined before call is destroyed because both capture it by reference.
        pumping = false;
        viewer.join();
        camera.join();
    }
}

namespace {
struct SelfStopper {
    // Atomic because the test thread stores the handle after reqMediaTalk returns while a library
    // thread reads it in the callback.
    std::atomic<int> handle{0};
    std::atomic<int> callsAfterStop{0};
    std::atomic<bool> stopped{false};
    static void onState(int state, void* user, char*, int) {
        auto* s = static_cast<SelfStopper*>(user);
        // Counts every callback of any state that comes after the stop completed.
        if (s->stopped) ++s->callsAfterStop;
        if (state == ICE_STATE_GET_SDP_SUCCESS) {
            // Gathering on loopback can finish before reqMediaTalk has returned the handle.
            while (s->handle == 0) std::this_thread::yield();
            stopMediaTalk(s->handle);  // from inside the session's own callback
            // Set only after stopMediaTalk returns, so reaching this line shows a stop from inside
            // the callback returns instead of blocking.
            s->stopped = true;
        }
    }
};
}  // namespace

TEST_F(HolePunchTest, StopFromInsideOwnCallbackEndsTheSession) {
    icetest::useLoopback(300ms);  // a time-out that would report 6 later if the session went on
    SelfStopper s;
    s.handle = reqMediaTalk(1, 1, "", "", "", "", &SelfStopper::onState, &s);
    ASSERT_NE(s.handle, 0);
    // This waits until the stop inside the callback has finished.
    ASSERT_TRUE(testutil::waitFor([&] { return s.stopped.load(); }));
    // 800 ms is well past the 300 ms time-out, so a session still running would have reported in
    // this window.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(s.callsAfterStop, 0);
}

// A relayed call run in a child process with every libnice and GLib debug switch on: libnice stays
// quiet, and neither ICE passwords nor the TURN password reach the output.
TEST(HolePunchLogs, LibniceDebugStaysOffAndSecretsStayOut) {
    // In the child this test is skipped, so it never forks again.
    if (getenv("ZVMG_HOLEPUNCH_CHILD")) GTEST_SKIP() << "inside the child";
    testutil::TempDir dir;
    std::string out = dir.file("child.log");
    // Everything the child needs is made before fork: only async-signal-safe calls after it.
    std::vector<std::string> env = {"ZVMG_HOLEPUNCH_CHILD=1", "NICE_DEBUG=all", "G_MESSAGES_DEBUG=all"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC applies only to this descriptor. The copies dup2 makes on 1 and 2 lose the flag,
    // so the child's output reaches the file across exec.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        // /proc/self/exe runs this same test binary again, limited to the forced-relay test.
        execle("/proc/self/exe", "holepunch_test",
               "--gtest_filter=HolePunchTest.ForcedRelayGoesThroughTurnAndMediaFlows",
               static_cast<char*>(nullptr), envp.data());
        // Reached only if execle fails. _exit skips exit handlers and test-framework teardown in
        // the forked copy.
        _exit(127);
    }
    // The parent closes its copy; the child still holds the file through 1 and 2.
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string log = testutil::readFile(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    // "ICE ready" shows the library's own log lines reached the file, so the absence of libnice
    // lines below is meaningful.
    EXPECT_NE(log.find("ICE ready"), std::string::npos) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    EXPECT_EQ(log.find("libnice-DEBUG"), std::string::npos);
    EXPECT_EQ(log.find("libnice-stun-DEBUG"), std::string::npos);
    EXPECT_EQ(log.find("ice-pwd"), std::string::npos);
    // The TURN password is taken from a fresh TurnServer object, which must carry the same
    // password the child's server used.
    EXPECT_EQ(log.find(fixtures::TurnServer().password()), std::string::npos);
}

namespace {

// A frame of `count` packets: full ones and a short last one, each numbered, so order and content
// show at the viewer.
std::vector<std::string> testFrame(int payloadType, unsigned firstSeq, unsigned count) {
    std::vector<std::string> frame;
    // Sequence numbers run from firstSeq: testFrame(96, 80, 40) gives seq 80 to 119, with seq 119
    // the short one.
    for (unsigned k = 0; k < count; ++k)
        frame.push_back(icetest::rtpPacket(payloadType, firstSeq + k,
                                           std::string(k + 1 == count ? 300 : 1188, char('a' + k % 26))));
    return frame;
}

void sendFrame(int handle, int kind, const std::vector<std::string>& frame) {
    std::vector<PeerPacket> views;
    // The views point into frame, which the caller keeps alive for the duration of the send.
    for (const auto& p : frame) views.push_back({p.data(), static_cast<int>(p.size())});
    sendPackets(handle, kind, views.data(), static_cast<int>(views.size()));
}

holepunch::SendCounts countsOf(int handle) {
    holepunch::SendCounts c;
    // EXPECT rather than ASSERT, so a failed query is recorded and the value is still returned.
    EXPECT_EQ(holepunch::sendCounts(handle, &c), 0);
    return c;
}

// Sends frames of `kind` and checks that the viewer gets every packet, in order.
void expectFramesArrive(Call& call, int kind, int payloadType) {
    std::vector<std::string> sent;
    for (unsigned round = 0; round < 3; ++round) {
        // Rounds cover seq 0 to 39, 40 to 79 and 80 to 119, and the lone packet is seq 120, so
        // each stream carries 121 packets.
        auto frame = testFrame(payloadType, round * 40, 40);
        sendFrame(call.handle, kind, frame);
        sent.insert(sent.end(), frame.begin(), frame.end());
        ASSERT_TRUE(call.client.waitReceived(kind, sent.size(), 5s)) << "round " << round;
    }
    // A lone packet takes the same road.
    sent.push_back(icetest::rtpPacket(payloadType, 120, "single"));
    if (kind == PEER_DATA_VIDEO)
        sendVideoPacket(call.handle, sent.back().data(), static_cast<int>(sent.back().size()), 120, 1);
    else
        sendAudioPacket(call.handle, sent.back().data(), static_cast<int>(sent.back().size()), 120);
    ASSERT_TRUE(call.client.waitReceived(kind, sent.size(), 5s));
    // Comparing the whole list checks count, order and content together.
    EXPECT_EQ(call.client.received(kind), sent);
}

}  // namespace

// On a host pair a talk's frames bypass the agent on both streams (nothing goes through it), and
// arrive whole and in order; the agent's own checks keep the pair alive meanwhile.
TEST_F(HolePunchTest, HostPairFramesGoStraightToTheSocket) {
    Call call(2);
    ASSERT_TRUE(call.start(2));
    ASSERT_TRUE(call.rec.waitState(ICE_NEGO_SUCCESS, 10s));
    ASSERT_TRUE(call.client.waitReady(10s));
    std::string local, remote;
    ASSERT_EQ(holepunch::selectedPairTypes(call.handle, PEER_DATA_VIDEO, &local, &remote), 0);
    // Asserted first, because the direct and agent counts below only make sense on a host pair.
    ASSERT_EQ(local, "host");

    expectFramesArrive(call, PEER_DATA_VIDEO, 96);
    expectFramesArrive(call, PEER_DATA_AUDIO, 8);
    const auto counts = countsOf(call.handle);
    // 121 packets on each of two streams gives 242 sent straight to the socket.
    EXPECT_EQ(counts.direct, 2u * 121u);
    EXPECT_EQ(counts.agent, 0u);
    EXPECT_EQ(counts.unsent, 0u);
    // Media from the viewer is still received through the agent.
    ASSERT_TRUE(exchange(call, PEER_DATA_VIDEO));
    // No failure state so far shows the pair stayed alive while sends bypassed the agent.
    EXPECT_EQ(call.rec.waitFailure(0ms), 0);

    // Once stopped, a send reaches nothing and counts nothing.
    const int handle = call.handle;
    stopMediaTalk(handle);
    // Set to 0 so Call's destructor does not stop this handle a second time.
    call.handle = 0;
    sendFrame(handle, PEER_DATA_VIDEO, testFrame(96, 0, 4));
    // A stopped handle has no counts, so the query returns -1.
    EXPECT_EQ(holepunch::sendCounts(handle, nullptr), -1);
}

// A relayed pair has no socket of its own to send on: frames go through the agent (TURN) and still
// arrive whole and in order. The TURN server is given by name, looked up aside.
TEST_F(HolePunchTest, RelayedPairFramesGoThroughTheAgentInOrder) {
    fixtures::TurnServer turn;
    ASSERT_TRUE(turn.start());
    icetest::useLoopback(30s, /*forceRelay=*/true);
    Call call(1);
    // The host is given by name, so it must be resolved before a relay candidate can be gathered.
    ASSERT_TRUE(call.start(1, "localhost:" + std::to_string(turn.port()), turn.user(), turn.password()));
    ASSERT_TRUE(call.rec.waitState(ICE_NEGO_SUCCESS, 15s)) << turn.log();
    ASSERT_TRUE(call.client.waitReady(10s));
    std::string local, remote;
    ASSERT_EQ(holepunch::selectedPairTypes(call.handle, PEER_DATA_VIDEO, &local, &remote), 0);
    ASSERT_EQ(local, "relay");

    expectFramesArrive(call, PEER_DATA_VIDEO, 96);
    const auto counts = countsOf(call.handle);
    EXPECT_EQ(counts.direct, 0u);
    // Only the 121 video packets go out, and all of them go through the agent.
    EXPECT_EQ(counts.agent, 121u);
    EXPECT_EQ(counts.unsent, 0u);
}
