// Video talk end to end on 127.0.0.1: a local client asks through local signalling, the gateway's
// manager and session call the intercom device simulator through the intercom plug-in, ffmpeg decodes
// the device's H.264 at the client's video port, the device's 1 kHz tone reaches the client's audio
// port and the client's 440 Hz tone reaches the device's recording.

#include <gtest/gtest.h>

#include "core/cloud/cloud_signal.h"
#include "fixtures/cloud_login.h"
#include "holepunch/holepunch.h"
#include "ice_test_client.h"
#include "media/session/media_result.h"
#include "videotalk_fixture.h"

namespace {

using namespace vttest;

class Talk : public VideoTalkTest {};

TEST_F(Talk, ClientTalksWithTheDeviceBothWaysUntilStopped) {
    Port audio;
    DecodingVideoPort video(dir_.file("talk.md5"));
    const std::uint16_t videoPort = video.start();
    ASSERT_NE(0, videoPort);

    requestTalk("s-1", videoPort, audio.port());
    Json::Value answer = replies_.waitMessage("s-1", "resp", 0);
    ASSERT_TRUE(answer.isObject()) << "no answer 0";
    EXPECT_EQ("gw-1", answer["from"].asString());
    EXPECT_EQ("pc-1", answer["to"].asString());
    EXPECT_EQ(kDevice, answer["data"][0]["audioDeviceId"].asString());
    const std::string sdp = answer["data"][0]["asuSdp"].asString();
    const int gatewayAudio = localSdpPort(sdp, "audio");
    ASSERT_GT(gatewayAudio, 0) << sdp;
    EXPECT_GT(localSdpPort(sdp, "video"), 0) << sdp;
    ASSERT_TRUE(sim_.waitLine("CALL door-1_proxy door-1", 5s));
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));

    // Device -> client: H.264 decoded by ffmpeg, PCMA whose tone is 1 kHz.
    ASSERT_TRUE(video.decoded20()) << "ffmpeg decoded " << video.frames() << " frames";
    ASSERT_TRUE(testutil::waitFor([&] { return audio.alawPayloads().size() >= 8000; }, 10s));
    EXPECT_NEAR(1000, toneHz(audio.alawPayloads()), 30);

    // Client -> device: a 440 Hz tone, recorded by the device.
    ToneSender tone(440);
    expectDeviceHears440([&](const std::string& p) { audio.sendTo(p, gatewayAudio); });

    stopTalk("s-1");
    ASSERT_TRUE(sim_.waitLine("BYE", 5s));
    ASSERT_TRUE(sim_.waitLine("UNREGISTER", 5s));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
    // Both directions end: nothing more reaches the client, and its audio reaches nobody.
    std::this_thread::sleep_for(200ms);
    const std::size_t before = audio.count();
    const std::size_t heard = testutil::readFile(dir_.file("heard.pcma")).size();
    for (int i = 0; i < 5; ++i) audio.sendTo(tone.next(), gatewayAudio);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(before, audio.count());
    EXPECT_EQ(heard, testutil::readFile(dir_.file("heard.pcma")).size());
    // A stop gets no answer.
    EXPECT_EQ(1u, replies_.messages("s-1").size());
}

// ICE sessions on 127.0.0.1 only; one not ready after `limit` fails.
void iceOnLoopback(std::chrono::milliseconds limit) {
    holepunch::Settings hs;
    hs.localAddresses = {"127.0.0.1"};
    hs.negotiationTimeout = limit;
    holepunch::setSettings(hs);
}

// The same talk through the cloud: the loopback cloud server carries "reqVideoTalk" and the answer, a
// libnice client gets the device's video (decoded by ffmpeg) and 1 kHz audio, and its 440 Hz audio
// reaches the device.
TEST_F(Talk, InternetClientTalksThroughTheCloud) {
    iceOnLoopback(10s);
    fixtures::CloudServer server;
    zvmg::CloudSignal cloud;
    zvmg::CloudSignal::Managers managers;
    managers.videoTalk = talks_.get();
    ASSERT_TRUE(fixtures::loginToLoopbackCloud(cloud, server, managers));

    fixtures::IceTestClient client(2);
    const std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    Json::Value req = request("reqVideoTalk", "s-cloud");
    req["data"][0]["cuSdp"] = offer;
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), req)));
    ASSERT_TRUE(server.waitMessages(0, "reqVideoTalk", 1, 10s));
    Json::Value answer = server.messages(0, "reqVideoTalk").at(0);
    EXPECT_EQ(0, answer["resultCode"].asInt());
    EXPECT_EQ("pc-1", answer["to"].asString());
    ASSERT_GT(client.setRemoteSdp(answer["data"][0]["asuSdp"].asString()), 0);
    ASSERT_TRUE(client.waitReady(10s));
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));

    const std::string md5 = dir_.file("cloud.md5");
    fixtures::FfmpegRtpSink video(dir_.path(), "video", kH264Media,
                                  {"-frames:v", "20", "-f", "framemd5", md5});
    const std::uint16_t port = video.start();
    ASSERT_NE(0, port);
    std::atomic<bool> forwarding{true};
    std::thread forward([&] {
        fixtures::LoopbackSender out(port);
        std::size_t sent = 0;
        while (forwarding) {
            auto packets = client.received(PEER_DATA_VIDEO);
            for (; sent < packets.size(); ++sent) out.send(packets[sent].data(), packets[sent].size());
            std::this_thread::sleep_for(2ms);
        }
    });
    bool decoded = testutil::waitFor([&] { return fixtures::framemd5Frames(md5) >= 20; }, 20s);
    forwarding = false;
    forward.join();
    video.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << fixtures::framemd5Frames(md5) << " frames";

    ASSERT_TRUE(client.waitReceived(PEER_DATA_AUDIO, 60, 10s));
    std::string alaw;
    for (auto& p : client.received(PEER_DATA_AUDIO))
        if (p.size() > 12) alaw += p.substr(12);
    EXPECT_NEAR(1000, toneHz(alaw), 30);

    ToneSender tone(440);
    expectDeviceHears440([&](const std::string& p) { client.send(PEER_DATA_AUDIO, p); });

    Json::Value stop = request("stopVideoTalk", "s-cloud");
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), stop)));
    ASSERT_TRUE(sim_.waitLine("BYE", 5s));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
    EXPECT_EQ(0, holepunch::sessionCount());
    EXPECT_EQ(1u, server.messages(0, "reqVideoTalk").size());
    cloud.stop();
}

// Result codes the cloud got for one session, over every connection so far.
std::vector<int> cloudCodes(fixtures::CloudServer& server, const std::string& sessionId) {
    std::vector<int> out;
    for (std::size_t c = 0; c < server.connections(); ++c)
        for (const Json::Value& v : server.messages(c, "reqVideoTalk"))
            if (v["data"][0]["sessionId"].asString() == sessionId) out.push_back(v["resultCode"].asInt());
    return out;
}

// Internet clients that go away, in three bursts: one vanishes right after its offer, one asks while the
// device keeps the gateway out, one vanishes and the cloud connection is reset under its talk. Every talk
// ends by itself (1004 last where the cloud was there to hear it), the device's session takes the next one,
// and after each burst the process has the threads and descriptors it had after the first.
TEST_F(Talk, HostileInternetTalksLeaveTheSameThreadsAndDescriptorsBurstAfterBurst) {
    iceOnLoopback(2s);
    fixtures::CloudServer server;
    zvmg::CloudSignal::Timings t;
    t.keepAlivePeriod = 200ms;
    zvmg::CloudSignal cloud(t);
    zvmg::CloudSignal::Managers managers;
    managers.videoTalk = talks_.get();
    ASSERT_TRUE(fixtures::loginToLoopbackCloud(cloud, server, managers));

    // Asks on the newest connection with a client that is gone once the answer is due.
    auto ask = [&](const std::string& id) {
        fixtures::IceTestClient client(2);
        const std::string offer = client.localSdp();
        ASSERT_FALSE(offer.empty());
        Json::Value req = request("reqVideoTalk", id);
        req["data"][0]["cuSdp"] = offer;
        ASSERT_TRUE(
            server.send(server.connections() - 1, Json::writeString(Json::StreamWriterBuilder(), req)));
        client.vanish();
        ASSERT_TRUE(testutil::waitFor([&] { return !cloudCodes(server, id).empty(); }, 10s)) << id;
    };
    // A 1004 due while the connection was down is not waited for.
    auto ended = [&](const std::string& id, bool connected = true) {
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                const std::vector<int> c = cloudCodes(server, id);
                return (!connected || (!c.empty() && c.back() == zvmg::MEDIA_RESULT_ENDED)) && idle() &&
                       holepunch::sessionCount() == 0;
            },
            20s))
            << id << " did not end";
        EXPECT_EQ(zvmg::MEDIA_RESULT_OK, cloudCodes(server, id).front()) << id;
    };

    std::vector<std::pair<int, int>> after;
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        const std::string b = std::to_string(burst);
        ASSERT_NO_FATAL_FAILURE(ask("gone-" + b));
        ASSERT_NO_FATAL_FAILURE(ended("gone-" + b));

        ASSERT_TRUE(sim_.command("register ignore"));
        ASSERT_NO_FATAL_FAILURE(ask("kept-out-" + b));
        ASSERT_NO_FATAL_FAILURE(ended("kept-out-" + b));
        EXPECT_EQ((std::vector<int>{zvmg::MEDIA_RESULT_OK, zvmg::MEDIA_RESULT_OPEN_FAILED,
                                    zvmg::MEDIA_RESULT_ENDED}),
                  cloudCodes(server, "kept-out-" + b));
        ASSERT_TRUE(sim_.command("register answer"));

        const std::size_t conn = server.connections() - 1;
        ASSERT_NO_FATAL_FAILURE(ask("reset-" + b));
        server.tcp().closeConnection(conn, /*reset=*/true);
        ASSERT_TRUE(server.waitConnections(conn + 2, 10s));
        ASSERT_NO_FATAL_FAILURE(ended("reset-" + b, /*connected=*/false));

        // A thread or descriptor that comes and goes (a look-up, GLib's pool workers) is no growth.
        if (burst == 0) {
            std::this_thread::sleep_for(500ms);
            testutil::waitFor([&] { return testutil::threadsNamed("pool") == 0; }, 30s);
            after.push_back(testutil::processFigures());
        } else {
            testutil::waitFor([&] { return testutil::processFigures() == after[0]; }, 30s);
            after.push_back(testutil::processFigures());
            EXPECT_EQ(after.back(), after[0]);
        }
    }
    cloud.stop();
}

std::vector<int> codes(Port& replies, const std::string& sessionId) {
    std::vector<int> out;
    for (auto& v : replies.messages(sessionId)) out.push_back(v["resultCode"].asInt());
    return out;
}

// A talk runs: a second request for the device is answered 1002, one for a device nobody configured
// 1012 (both texts exact, "from" and "to" exchanged, no worker entry for the unknown id); the first talk
// carries on.
TEST_F(Talk, SecondRequestIs1002AndUnknownDeviceIs1012) {
    Port audio;
    requestTalk("s-1", 9, audio.port());
    ASSERT_TRUE(replies_.waitMessage("s-1", "resp", 0).isObject());
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));

    requestTalk("s-2", 9, 9);
    ASSERT_TRUE(replies_.waitMessage("s-2", "resp", zvmg::MEDIA_RESULT_BUSY).isObject());
    requestTalk("s-3", 9, 9, "door-9");
    ASSERT_TRUE(replies_.waitMessage("s-3", "resp", zvmg::MEDIA_RESULT_UNKNOWN_DEVICE).isObject());
    const std::string busy =
        "{\"msgId\":\"m-s-2-reqVideoTalk\",\"msgType\":\"resp\",\"cmd\":\"reqVideoTalk\",\"from\":\"gw-1\","
        "\"to\":\"pc-1\",\"resultCode\":1002,\"data\":[{\"videoDeviceId\":\"door-1\",\"audioDeviceId\":"
        "\"door-1\",\"sessionId\":\"s-2\",\"nodeType\":\"MG\"}]}\n";
    const std::string unknown =
        "{\"msgId\":\"m-s-3-reqVideoTalk\",\"msgType\":\"resp\",\"cmd\":\"reqVideoTalk\",\"from\":\"gw-1\","
        "\"to\":\"pc-1\",\"resultCode\":1012,\"data\":[{\"videoDeviceId\":\"door-9\",\"audioDeviceId\":"
        "\"door-9\",\"sessionId\":\"s-3\",\"nodeType\":\"MG\"}]}\n";
    auto texts = replies_.got();
    EXPECT_NE(std::find(texts.begin(), texts.end(), busy), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), unknown), texts.end());
    int registered = 0;
    for (int w = 0; w < zvmg::MsgWorkerPool::kWorkers; ++w) registered += talks_->workers().deviceIdCount(w);
    EXPECT_EQ(1, registered);
    EXPECT_FALSE(talks_->findVideoTalk("door-9"));

    EXPECT_EQ("s-1", session()->currentSessionId());
    EXPECT_TRUE(audio.waitCount(audio.count() + 20, 5s));
}

// The device is busy: the client gets its answer 0, then 1002, the talk stops on its own and the
// session takes the next talk.
TEST_F(Talk, BusyDeviceIsAnswered1002AndTheSessionIsIdleAgain) {
    ASSERT_TRUE(sim_.command("answer busy"));
    requestTalk("s-b", 9, 9);
    ASSERT_TRUE(replies_.waitMessage("s-b", "resp", zvmg::MEDIA_RESULT_BUSY).isObject());
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
    EXPECT_EQ((std::vector<int>{zvmg::MEDIA_RESULT_OK, zvmg::MEDIA_RESULT_BUSY}), codes(replies_, "s-b"));

    ASSERT_TRUE(sim_.command("answer accept"));
    Port audio;
    requestTalk("s-c", 9, audio.port());
    ASSERT_TRUE(replies_.waitMessage("s-c", "resp", 0).isObject());
    EXPECT_TRUE(audio.waitCount(20, 5s));
}

// The device does not let the gateway in: 1011, then 1004 with the talk's own stop; the session is
// idle and the next talk works.
TEST_F(Talk, DeviceThatRefusesTheTalkIsAnswered1011Then1004) {
    ASSERT_TRUE(sim_.command("register ignore"));
    requestTalk("s-r", 9, 9);
    ASSERT_TRUE(replies_.waitMessage("s-r", "resp", zvmg::MEDIA_RESULT_ENDED).isObject());
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
    EXPECT_EQ(
        (std::vector<int>{zvmg::MEDIA_RESULT_OK, zvmg::MEDIA_RESULT_OPEN_FAILED, zvmg::MEDIA_RESULT_ENDED}),
        codes(replies_, "s-r"));
    EXPECT_FALSE(session()->findRequest("s-r"));

    ASSERT_TRUE(sim_.command("register answer"));
    Port audio;
    requestTalk("s-n", 9, audio.port());
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));
    EXPECT_TRUE(audio.waitCount(20, 5s));
}

class SilentTalk : public VideoTalkTest {
  protected:
    std::chrono::milliseconds silenceTimeout() const override { return 1000ms; }
};

// The device goes silent in a running call: 1004 once, the talk stops; a second talk of the same
// session is watched too.
TEST_F(SilentTalk, SilentDeviceEndsEveryTalkOnce) {
    testutil::LogCapture log;
    for (const std::string id : {"s-1", "s-2"}) {
        Port audio;
        const std::size_t seen = sim_.lineCount();
        requestTalk(id, 9, audio.port());
        ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s, nullptr, seen)) << id;
        ASSERT_TRUE(audio.waitCount(10, 5s)) << id;
        ASSERT_TRUE(sim_.command("mute"));
        ASSERT_TRUE(replies_.waitMessage(id, "resp", zvmg::MEDIA_RESULT_ENDED, 5s).isObject()) << id;
        ASSERT_TRUE(testutil::waitFor([&] { return idle(); })) << id;
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ((std::vector<int>{zvmg::MEDIA_RESULT_OK, zvmg::MEDIA_RESULT_ENDED}), codes(replies_, id));
    }
    EXPECT_TRUE(log.contains("streamBeatCheck,streamBeatCheck,streamBeatCheck,streamBeatCheck"));
}

// A computer talk device ("pc-1", "WIN_SDK" behind a stand-in RelayTalk) is logged in at the device by
// its own client talk, which never carries media. The device calls it: the computer gets the gateway's
// "req" with its SDP; accepting makes media flow both ways, and the call and the computer's talk outlast
// the silence rule several times over (neither had a reason to end). A later call that the computer
// refuses reaches the device as a refusal, and the device's session takes a client's talk again.
TEST_F(SilentTalk, DeviceCallsAComputerThatAcceptsThenRefuses) {
    install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
    setRelayServer(7000);
    zvmg::JsonObject pc = talkConfig("pc-1", "WIN_SDK", "127.0.0.1");
    mgr().addTalkDevice(&pc);
    requestTalk("s-pc", 9, 9, "pc-1");
    ASSERT_TRUE(replies_.waitMessage("s-pc", "resp", 0).isObject());
    ASSERT_TRUE(sim_.waitLine("REGISTER pc-1_proxy", 5s));

    Port audio;
    std::size_t seen = replies_.count();
    ASSERT_TRUE(sim_.command("call"));
    Json::Value call = waitCall(seen);
    ASSERT_TRUE(call.isObject()) << "no request of the gateway";
    EXPECT_EQ("door-1", call["from"].asString());
    EXPECT_EQ("pc-1_proxy", call["to"].asString());
    EXPECT_EQ("door-1", call["data"][0]["audioDeviceId"].asString());
    const std::string sdp = call["data"][0]["asuSdp"].asString();
    const int gatewayAudio = localSdpPort(sdp, "audio");
    ASSERT_GT(gatewayAudio, 0) << sdp;
    const std::string sessionId = call["data"][0]["sessionId"].asString();

    answerCall(call, 0, 9, audio.port());
    ASSERT_TRUE(sim_.waitLine("ACCEPTED", 5s));
    ASSERT_TRUE(testutil::waitFor([&] { return audio.alawPayloads().size() >= 4000; }, 10s));
    EXPECT_NEAR(1000, toneHz(audio.alawPayloads()), 30);

    // Three times the silence limit: both talks go on and the device's media still arrives.
    const std::size_t lines = sim_.lineCount();
    std::this_thread::sleep_for(3000ms);
    const std::size_t before = audio.count();
    EXPECT_TRUE(audio.waitCount(before + 20, 2s));
    EXPECT_TRUE(session("pc-1")->isTalking());
    EXPECT_EQ("s-pc", session("pc-1")->currentSessionId());
    EXPECT_EQ(sessionId, session()->currentSessionId());
    EXPECT_EQ(std::vector<int>{zvmg::MEDIA_RESULT_OK}, codes(replies_, "s-pc"));
    for (std::size_t i = lines; i < sim_.lines().size(); ++i)
        EXPECT_TRUE(sim_.lines()[i].rfind("BYE", 0) != 0 && sim_.lines()[i] != "UNREGISTER")
            << sim_.lines()[i];

    ToneSender tone(440);
    expectDeviceHears440([&](const std::string& p) { audio.sendTo(p, gatewayAudio); });
    stopTalk(sessionId);
    ASSERT_TRUE(sim_.waitLine("BYE", 5s, nullptr, lines));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));

    // The next call is refused by the computer.
    seen = replies_.count();
    const std::size_t refusedFrom = sim_.lineCount();
    ASSERT_TRUE(sim_.command("call"));
    Json::Value second = waitCall(seen);
    ASSERT_TRUE(second.isObject());
    answerCall(second, 1, 9, 9);
    ASSERT_TRUE(sim_.waitLine("REFUSED", 5s, nullptr, refusedFrom));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));

    Port again;
    requestTalk("s-again", 9, again.port());
    ASSERT_TRUE(replies_.waitMessage("s-again", "resp", 0).isObject());
    EXPECT_TRUE(again.waitCount(20, 5s));
}

// A talk whose call the device never answers has had no media: the silence rule leaves it alone.
TEST_F(SilentTalk, TalkWithoutMediaYetIsNotEndedBySilence) {
    ASSERT_TRUE(sim_.command("answer none"));
    requestTalk("s-wait", 9, 9);
    ASSERT_TRUE(sim_.waitLine("CALL door-1_proxy door-1", 5s));
    std::this_thread::sleep_for(3000ms);
    EXPECT_TRUE(session()->isTalking());
    EXPECT_EQ(std::vector<int>{zvmg::MEDIA_RESULT_OK}, codes(replies_, "s-wait"));
    stopTalk("s-wait");
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
}

// The device refuses the call or hangs up: the client gets 1004 within a second (not after the 15 s
// silence rule), the talk ends at the device and the device takes the next request.
TEST_F(Talk, DeviceRefusalOrHangUpEndsTheTalkAtOnce) {
    struct Case {
        const char* answer;  // the simulator's answer to the call
        const char* then;    // what the simulator does once the call is up ("" nothing)
    };
    for (const Case c : {Case{"refuse", ""}, Case{"accept", "bye"}}) {
        SCOPED_TRACE(c.answer);
        const std::string id = std::string("s-") + c.answer;
        ASSERT_TRUE(sim_.command(std::string("answer ") + c.answer));
        const std::size_t seen = sim_.lineCount();
        requestTalk(id, 9, 9);
        ASSERT_TRUE(sim_.waitLine("CALL door-1_proxy door-1", 5s, nullptr, seen));
        if (*c.then) {
            ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s, nullptr, seen));
            ASSERT_TRUE(sim_.command(c.then));
        }
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(replies_.waitMessage(id, "resp", zvmg::MEDIA_RESULT_ENDED, 1s).isObject());
        EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
        EXPECT_EQ((std::vector<int>{zvmg::MEDIA_RESULT_OK, zvmg::MEDIA_RESULT_ENDED}), codes(replies_, id));
        ASSERT_TRUE(testutil::waitFor([&] { return idle(); }, 2s));
        ASSERT_TRUE(sim_.waitLine("UNREGISTER", 2s, nullptr, seen));
    }
    ASSERT_TRUE(sim_.command("answer accept"));
    Port audio;
    requestTalk("s-next", 9, audio.port());
    ASSERT_TRUE(replies_.waitMessage("s-next", "resp", 0).isObject());
    EXPECT_TRUE(audio.waitCount(20, 5s));
    EXPECT_EQ(std::vector<int>{zvmg::MEDIA_RESULT_OK}, codes(replies_, "s-next"));
}

// "deleteDevice" racing a client's request, many times at varied moments: whatever the order, the
// device ends logged out with no call running at the simulator, the session is gone, the client's last
// answer is an end (or 1012 for a request that came after the delete) and nothing logs it in later.
TEST_F(Talk, DeleteRacingARequestLeavesNoCallBehind) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "s-race-" + std::to_string(round);
        if (round > 0) {
            zvmg::JsonObject cfg = talkConfig(kDevice, "ZVOR_LINUX_SDK", deviceIp());
            mgr().addTalkDevice(&cfg);
        }
        const std::size_t seen = sim_.lineCount();
        requestTalk(id, 9, 9);
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3 % 40));
        zvmg::JsonObject del;
        del.setBodyString("deviceTalkId", kDevice);
        mgr().deleteTalkDevice(&del);
        EXPECT_FALSE(mgr().findDevice(kDevice));

        // The client's last answer is not 0 (an end, a failure or an unknown device).
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                auto answers = codes(replies_, id);
                return !answers.empty() && answers.back() != zvmg::MEDIA_RESULT_OK;
            },
            5s))
            << ::testing::PrintToString(codes(replies_, id));
        std::this_thread::sleep_for(300ms);
        auto state = [&] {
            bool registered = false, talking = false;
            auto all = sim_.lines();
            for (std::size_t i = seen; i < all.size(); ++i) {
                const std::string& l = all[i];
                if (l.rfind("REGISTER ", 0) == 0) registered = true;
                if (l == "UNREGISTER") registered = talking = false;
                if (l == "MEDIA START") talking = true;
                if (l == "BYE" || l == "CANCEL") talking = false;
            }
            return std::pair{registered, talking};
        };
        EXPECT_EQ((std::pair{false, false}), state()) << ::testing::PrintToString(sim_.lines());
        EXPECT_FALSE(talks_->findVideoTalk(kDevice));
        EXPECT_FALSE(sink().findVideoTalk(kDevice));
    }
}

// The delete that comes after a request found its device but before the session registered with the
// device stream (held there by the test seam): the session ends, and neither the manager nor the device
// stream keeps it, nor the engine the request made after the delete.
TEST_F(Talk, DeleteBeforeTheSessionRegistersLeavesNoRegistrationBehind) {
    std::shared_ptr<zvmg::VideoTalk> held;
    zvmg::VideoTalkManager::Options o;
    zvmg::VideoTalkManager* self = nullptr;
    o.beforeTalkRequest = [&](const std::string& id) {
        held = self->findVideoTalk(id);
        zvmg::JsonObject del;
        del.setBodyString("deviceTalkId", id);
        mgr().deleteTalkDevice(&del);
    };
    zvmg::VideoTalkManager mine(o);
    self = &mine;
    zvmg::VideoTalkLink::set({.deleteVideoTalk = [&](const std::string& id) { mine.deleteVideoTalk(id); }});

    auto req = std::make_unique<zvmg::JsonObject>();
    req->setHeadString("cmd", "reqVideoTalk");
    req->setHeadString("msgType", "req");
    req->setHeadString("reqType", "localType");
    req->setHeadString("sourceIp", "127.0.0.1");
    req->setHeadInt("sourcePort", client_.port());
    req->setBodyString("audioDeviceId", kDevice);
    req->setBodyString("videoDeviceId", kDevice);
    req->setBodyString("sessionId", "s-window");
    req->setBodyString("cuSdp", "m=video 127.0.0.1 9\nm=audio 127.0.0.1 9");
    mine.dealRecMsg(std::move(req));

    ASSERT_NE(nullptr, held);
    EXPECT_FALSE(mgr().findDevice(kDevice));
    EXPECT_FALSE(mine.findVideoTalk(kDevice));
    EXPECT_FALSE(sink().findVideoTalk(kDevice));
    EXPECT_TRUE(held->localPeerEnginesEmpty());
    EXPECT_FALSE(held->isTalking());
    zvmg::VideoTalkLink::set({});
}

}  // namespace
