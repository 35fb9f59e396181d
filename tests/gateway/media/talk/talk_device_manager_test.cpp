// TalkDeviceManager on a real "gwstore.db": loading, configuration, deletion and acknowledgement,
// checked in the table with a plain SQLite connection, in the maps and in the sink.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/talk/talk_device_kinds.h"
#include "talk_fixture.h"

namespace {

using namespace std::chrono_literals;
using talktest::StandIn;
using zvmg::JsonObject;

class TalkManagerTest : public talktest::TalkTest {
  protected:
    void SetUp() override {
        TalkTest::SetUp();
        install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
    }

    std::vector<std::vector<std::string>> rows(const std::string& id) {
        testutil::RawSqlite db(dbPath());
        return db.rows(
            "SELECT dev_id, dev_type, dev_ip, plugin_name, mac_addr, update_flag FROM tb_device "
            "WHERE dev_id = '" +
            id + "'");
    }
    void insertRow(const std::string& id, const std::string& type, const std::string& plugin,
                   const std::string& flag) {
        testutil::RawSqlite db(dbPath());
        ASSERT_EQ(
            0, db.exec("INSERT INTO tb_device(dev_id, dev_type, dev_ip, plugin_name, update_flag) VALUES('" +
                       id + "', '" + type + "', '10.1.1.1', '" + plugin + "', '" + flag + "')"));
    }
    static JsonObject withIds(const std::vector<std::pair<std::string, std::string>>& body,
                              int resultCode = 0) {
        JsonObject m;
        for (auto& [k, v] : body) m.setBodyString(k, v);
        m.setBodyInt("resultCode", resultCode);
        return m;
    }
    StandIn relay() { return StandIn(dir_.file("RelayTalk/libRelayTalk.so")); }
};

TEST_F(TalkManagerTest, StartLoadsKnownKindsSyncedOrNotAndInitialisesThem) {
    insertRow("z1", "VOIP", "ZVOR_LINUX_SDK", "updated");
    insertRow("p1", "VOIP", "PEER_TECH_SDK", "");
    insertRow("w1", "VOIP", "WIN_SDK", "updated");
    insertRow("u1", "VOIP", "SOMETHING_ELSE", "");
    insertRow("cam", "IPC", "", "");
    testutil::LogCapture log;
    mgr().queryTalkDeviceInDb();

    EXPECT_NE(nullptr, mgr().findSyncedDevice("z1"));
    EXPECT_NE(nullptr, mgr().findUnsyncedDevice("p1"));
    EXPECT_NE(nullptr, mgr().findSyncedDevice("w1"));
    EXPECT_EQ(nullptr, mgr().findDevice("u1"));
    EXPECT_EQ(nullptr, mgr().findDevice("cam"));
    EXPECT_EQ(2u, mgr().getSyncedDevices().size());
    EXPECT_EQ(1u, mgr().getUnsyncedDevices().size());
    EXPECT_TRUE(
        log.contains("Query Updated VOIP Device From Db. Device Id = z1.Device Type = ZVOR_LINUX_SDK"));
    EXPECT_TRUE(
        log.contains("Query No Updated VOIP Device From Db. Device Id = p1.Device Type = PEER_TECH_SDK"));

    // Registered in the sink under each plug-in's render id.
    EXPECT_EQ(mgr().findDevice("z1"), sink().findTalkDevice("z1_proxy"));
    EXPECT_EQ(mgr().findDevice("p1"), sink().findTalkDevice("p1_proxy"));
    EXPECT_EQ(mgr().findDevice("w1"), sink().findTalkDevice("w1"));
    EXPECT_EQ(mgr().findDevice("w1"), sink().findTalkDevice("w1_proxy"));
    EXPECT_EQ(nullptr, sink().findTalkDevice("u1_proxy"));
    EXPECT_EQ(nullptr, sink().findTalkDevice("p1"));

    // Initialised (RelayTalk for p1 and w1), none logged in.
    EXPECT_EQ(2, relay().initCount());
    EXPECT_FALSE(relay().hasSession("p1_proxy"));
    expectEnvironmentUnchanged();
}

TEST_F(TalkManagerTest, ConfigurationAddsChangesAndReplacesByKind) {
    JsonObject add = talkConfig("t1", "PEER_TECH_SDK", "192.168.1.5");
    mgr().addTalkDevice(&add);
    auto first = mgr().findUnsyncedDevice("t1");
    ASSERT_NE(nullptr, first);
    EXPECT_NE(nullptr, dynamic_cast<zvmg::PeerTechTalkDevice*>(first.get()));
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"t1", "VOIP", "192.168.1.5", "PEER_TECH_SDK", "00:11:22:33:44:55", ""}}),
              rows("t1"));
    EXPECT_EQ(1, relay().initCount());

    // Same kind: only the row changes; the device keeps running and its MAC stays.
    JsonObject change = talkConfig("t1", "PEER_TECH_SDK", "192.168.1.6");
    change.setBodyString("devMacAddr", "ff:ff:ff:ff:ff:ff");
    mgr().addTalkDevice(&change);
    EXPECT_EQ(first, mgr().findDevice("t1"));
    EXPECT_EQ(1, relay().initCount());
    EXPECT_EQ("192.168.1.6", first->getTableRow()->getDevIp());
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"t1", "VOIP", "192.168.1.6", "PEER_TECH_SDK", "00:11:22:33:44:55", ""}}),
              rows("t1"));

    // Another kind: the old device is logged out, its row, registration and session go; a new
    // unsynced device of the new kind is stored and initialised.
    setRelayServer(7000);
    ASSERT_EQ(0, first->reqTalk("t1"));
    ASSERT_TRUE(relay().hasSession("t1_proxy"));
    JsonObject kind = talkConfig("t1", "ZVOR_LINUX_SDK", "192.168.1.7");
    mgr().addTalkDevice(&kind);
    EXPECT_FALSE(relay().hasSession("t1_proxy"));
    EXPECT_EQ(std::vector<std::string>{"t1"}, deletedTalks());
    auto second = mgr().findUnsyncedDevice("t1");
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_NE(nullptr, dynamic_cast<zvmg::ZvorTalkDevice*>(second.get()));
    EXPECT_EQ(second, sink().findTalkDevice("t1_proxy"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"t1", "VOIP", "192.168.1.7", "ZVOR_LINUX_SDK", "00:11:22:33:44:55", ""}}),
              rows("t1"));

    // A name of no kind: the old device goes and none comes.
    JsonObject none = talkConfig("t1", "NO_SUCH_SDK");
    mgr().addTalkDevice(&none);
    EXPECT_EQ(nullptr, mgr().findDevice("t1"));
    EXPECT_EQ(nullptr, sink().findTalkDevice("t1_proxy"));
    EXPECT_TRUE(rows("t1").empty());

    // Without an id nothing happens.
    JsonObject noId = talkConfig("", "PEER_TECH_SDK");
    mgr().addTalkDevice(&noId);
    mgr().addTalkDevice(nullptr);
    EXPECT_TRUE(mgr().getUnsyncedDevices().empty());
}

TEST_F(TalkManagerTest, DeleteByEitherIdAndIdsOfCamerasAreLeftAlone) {
    insertRow("cam1", "IPC", "", "");
    testutil::LogCapture log;
    JsonObject clash = talkConfig("cam1", "PEER_TECH_SDK");
    mgr().addTalkDevice(&clash);
    EXPECT_EQ(nullptr, mgr().findDevice("cam1"));
    EXPECT_TRUE(log.contains("talk device cam1 not added: a camera has that id"));
    EXPECT_EQ("IPC", rows("cam1").at(0).at(1));

    for (const char* key : {"deviceId", "deviceTalkId"}) {
        SCOPED_TRACE(key);
        JsonObject add = talkConfig("d1", "WIN_SDK");
        mgr().addTalkDevice(&add);
        auto device = mgr().findDevice("d1");
        ASSERT_NE(nullptr, device);
        JsonObject del = withIds({{key, "d1"}});
        mgr().deleteTalkDevice(&del);
        EXPECT_EQ(nullptr, mgr().findDevice("d1"));
        EXPECT_EQ(nullptr, sink().findTalkDevice("d1"));
        EXPECT_EQ(nullptr, sink().findTalkDevice("d1_proxy"));
        EXPECT_TRUE(rows("d1").empty());
    }
    EXPECT_EQ((std::vector<std::string>{"d1", "d1"}), deletedTalks());

    // "deleteDevice" of a camera is not the talk manager's.
    JsonObject camera = withIds({{"deviceId", "cam1"}});
    mgr().deleteTalkDevice(&camera);
    EXPECT_EQ(1u, rows("cam1").size());
    EXPECT_EQ((std::vector<std::string>{"d1", "d1"}), deletedTalks());
}

TEST_F(TalkManagerTest, AcknowledgementMovesTheDeviceAndMarksItsRow) {
    JsonObject add = talkConfig("s1", "PEER_TECH_SDK");
    mgr().addTalkDevice(&add);
    auto device = mgr().findUnsyncedDevice("s1");
    ASSERT_NE(nullptr, device);

    JsonObject refused = withIds({{"deviceId", "s1"}}, 1);
    mgr().dealSyncResp(&refused);
    EXPECT_EQ(device, mgr().findUnsyncedDevice("s1"));
    EXPECT_EQ("", rows("s1").at(0).at(5));

    JsonObject ok = withIds({{"deviceId", "s1"}});
    mgr().dealSyncResp(&ok);
    EXPECT_EQ(nullptr, mgr().findUnsyncedDevice("s1"));
    EXPECT_EQ(device, mgr().findSyncedDevice("s1"));
    EXPECT_EQ("updated", rows("s1").at(0).at(5));
    EXPECT_EQ("updated", device->getTableRow()->getUpdateFlag());

    // Again, or for an id the manager does not know: nothing.
    mgr().dealSyncResp(&ok);
    JsonObject other = withIds({{"deviceId", "nobody"}});
    mgr().dealSyncResp(&other);
    mgr().dealSyncResp(nullptr);
    EXPECT_EQ(1u, mgr().getSyncedDevices().size());
    EXPECT_TRUE(mgr().getUnsyncedDevices().empty());

    // A same-kind change of a synced device keeps it synced and its row "updated".
    JsonObject change = talkConfig("s1", "PEER_TECH_SDK", "10.9.9.9");
    mgr().addTalkDevice(&change);
    EXPECT_EQ(device, mgr().findSyncedDevice("s1"));
    EXPECT_EQ("updated", rows("s1").at(0).at(5));
    EXPECT_EQ("10.9.9.9", rows("s1").at(0).at(2));
}

// Configuration between an acknowledgement's move and its row write (held there by the test seam): a
// device deleted and added again with another plug-in keeps its own row and stays unsynced; a
// same-kind change keeps its new address and gets the acknowledgement's mark.
TEST_F(TalkManagerTest, AcknowledgementNeverWritesAnOldRowOverANewerOne) {
    JsonObject add = talkConfig("r1", "PEER_TECH_SDK", "10.0.0.1");
    mgr().addTalkDevice(&add);
    auto old = mgr().findUnsyncedDevice("r1");
    ASSERT_NE(nullptr, old);
    mgr().setSyncHookForTest([&](const std::string& id) {
        JsonObject del = withIds({{"deviceTalkId", id}});
        mgr().deleteTalkDevice(&del);
        JsonObject again = talkConfig(id, "ZVOR_LINUX_SDK", "10.0.0.2");
        mgr().addTalkDevice(&again);
    });
    JsonObject ok = withIds({{"deviceId", "r1"}});
    mgr().dealSyncResp(&ok);
    auto now = mgr().findDevice("r1");
    ASSERT_NE(nullptr, now);
    EXPECT_NE(old, now);
    EXPECT_EQ(now, mgr().findUnsyncedDevice("r1"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"r1", "VOIP", "10.0.0.2", "ZVOR_LINUX_SDK", "00:11:22:33:44:55", ""}}),
              rows("r1"));

    mgr().setSyncHookForTest([&](const std::string& id) {
        JsonObject change = talkConfig(id, "ZVOR_LINUX_SDK", "10.0.0.3");
        mgr().addTalkDevice(&change);
    });
    mgr().dealSyncResp(&ok);
    mgr().setSyncHookForTest(nullptr);
    EXPECT_EQ(now, mgr().findSyncedDevice("r1"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"r1", "VOIP", "10.0.0.3", "ZVOR_LINUX_SDK", "00:11:22:33:44:55", "updated"}}),
              rows("r1"));
    EXPECT_EQ("10.0.0.3", now->getTableRow()->getDevIp());
}

}  // namespace

// A delete whose teardown is slow (here: the video talk's end, held by the test) holds up neither the
// cloud's acknowledgement of another device nor lookups nor another device's configuration; the deleted
// device is out of reach from the start, and a second operation on the same id waits for the first.
TEST_F(TalkManagerTest, SlowDeleteHoldsUpNoOtherOperation) {
    JsonObject a = talkConfig("a1", "PEER_TECH_SDK");
    JsonObject b = talkConfig("b1", "PEER_TECH_SDK");
    mgr().addTalkDevice(&a);
    mgr().addTalkDevice(&b);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    zvmg::VideoTalkLink::set({.deleteVideoTalk = [&](const std::string&) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    }});
    std::thread deleter([&] {
        JsonObject del = withIds({{"deviceTalkId", "a1"}});
        mgr().deleteTalkDevice(&del);
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    EXPECT_EQ(nullptr, mgr().findDevice("a1"));
    JsonObject ok = withIds({{"deviceId", "b1"}});
    mgr().dealSyncResp(&ok);
    EXPECT_NE(nullptr, mgr().findSyncedDevice("b1"));
    JsonObject c = talkConfig("c1", "PEER_TECH_SDK");
    mgr().addTalkDevice(&c);
    EXPECT_NE(nullptr, mgr().findDevice("c1"));
    // The same id again: waits until the delete is done, then adds it anew.
    std::atomic<bool> readded{false};
    std::thread again([&] {
        JsonObject re = talkConfig("a1", "PEER_TECH_SDK");
        mgr().addTalkDevice(&re);
        readded = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(readded.load());
    EXPECT_EQ(1u, rows("a1").size());
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    deleter.join();
    again.join();
    EXPECT_NE(nullptr, mgr().findDevice("a1"));
    EXPECT_EQ(1u, rows("a1").size());
}
