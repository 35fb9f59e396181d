// RelayTalk's manager: the entry before and after init, the slot table (round robin, full table,
// repeated and refused logins), and the tables of the render object: "SvrNotify" parsing, "Login"
// results, talkLog's line, device numbers outside the slots, and the audio output device.

#include <dlfcn.h>

#include <cstring>
#include <regex>

#include "relaytalk_fixture.h"

namespace {

using namespace std::chrono_literals;
using relaytalk::kSlots;
using relaytest::RelayTalkTest;

// The sink is static because the manager keeps the pointer past this test, as sink() hands it
// back. Before init() every call is refused and slot(0) is null.
TEST(RelayTalkEntryTest, NothingWorksBeforeInitAndInitRunsOnce) {
    auto& m = relaytalk::VideoSpeakManager::getInstance();
    static relaytest::Sink sink;
    char pcm[320] = {};
    EXPECT_EQ(-1, m.login("r1", "127.0.0.1:1"));
    EXPECT_EQ(-1, m.logout("r1"));
    EXPECT_EQ(-1, m.sendAudio("r1", 0, pcm, 320));
    EXPECT_EQ(-1, m.sendVideo("r1", 0, pcm, 320));
    EXPECT_EQ(-1, m.reserved("a", "b", 0, 1));
    EXPECT_EQ(nullptr, m.slot(0));
    // A null sink is refused both before and after one is registered, and the refusal leaves the
    // registered sink in place, as the check of sink() below shows.
    EXPECT_EQ(-1, m.setCallBack(nullptr));
    EXPECT_EQ(0, m.setCallBack(&sink));
    EXPECT_EQ(-1, m.setCallBack(nullptr));
    EXPECT_EQ(&sink, m.sink());
    EXPECT_EQ(0, m.init());
    relaytalk::RenderObj* first = m.slot(0);
    ASSERT_NE(nullptr, first);
    // A second init() returns 0 and keeps the same slot objects.
    EXPECT_EQ(0, m.init());
    EXPECT_EQ(first, m.slot(0));
    // After init, sendVideo returns 0 even for an id that never logged in; only null data is
    // refused.
    EXPECT_EQ(0, m.sendVideo("r1", 0, pcm, 320));
    EXPECT_EQ(-1, m.sendVideo("r1", 0, nullptr, 320));
    // reserved takes a null first string but not a null second one.
    EXPECT_EQ(0, m.reserved(nullptr, "b", 0, 1));
    EXPECT_EQ(-1, m.reserved("a", nullptr, 0, 1));
}

TEST_F(RelayTalkTest, SlotsAreHandedOutRoundRobin) {
    for (const char* id : {"a", "b", "c"}) ASSERT_EQ(0, mgr().login(id, server().c_str())) << id;
    EXPECT_EQ(0, slotOf("a"));
    EXPECT_EQ(1, slotOf("b"));
    EXPECT_EQ(2, slotOf("c"));
    // Device numbers are slot index plus one: slot 1 holds "b" and reports device number 2.
    EXPECT_EQ(2u, mgr().slot(1)->devNo());
    // Logged in already: 1, no further slot.
    EXPECT_EQ(1, mgr().login("a", server().c_str()));
    EXPECT_EQ(3, takenSlots());

    EXPECT_EQ(0, mgr().logout("a"));
    EXPECT_TRUE(sink_.waitMsg("a", "(null)", "Logout"));
    EXPECT_EQ(-1, slotOf("a"));
    // The search starts at the cursor, not at the freed slot.
    ASSERT_EQ(0, mgr().login("d", server().c_str()));
    EXPECT_EQ(3, slotOf("d"));
    // The cursor points one past the slot handed out last: "d" took slot 3, so the cursor is 4.
    EXPECT_EQ(4, mgr().cursor());
    // A freed slot's object logs in again.
    ASSERT_EQ(0, mgr().logout("b"));
    // "b" does not go back to its freed slot 1 but takes slot 4, where the cursor stood.
    ASSERT_EQ(0, mgr().login("b", server().c_str()));
    EXPECT_EQ(4, slotOf("b"));

    // Ids that are not logged in.
    char pcm[320] = {};
    EXPECT_EQ(-1, mgr().logout("a"));
    EXPECT_EQ(-1, mgr().stopTalk("a"));
    EXPECT_EQ(-1, mgr().reqTalk("a", "dev01", TALK_TAG_ZVOR));
    EXPECT_EQ(-1, mgr().acceptTalk("a", "dev01", TALK_TAG_ZVOR));
    EXPECT_EQ(-1, mgr().refuseTalk("a", "dev01", TALK_TAG_ZVOR));
    EXPECT_EQ(-1, mgr().sendAudio("a", 0, pcm, 320));
    // Null arguments.
    EXPECT_EQ(-1, mgr().login(nullptr, server().c_str()));
    EXPECT_EQ(-1, mgr().login("e", nullptr));
    EXPECT_EQ(-1, mgr().reqTalk("d", nullptr, TALK_TAG_ZVOR));
    EXPECT_EQ(-1, mgr().sendAudio("d", 0, nullptr, 320));
    // Logged in but no audio device open yet, or nothing to send.
    EXPECT_EQ(-1, mgr().sendAudio("d", 0, pcm, 320));
    // Zero bytes is refused as well.
    EXPECT_EQ(-1, mgr().sendAudio("d", 0, pcm, 0));
}

// GetDevNo returns a slot index, while devNo() returns that index plus one. When no slot is free,
// GetDevNo returns kSlots, one past the last index.
TEST_F(RelayTalkTest, FullTableRefusesTheNextIdUntilASlotIsFreed) {
    ASSERT_EQ(0, mgr().login("x", server().c_str()));
    {
        // The other 1023 slots taken as login takes them.
        platform::MutexLock lock(relaytalk::g_slotMutex);
        // GetDevNo is called directly here, so the test holds g_slotMutex the way login does
        // around it.
        for (int i = 1; i < kSlots; ++i) ASSERT_EQ(i, mgr().GetDevNo("fill-" + std::to_string(i)));
    }
    // Even in a full table, an id already logged in gets 1 rather than a failure.
    EXPECT_EQ(1, mgr().login("x", server().c_str()));
    const int cursor = mgr().cursor();
    // A failed search logs "GetDevNo failed!" and leaves the cursor where it was.
    EXPECT_EQ(-1, mgr().login("y", server().c_str()));
    EXPECT_TRUE(sink_.hasLog("GetDevNo failed!\n"));
    EXPECT_EQ(kSlots, takenSlots());
    EXPECT_EQ(cursor, mgr().cursor());
    {
        platform::MutexLock lock(relaytalk::g_slotMutex);
        EXPECT_EQ(kSlots, mgr().GetDevNo("z"));
    }

    ASSERT_EQ(0, mgr().logout("x"));
    // The search wraps around from the cursor, so "y" finds slot 0, the slot "x" freed.
    ASSERT_EQ(0, mgr().login("y", server().c_str()));
    EXPECT_EQ(0, slotOf("y"));
}

// This broker is started with no account list and refuses the login.
TEST_F(RelayTalkTest, RefusedLoginLeavesNothingBehind) {
    testutil::TempDir strictDir;
    fixture::RelayBroker strict;
    ASSERT_TRUE(strict.start(strictDir.path()));
    // The refused login keeps no slot, so a logout afterwards finds nothing, and the sink gets
    // "Login" with status 1.
    EXPECT_EQ(-1, mgr().login("r1", strict.address().c_str()));
    EXPECT_EQ(0, takenSlots());
    EXPECT_EQ(-1, mgr().logout("r1"));
    EXPECT_TRUE(sink_.waitMsg("r1", "(null)", "Login", 1));
    // The same id logs in at once elsewhere, in the next slot.
    EXPECT_EQ(0, mgr().login("r1", server().c_str()));
    EXPECT_TRUE(sink_.waitMsg("r1", "(null)", "Login", 0));
    // The refused attempt still moved the cursor past slot 0, so the next login lands in slot 1.
    EXPECT_EQ(1, slotOf("r1"));
}

TEST_F(RelayTalkTest, SettingsFileGivesEachRenderIdItsRelayPasswordNeverLogged) {
    testutil::TempDir ownDir;
    fixture::RelayBroker own;
    own.addAccount("r1", "r1-own-secret");
    ASSERT_TRUE(own.start(ownDir.path(), {"r2"}));
    // The shared password does not open r1's account; r1's own entry does.
    EXPECT_EQ(-1, mgr().login("r1", own.address().c_str()));
    // The file is written between two logins and the second one succeeds, so the settings take
    // effect at login time rather than once at start-up. r2 has no entry of its own, so it uses
    // the [relay] password.
    testutil::writeFile(
        dir_.file("RelayTalk.ini"),
        std::string("[relay]\npassword=") + fixture::kRelayPassword + "\n[accounts]\nr1=r1-own-secret\n");
    EXPECT_EQ(0, mgr().login("r1", own.address().c_str()));
    EXPECT_EQ(0, mgr().login("r2", own.address().c_str()));
    // Without settings the relay refuses the login.
    ASSERT_EQ(0, mgr().logout("r2"));
    // Pointing at a file that does not exist leaves no password, and the relay refuses r2.
    mgr().setSettingsFile(dir_.file("missing.ini"));
    EXPECT_EQ(-1, mgr().login("r2", own.address().c_str()));
    EXPECT_TRUE(sink_.waitMsg("r2", "(null)", "Login", 1));
    // Neither password may appear in any log line, whether the login worked or failed.
    for (auto& line : sink_.logs()) {
        EXPECT_EQ(std::string::npos, line.find(fixture::kRelayPassword)) << line;
        EXPECT_EQ(std::string::npos, line.find("r1-own-secret")) << line;
    }
}

// Index 0 takes the first brace pair and 1 the last one: "{a}{b}{c}" with 1 gives "c", not "b". A
// pair with no closing brace after its opening gives "".
TEST(RelayTalkTextTest, BraceTextTable) {
    const struct {
        const char* text;
        int which;
        const char* want;
    } cases[] = {
        {"(User){dev01}(Msg){calling}", 0, "dev01"},
        {"(User){dev01}(Msg){calling}", 1, "calling"},
        {"no braces", 0, ""},
        {"no braces", 1, ""},
        {"{}", 0, ""},   // closing brace right after the opening one
        {"}x{", 0, ""},  // closing brace at 0
        {"(a){x}", 0, "x"},
        {"(a){x", 1, ""},
        {"(a)x}", 0, ""},
        {"{a}{b}{c}", 1, "c"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.want, relaytalk::getBraceText(c.text, c.which)) << c.text << " " << c.which;
}

// Slot 0 is taken for "r1" without any relay login, so events can be fed straight into onEvent.
// The slot lock is held as for any take.
class RenderEventTest : public RelayTalkTest {
  protected:
    void SetUp() override {
        RelayTalkTest::SetUp();
        render_ = mgr().slot(0);
        platform::MutexLock lock(relaytalk::g_slotMutex);
        render_->take("r1");
    }
    void event(const char* action, const char* data, const char* peer = "") {
        render_->onEvent(CPGCPPString(action), CPGCPPString(data), CPGCPPString(peer));
    }
    relaytalk::RenderObj* render_ = nullptr;
};

// Of the SvrNotify messages, only calling, busying and cancel reach the sink; other words,
// StartTalk among them, are only logged.
TEST_F(RenderEventTest, EventsReachTheSinkAsTheTablesSay) {
    const struct {
        const char* data;
        const char* user;  // null: no callback
        const char* msg;
    } notifies[] = {
        {"(User){dev01}(Msg){calling}", "dev01", "calling"},
        {"(User){dev01}(Msg){busying}", "dev01", "busying"},
        {"(User){dev01}(Msg){cancel}", "dev01", "cancel"},
        {"(User){dev01}(Msg){hello}", nullptr, "hello"},
        {"no braces at all", nullptr, ""},
        {"(User){dev01}(Msg){StartTalk}", nullptr, "StartTalk"},
    };
    for (auto& n : notifies) {
        sink_.clear();
        event("SvrNotify", n.data);
        auto msgs = sink_.msgs();
        if (n.user) {
            ASSERT_EQ(1u, msgs.size()) << n.data;
            EXPECT_EQ("r1", msgs[0].local);
            EXPECT_EQ(n.user, msgs[0].device);
            EXPECT_EQ(n.msg, msgs[0].msg);
        } else {
            EXPECT_TRUE(msgs.empty()) << n.data;
        }
        // Every SvrNotify logs its action and its szMsg line, even with no braces, where szMsg is
        // empty.
        EXPECT_TRUE(sink_.hasLog("sAction:SvrNotify\n"));
        EXPECT_TRUE(sink_.hasLog(std::string("szMsg:") + n.msg + "\n")) << n.data;
    }

    sink_.clear();
    event("Login", "0");
    event("Login", "not authorised");
    event("Offline", "", "dev01");
    event("Logout", "");
    event("Connect", "x");
    auto msgs = sink_.msgs();
    // Five events give four messages: Connect reaches the sink as nothing. Login "0" reports
    // status 0; any other text reports 1 and is written to the log.
    ASSERT_EQ(4u, msgs.size());
    EXPECT_EQ("Login", msgs[0].msg);
    EXPECT_EQ(0, msgs[0].status);
    EXPECT_EQ("(null)", msgs[0].device);
    EXPECT_EQ(1, msgs[1].status);
    EXPECT_TRUE(sink_.hasLog("not authorised"));
    EXPECT_EQ("Offline", msgs[2].msg);
    // Offline reports the event's peer as the device, unlike Login, which reports "(null)".
    EXPECT_EQ("dev01", msgs[2].device);
    EXPECT_EQ("Logout", msgs[3].msg);
}

TEST_F(RenderEventTest, TalkLogLineIsCutAt2047Characters) {
    // A null format returns 1 and logs nothing. A long line is cut to 2047 characters, and a
    // normal line gets a date and time prefix.
    EXPECT_EQ(1, relaytalk::talkLog(nullptr));
    EXPECT_EQ(0, relaytalk::talkLog("%s", std::string(5000, 'x').c_str()));
    EXPECT_EQ(0, relaytalk::talkLog("short %d\n", 7));
    auto logs = sink_.logs();
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ(2047u, logs[0].size());
    EXPECT_TRUE(std::regex_match(logs[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d short 7\n)")))
        << logs[1];
}

TEST_F(RenderEventTest, DeviceNumbersOutsideTheSlotsAreIgnored) {
    char pcm[320] = {1};
    // 0 and 1025 fall outside device numbers 1 to 1024: opens return -1, play returns 0, and the
    // other calls do nothing.
    for (unsigned devNo : {0u, 1025u}) {
        EXPECT_EQ(-1, relaytalk::audioOutOpen(devNo, 16, 8000, 1, 320));
        EXPECT_EQ(-1, relaytalk::audioInOpen(devNo, 16, 8000, 1, 320));
        EXPECT_EQ(-1, relaytalk::videoOutOpen(devNo));
        EXPECT_EQ(0, relaytalk::audioOutPlay(static_cast<int>(devNo), pcm, 320));
        relaytalk::videoOutImage(static_cast<int>(devNo), pcm, 320, 0);
        relaytalk::audioOutClose(static_cast<int>(devNo));
        relaytalk::audioInClose(static_cast<int>(devNo));
    }
    relaytalk::audioOutPlay(-1, pcm, 320);
    EXPECT_TRUE(sink_.pcm().empty());
    EXPECT_EQ(0u, sink_.videoCount());
    EXPECT_EQ(0, render_->audioInConverter());
    // Slot 2 is free: its frames go nowhere.
    relaytalk::videoOutImage(2, pcm, 320, 0);
    EXPECT_EQ(0u, sink_.videoCount());
    // Device number 1 is slot 0, which render_ holds, so its frame reaches the sink.
    relaytalk::videoOutImage(1, pcm, 320, 0);
    EXPECT_EQ(1u, sink_.videoCount());
}

TEST_F(RenderEventTest, AudioOutputCountsBlocksAndReportsTotals) {
    std::vector<char> block(320, 3);
    // Each play of a 320-byte block returns the bytes played, adds one to playCount and gives the
    // sink one piece.
    ASSERT_EQ(1, relaytalk::audioOutOpen(1, 16, 8000, 1, 320));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(320, relaytalk::audioOutPlay(1, block.data(), 320));
    EXPECT_EQ(5, render_->playCount());
    EXPECT_EQ(5u, sink_.pcm().size());
    // A block the converter does not take: 0, the count stays.
    std::vector<char> huge(20000);
    EXPECT_EQ(0, relaytalk::audioOutPlay(1, huge.data(), static_cast<unsigned>(huge.size())));
    EXPECT_EQ(5, render_->playCount());
    // The output thread reports one growing total per block, each counted with the latest block size.
    // (Reported under the number the slot logged in with: none here.)
    EXPECT_TRUE(testutil::waitFor([&] { return pgDevAudioOutPlayedTotal(render_->devNo()) >= 5 * 320; }));
    // Opened again while its thread runs: the old thread ends first.
    ASSERT_EQ(1, relaytalk::audioOutOpen(1, 16, 8000, 1, 320));
    EXPECT_EQ(0, render_->playCount());
    EXPECT_EQ(640, relaytalk::audioOutPlay(1, std::vector<char>(640, 4).data(), 640));
    // 640 bytes arrive as two 320-byte pieces, so the sink holds 5 + 2 = 7.
    EXPECT_EQ(2u + 5u, sink_.pcm().size());
    relaytalk::audioOutClose(1);
    // Closing twice is harmless, and play after close returns 0.
    relaytalk::audioOutClose(1);
    EXPECT_EQ(0, relaytalk::audioOutPlay(1, block.data(), 320));
    EXPECT_TRUE(sink_.hasLog("AudioOutputThreadProc end\n"));
    // The thread procedure called with a null render object only logs and returns.
    relaytalk::AudioOutputThreadProc(nullptr);
    EXPECT_TRUE(sink_.hasLog("AudioOutThreadProc, pRender is null\n"));
}

}  // namespace
