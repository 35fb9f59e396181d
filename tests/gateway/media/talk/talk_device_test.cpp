// Talk devices on their own: plug-in loading by kind, the shared RelayTalk object, the talk operations
// and their result codes, the events that become messages for the video-talk manager, and the sink.

#include <gtest/gtest.h>

#include <string>

#include "media/talk/talk_device_kinds.h"
#include "platform/log.h"
#include "talk_fixture.h"

namespace {

using talktest::StandIn;
using zvmg::JsonObject;
using zvmg::TalkDevice;

// Exposes which plug-in objects a device holds.
template <class Kind>
class Probe : public Kind {
  public:
    using TalkDevice::intercom;
    using TalkDevice::peer;
};

std::shared_ptr<TalkDevice> device(const std::string& id, const std::string& plugin,
                                   std::shared_ptr<TalkDevice> d = nullptr) {
    if (!d) d = zvmg::makeTalkDevice(plugin);
    zvmg::DeviceTablePo row;
    row.setDevId(id);
    row.setDevType("VOIP");
    row.setDevIp("10.0.0.7");
    row.setPluginName(plugin);
    d->setTalkId(id);
    d->setTableRow(row);
    return d;
}

class TalkDeviceTest : public talktest::TalkTest {
  protected:
    // Path of the installed RelayTalk file, which StandIn opens to reach the exports of the
    // plug-in the device has loaded.
    std::string relayPath() { return dir_.file("RelayTalk/libRelayTalk.so"); }
};

// Result codes of init by what sits at the plug-in's path: -1 for no file or a folder, -2 for a
// library without the export, -3 for a factory that returns null, and 0 for a working plug-in.
TEST_F(TalkDeviceTest, LoadingResultsByFileAndKind) {
    struct Case {
        std::string plugin;
        std::string built;  // empty: no file; "dir": a folder in its place
        int expected;
    };
    const Case cases[] = {
        {"ZVOR_LINUX_SDK", "", -1},
        {"ZVOR_LINUX_SDK", "dir", -1},
        {"ZVOR_LINUX_SDK", ZV_PLUGIN_NO_EXPORT, -2},
        {"ZVOR_LINUX_SDK", ZV_PLUGIN_NULL_FACTORY, -3},
        {"ZVOR_LINUX_SDK", ZV_PLUGIN_INTERCOM, 0},
        {"PEER_TECH_SDK", "", -1},
        {"PEER_TECH_SDK", ZV_PLUGIN_NO_EXPORT, -2},
        {"PEER_TECH_SDK", ZV_PLUGIN_NULL_FACTORY, -3},
        {"PEER_TECH_SDK", ZV_PLUGIN_STAND_IN, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin + " " + c.built);
        // Each case has a program directory of its own.
        const std::string sub = "case" + std::to_string(n++);
        // PEER_TECH_SDK devices load from the RelayTalk subfolder, the other kind from
        // libIntercomTalk.so at the program directory's root.
        const std::string file =
            c.plugin == "PEER_TECH_SDK" ? "RelayTalk/libRelayTalk.so" : "libIntercomTalk.so";
        std::filesystem::create_directories(dir_.file(sub));
        if (c.built == "dir")
            std::filesystem::create_directories(dir_.file(sub + "/" + file));
        else if (!c.built.empty())
            install(c.built, sub + "/" + file);
        // Loading follows the program directory, so each case sees only the file it built, not one
        // left by an earlier case.
        platform::setProgramDir(dir_.file(sub));

        testutil::LogCapture log;
        auto d = device("door", c.plugin);
        EXPECT_EQ(c.expected, d->init());
        EXPECT_TRUE(log.contains("Load Dll Library, Path = " + dir_.file(sub + "/" + file)));
        // The log line checked above shows that init tried this case's path even when it failed.
        if (c.expected != 0) {
            // Without its plug-in object a device cannot talk.
            EXPECT_EQ(-1, d->reqTalk("door"));
            EXPECT_EQ(-1, d->setTalkCallBack(&sink()));
        }
    }
    expectEnvironmentUnchanged();
}

// init runs once per device (initCount 2), yet both devices hold the same plug-in object, and b's
// init does not end a's session.
TEST_F(TalkDeviceTest, PeerTechDevicesShareOneObjectAndASecondInitLeavesTheFirstSessionAlone) {
    install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
    setRelayServer(7000);
    auto a = device("a", "PEER_TECH_SDK", std::make_shared<Probe<zvmg::PeerTechTalkDevice>>());
    ASSERT_EQ(0, a->init());
    StandIn relay(relayPath());
    ASSERT_TRUE(relay.loaded());
    ASSERT_EQ(0, a->reqTalk("a"));
    EXPECT_TRUE(relay.hasSession("a_proxy"));

    auto b = device("b", "PEER_TECH_SDK", std::make_shared<Probe<zvmg::PeerTechTalkDevice>>());
    ASSERT_EQ(0, b->init());
    EXPECT_EQ(2, relay.initCount());
    // Probe lifts the protected peer member into view; equal pointers mean one shared object.
    EXPECT_EQ(static_cast<Probe<zvmg::PeerTechTalkDevice>&>(*a).peer(),
              static_cast<Probe<zvmg::PeerTechTalkDevice>&>(*b).peer());
    EXPECT_TRUE(relay.hasSession("a_proxy"));
    EXPECT_EQ("a_proxy", a->getRenderId());

    // A second request while still logged in: the plug-in's 1 counts as success.
    EXPECT_EQ(0, a->reqTalk("a"));
    // stopTalk logs the device out and clears its render id, which read "a_proxy" while it was
    // logged in.
    EXPECT_EQ(0, a->stopTalk());
    EXPECT_FALSE(relay.hasSession("a_proxy"));
    EXPECT_EQ("", a->getRenderId());
    expectEnvironmentUnchanged();
}

TEST_F(TalkDeviceTest, TalkOperationsAddressThePlugInAndReturnTheirCodes) {
    install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
    auto d = device("p1", "PEER_TECH_SDK");
    ASSERT_EQ(0, d->init());
    StandIn relay(relayPath());
    const char rtp[20] = {char(0x80), 8};

    // No talk yet: nothing is stopped, nothing sent, nobody logged out.
    EXPECT_EQ(-4, d->stopTalk());
    EXPECT_EQ(-4, d->sendAudioData(rtp, sizeof rtp, "PEER_TECH_SDK"));
    EXPECT_EQ(-1, d->sendAudioData(rtp, 0, "PEER_TECH_SDK"));
    EXPECT_EQ(-1, d->sendVideoData(nullptr, 5, "PEER_TECH_SDK"));
    EXPECT_EQ(-1, d->reqTalk(nullptr));

    // No relay server known: login fails with -3 (no parameters), then -4 (port 0); no call placed.
    EXPECT_EQ(-1, d->reqTalk("p1"));
    setRelayServer(0);
    EXPECT_EQ(-4, d->login());
    EXPECT_EQ(-1, d->reqTalk("p1"));
    // The render id is set even though login failed, and no call reached the plug-in.
    EXPECT_EQ("p1_proxy", d->getRenderId());
    EXPECT_EQ("", relay.calls());

    setRelayServer(7000);
    ASSERT_EQ(0, d->reqTalk("p1"));
    // The plug-in name argument picks the target: only the PEER_TECH_SDK sends show up in the call
    // log, while the WIN_SDK and ZVOR_LINUX_SDK sends still return 0 without a call.
    EXPECT_EQ(0, d->sendAudioData(rtp, sizeof rtp, "PEER_TECH_SDK"));
    EXPECT_EQ(0, d->sendAudioData(rtp, sizeof rtp, "WIN_SDK"));
    EXPECT_EQ(0, d->sendVideoData(rtp, 7, "PEER_TECH_SDK"));
    EXPECT_EQ(0, d->sendVideoData(rtp, 7, "ZVOR_LINUX_SDK"));
    EXPECT_EQ(0, d->refuseTalk("p1_proxy", "p1", "ZVOR_LINUX_SDK"));  // no intercom object: nothing called
    EXPECT_EQ(-1, d->acceptTalk(nullptr, "p1", "PEER_TECH_SDK"));
    EXPECT_EQ(0, d->acceptTalk("p1_proxy", "p1", "PEER_TECH_SDK"));
    EXPECT_EQ(0, d->stopTalk());
    // Exactly one sendAudio and one sendVideo appear, which confirms that the sends under other
    // plug-in names went nowhere.
    EXPECT_EQ(
        "reqTalk p1_proxy p1\n"
        "sendAudio p1_proxy 20\n"
        "sendVideo p1_proxy 7\n"
        "acceptTalk p1_proxy\n"
        "stopTalk p1_proxy\n",
        relay.calls());
    EXPECT_FALSE(relay.hasSession("p1_proxy"));
}

// A WIN_SDK device logs in to the relay under its plain id "w1", not "w1_proxy".
TEST_F(TalkDeviceTest, ComputerDevicesAddressEachPlugInWithItsOwnRenderId) {
    install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
    setRelayServer(7000);
    auto d = device("w1", "WIN_SDK");
    EXPECT_EQ(0, d->init());  // IntercomTalk is missing: logged, not fatal
    StandIn relay(relayPath());
    ASSERT_EQ(0, d->reqTalk("w1"));
    EXPECT_TRUE(relay.hasSession("w1"));
    EXPECT_EQ("w1", d->getRenderId());
    const char rtp[20] = {char(0x80), 8};
    EXPECT_EQ(0, d->sendAudioData(rtp, sizeof rtp, "PEER_TECH_SDK"));
    EXPECT_EQ(0, d->stopTalk());
    EXPECT_FALSE(relay.hasSession("w1"));
    EXPECT_EQ("reqTalk w1 w1\nsendAudio w1 20\nstopTalk w1\n", relay.calls());
}

// Only the device's own ids raise messages: "d_proxy" for PEER_TECH_SDK and ZVOR_LINUX_SDK, and
// both "d" and "d_proxy" for WIN_SDK. Matching is case-sensitive ("Calling" and "Offline" post
// nothing). "calling" maps to reqVideoTalk, "busying" to videoTalkDevBusy, and "cancel", "refuse"
// and "bye" to videoTalkDevEnd. "accept" posts nothing.
TEST_F(TalkDeviceTest, EventsOfTheDevicesOwnSessionsBecomeMessages) {
    struct Case {
        std::string plugin;
        std::string localId;
        std::string msg;
        std::string posted;  // cmd of the posted message, "" none
    };
    const Case cases[] = {
        {"PEER_TECH_SDK", "d_proxy", "calling", "reqVideoTalk"},
        {"PEER_TECH_SDK", "d", "calling", ""},
        {"ZVOR_LINUX_SDK", "d_proxy", "busying", "videoTalkDevBusy"},
        {"WIN_SDK", "d", "calling", "reqVideoTalk"},
        {"WIN_SDK", "d_proxy", "calling", "reqVideoTalk"},
        {"WIN_SDK", "x", "calling", ""},
        {"PEER_TECH_SDK", "d_proxy", "cancel", "videoTalkDevEnd"},
        {"ZVOR_LINUX_SDK", "d_proxy", "refuse", "videoTalkDevEnd"},
        {"WIN_SDK", "d", "bye", "videoTalkDevEnd"},
        {"ZVOR_LINUX_SDK", "x_proxy", "bye", ""},
        {"ZVOR_LINUX_SDK", "d_proxy", "accept", ""},
        {"PEER_TECH_SDK", "d_proxy", "Offline", ""},
        {"PEER_TECH_SDK", "d_proxy", "Calling", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin + " " + c.localId + " " + c.msg);
        // A fresh device per case, so takePosted holds only this case's message.
        auto d = device("d", c.plugin);
        d->recDeviceStatus(c.localId.c_str(), "door-9", 0, c.msg.c_str());
        auto posted = takePosted();
        if (c.posted.empty()) {
            EXPECT_TRUE(posted.empty());
            continue;
        }
        ASSERT_EQ(1u, posted.size());
        EXPECT_EQ(c.posted, posted[0]->getHeadString("cmd"));
        EXPECT_EQ("door-9", posted[0]->getBodyString("audioDeviceId"));
        EXPECT_EQ("door-9", posted[0]->getBodyString("videoDeviceId"));
        // End messages carry the local id the event came with as their renderId.
        if (c.posted == "videoTalkDevEnd") {
            EXPECT_EQ(c.localId, posted[0]->getBodyString("renderId"));
        }
    }

    // A full request: "from" is the calling device id, "to" is the render id, and deviceIp comes
    // from the table row. msgId and sessionId are 36 characters each and differ.
    auto d = device("d", "PEER_TECH_SDK");
    d->recDeviceStatus("d_proxy", "door-9", 0, "calling");
    auto posted = takePosted();
    ASSERT_EQ(1u, posted.size());
    const JsonObject& req = *posted[0];
    EXPECT_EQ("req", req.getHeadString("msgType"));
    EXPECT_EQ("door-9", req.getHeadString("from"));
    EXPECT_EQ("d_proxy", req.getHeadString("to"));
    EXPECT_EQ("deviceType", req.getHeadString("reqType"));
    EXPECT_EQ("10.0.0.7", req.getBodyString("deviceIp"));
    EXPECT_EQ(36u, req.getHeadString("msgId").size());
    EXPECT_EQ(36u, req.getBodyString("sessionId").size());
    EXPECT_NE(req.getHeadString("msgId"), req.getBodyString("sessionId"));

    // Notices are forwarded as the message text, "@", and the device's address.
    d->recNotifyMsg("d_proxy", "door-9", 0, "doorOpened");
    EXPECT_EQ(std::vector<std::string>{"doorOpened@10.0.0.7"}, forwarded());
}

// The sink keeps the first device registered under a render id; a second registration under the
// same id is ignored.
TEST_F(TalkDeviceTest, SinkRoutesByRenderIdAndTalkId) {
    auto d = device("s1", "PEER_TECH_SDK");
    sink().addTalkDevice("s1_proxy", d);
    sink().addTalkDevice("s1_proxy", device("other", "PEER_TECH_SDK"));  // the first stays
    EXPECT_EQ(d, sink().findTalkDevice("s1_proxy"));
    testutil::LogCapture log;

    // A plug-in's own login report has no device id: logged with the render id, handled.
    EXPECT_EQ(0, sink().OnMsgCallback("s1_proxy", nullptr, 0, "Login", nullptr));
    EXPECT_TRUE(log.contains("Rec Talk Msg. LocalId = s1_proxy, DeviceId = (null), Msg = Login"));
    EXPECT_TRUE(log.contains("Talk Device Login Sucess. TalkId = s1_proxy"));
    // A Logout report (code 1) with no device id is handled the same way and returns 0.
    EXPECT_EQ(0, sink().OnMsgCallback("s1_proxy", nullptr, 1, "Logout", nullptr));
    EXPECT_TRUE(log.contains("Talk Device Logout. TalkId = s1_proxy"));
    // A null device id, a null local id or a null message gives -1. An unknown render id gives 0
    // but posts nothing, as the count of 0 below shows.
    EXPECT_EQ(-1, sink().OnMsgCallback("s1_proxy", nullptr, 0, "calling", nullptr));
    EXPECT_EQ(-1, sink().OnMsgCallback(nullptr, "x", 0, "calling", nullptr));
    EXPECT_EQ(-1, sink().OnMsgCallback("s1_proxy", "x", 0, nullptr, nullptr));
    EXPECT_EQ(0, sink().OnMsgCallback("nobody_proxy", "x", 0, "calling", nullptr));
    EXPECT_EQ(0u, postedCount());
    EXPECT_EQ(0, sink().OnMsgCallback("s1_proxy", "door", 0, "calling", nullptr));
    EXPECT_EQ(1u, postedCount());
    // A notice needs a device id; with one it is forwarded using the registered device's address.
    EXPECT_EQ(-1, sink().OnNotifyCallback("s1_proxy", nullptr, 0, "x"));
    EXPECT_EQ(0, sink().OnNotifyCallback("s1_proxy", "door", 0, "ring"));
    EXPECT_EQ(std::vector<std::string>{"ring@10.0.0.7"}, forwarded());

    // Media goes to the session of the device it comes from; a later session replaces the first.
    auto first = std::make_shared<talktest::MediaRecorder>();
    auto second = std::make_shared<talktest::MediaRecorder>();
    // Data with a null talk id is refused. Data for a talk id with no session yet returns 0 and is
    // dropped.
    EXPECT_EQ(-1, sink().OnDataCallback("s1_proxy", "x", 1, nullptr, TALK_DATA_RTP_AUDIO));
    EXPECT_EQ(0, sink().OnDataCallback("s1_proxy", "x", 1, "s1", TALK_DATA_RTP_AUDIO));
    sink().addVideoTalk("s1", first);
    sink().addVideoTalk("s1", second);
    EXPECT_EQ(0, sink().OnDataCallback("s1_proxy", "abc", 3, "s1", TALK_DATA_RTP_VIDEO));
    // An empty unit (null data, length 0) is still delivered and counted as audio by the current
    // session.
    EXPECT_EQ(0, sink().OnDataCallback("s1_proxy", nullptr, 0, "s1", TALK_DATA_RTP_AUDIO));
    EXPECT_EQ(0, first->count(TALK_DATA_RTP_VIDEO));
    EXPECT_EQ(1, second->count(TALK_DATA_RTP_VIDEO));
    EXPECT_EQ(1, second->count(TALK_DATA_RTP_AUDIO));
    sink().removeVideoTalk("s1");
    EXPECT_EQ(nullptr, sink().findVideoTalk("s1"));

    // Removal of a registration only for the device named.
    sink().removeTalkDevice("s1_proxy", device("other", "PEER_TECH_SDK").get());
    EXPECT_EQ(d, sink().findTalkDevice("s1_proxy"));
    sink().removeTalkDevice("s1_proxy");
    EXPECT_EQ(nullptr, sink().findTalkDevice("s1_proxy"));
}

// Plug-in log text is taken as an argument, not a format. A null pointer gives -1. Empty text
// still logs the bare prefix. Format specifiers stay literal, control characters become \xNN
// escapes so no forged line appears, and 30000 characters are cut to kMessageCapacity ending in
// "...".
TEST_F(TalkDeviceTest, PlugInLogTextIsAnArgumentEscapedAndCut) {
    testutil::LogCapture log;
    EXPECT_EQ(-1, sink().OnLogOut(nullptr));
    EXPECT_EQ(0, sink().OnLogOut(""));
    EXPECT_EQ(0, sink().OnLogOut("%s%n %d\nforged line\x1b[2J"));
    EXPECT_EQ(0, sink().OnLogOut(std::string(30000, 'a').c_str()));
    auto lines = log.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("talk log : ", lines[0]);
    EXPECT_EQ("talk log : %s%n %d\\x0aforged line\\x1b[2J", lines[1]);
    EXPECT_LE(lines[2].size(), platform::log::kMessageCapacity);
    EXPECT_EQ("...", lines[2].substr(lines[2].size() - 3));
}

}  // namespace
