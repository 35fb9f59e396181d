// VideoDeviceManager on a real "gwstore.db" in a fresh program directory, checked with a plain SQLite
// connection.

#include "media/camera/video_device_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/log_capture.h"
#include "gateway/core/database/db_fixture.h"

namespace {

using zvmg::JsonObject;
using zvmg::VideoDeviceManager;

// Fixture that runs the process-wide VideoDeviceManager against the test database and records
// every live-view callback it makes as a line of text, so tests can compare exact call sequences.
class CameraManager : public dbtest::GatewayDbTest {
  protected:
    // The base SetUp runs first and the tables are created before the manager is touched. The
    // singleton is then reset so that records left by an earlier test cannot leak in. Both
    // callbacks are replaced with recorders.
    void SetUp() override {
        GatewayDbTest::SetUp();
        createTables();
        mgr().resetForTest();
        mgr().setLiveViewControl({
            .reopenMonitorDevice = [this](const std::string& id, int s) { record("reopen", id, s); },
            .deleteMonitor = [this](const std::string& id, int s) { record("delete", id, s); },
        });
    }
    // The singleton outlives the fixture, so it is cleared here before the base teardown, leaving
    // nothing cached for the next test.
    void TearDown() override {
        mgr().resetForTest();
        GatewayDbTest::TearDown();
    }

    // Every call returns the same instance, which is why SetUp and TearDown both call
    // resetForTest.
    static VideoDeviceManager& mgr() { return VideoDeviceManager::getInstance(); }

    // Formats a call as "what id stream"; for example, record("reopen", "cam-1", 1) stores "reopen
    // cam-1 1". It locks because the manager may invoke callbacks from the threads of
    // ConcurrentChangeAndAcknowledgementKeepBoth.
    void record(const std::string& what, const std::string& id, int stream) {
        std::lock_guard lock(callsMutex_);
        calls_.push_back(what + " " + id + " " + std::to_string(stream));
    }
    // Returns a copy taken under the lock, so callers can compare it while callbacks continue.
    std::vector<std::string> calls() {
        std::lock_guard lock(callsMutex_);
        return calls_;
    }

    // A row as the table browser would see it.
    std::vector<std::vector<std::string>> rows(const std::string& where) {
        // A separate connection is opened per call, so the result shows what the manager actually
        // wrote to the table. The where text is spliced in as is ("1" selects every row), and the
        // rows come back sorted by dev_id. The column indexes used by the tests are 1 for type, 2
        // for ip, 3 for port, 4 for plugin_name and 8 for update_flag.
        testutil::RawSqlite db(dbPath());
        return db.rows(
            "SELECT dev_id, dev_type, dev_ip, dev_port, plugin_name, dev_login_user, dev_login_pwd, "
            "equip_type, "
            "update_flag, main_rtsp_uri, sub_rtsp_uri, mac_addr FROM tb_device WHERE " +
            where + " ORDER BY dev_id");
    }
    // Writes a row directly, bypassing the manager, to set up what queryDeviceInDb loads. A flag
    // of "updated" stands for a synced device, and an empty flag for an unsynced one.
    void insertRow(const std::string& id, const std::string& type, const std::string& flag) {
        testutil::RawSqlite db(dbPath());
        ASSERT_EQ(0, db.exec("INSERT INTO tb_device(dev_id, dev_type, dev_ip, dev_port, dev_login_user, "
                             "dev_login_pwd, update_flag, main_rtsp_uri) VALUES('" +
                             id + "', '" + type + "', '10.0.0.9', 80, 'admin', 'pw', '" + flag +
                             "', 'rtsp://10.0.0.9/main')"));
    }

    // Builds a cameraConfig message with a full set of fields. The password contains a single
    // quote, and NewCameraIsStoredAndUnsynced expects it back unchanged in the row. cameraType
    // lands in the plugin_name column; the manager itself writes dev_type "IPC".
    static JsonObject cameraConfig(const std::string& id,
                                   std::vector<std::pair<std::string, std::string>> extra = {},
                                   int port = 8000) {
        JsonObject m;
        m.setHeadString("cmd", "cameraConfig");
        m.setBodyString("cameraId", id);
        m.setBodyString("cameraIP", "192.168.1.20");
        m.setBodyString("cameraUserName", "admin");
        m.setBodyString("cameraPassword", "o'hara pw");
        m.setBodyInt("cameraPort", port);
        m.setBodyString("cameraType", "ONVIF");
        m.setBodyString("mainRtspUri", "rtsp://192.168.1.20/main");
        m.setBodyString("subRtspUri", "rtsp://192.168.1.20/sub");
        m.setBodyString("devMacAddr", "00:11:22:33:44:55");
        m.setBodyString("equipType", "bullet");
        // A later set wins (a get returns the most recent value).
        for (auto& [k, v] : extra) m.setBodyString(k, v);
        return m;
    }
    // Serves both dealSyncResp and deleteDevice. A resultCode of 0 is the acknowledgement that
    // syncs a camera, and any other value leaves it unsynced.
    static JsonObject withDeviceId(const std::string& id, int resultCode = 0) {
        JsonObject m;
        m.setBodyString("deviceId", id);
        m.setBodyInt("resultCode", resultCode);
        return m;
    }

    // Guards calls_, which the recorders append to.
    std::mutex callsMutex_;
    std::vector<std::string> calls_;
};

// A port outside 0..65535 never reaches the table: a new camera keeps 0, a known one its stored port.
TEST_F(CameraManager, PortOutsideItsRangeIsRefused) {
    // storedNew is the port text expected for a camera seen for the first time with this port.
    // storedUpdate is the text expected once a camera first stored with 554 is configured again
    // with this port.
    struct Case {
        int port;
        const char* storedNew;
        const char* storedUpdate;  // after a first configuration with 554
    } cases[] = {
        {70000, "0", "554"}, {65536, "0", "554"}, {-1, "0", "554"}, {65535, "65535", "65535"}, {0, "0", "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        testutil::LogCapture log;
        JsonObject fresh = cameraConfig("cam-new", {}, c.port);
        mgr().addDevice(&fresh);
        JsonObject first = cameraConfig("cam-old", {}, 554);
        mgr().addDevice(&first);
        JsonObject change = cameraConfig("cam-old", {}, c.port);
        mgr().addDevice(&change);
        EXPECT_EQ(rows("dev_id = 'cam-new'").at(0).at(3), c.storedNew);
        EXPECT_EQ(rows("dev_id = 'cam-old'").at(0).at(3), c.storedUpdate);
        EXPECT_EQ(mgr().findUnsyncedDevice("cam-old")->getDevPort(), std::stoi(c.storedUpdate));
        // A refusal is logged exactly when the stored new port differs from the port sent. For
        // 70000 the stored port is "0", so a log line is expected; for 0 itself it is "0" too, so
        // none is expected.
        EXPECT_EQ(log.contains("cameraPort " + std::to_string(c.port) + " refused"),
                  c.port != std::stoi(c.storedNew));
        // Both cameras are deleted so that in the next case "cam-new" is new again and "cam-old"
        // starts over at 554.
        for (const char* id : {"cam-new", "cam-old"}) {
            JsonObject del = withDeviceId(id);
            mgr().deleteDevice(&del);
        }
    }
}

TEST_F(CameraManager, LoadSplitsSyncedFromUnsyncedAndSkipsTalkDevices) {
    insertRow("cam-a", "IPC", "updated");
    insertRow("cam-b", "IPC", "");
    insertRow("talk-1", "VOIP", "updated");
    // Loads the three raw rows: "updated" goes to synced, an empty flag to unsynced, and the VOIP
    // row to neither.
    mgr().queryDeviceInDb();

    auto synced = mgr().getSyncedDevices();
    auto unsynced = mgr().getUnsyncedDevices();
    ASSERT_EQ(1u, synced.size());
    ASSERT_EQ(1u, unsynced.size());
    EXPECT_EQ("cam-a", synced.begin()->first);
    EXPECT_EQ("cam-b", unsynced.begin()->first);
    EXPECT_EQ("rtsp://10.0.0.9/main", mgr().findUnsyncedDevice("cam-b")->getMainRtspUri());
    EXPECT_EQ(nullptr, mgr().findSyncedDevice("cam-b"));
    EXPECT_EQ(nullptr, mgr().findUnsyncedDevice("talk-1"));
    EXPECT_EQ(nullptr, mgr().findSyncedDevice(""));
}

TEST_F(CameraManager, NewCameraIsStoredAndUnsynced) {
    JsonObject m = cameraConfig("cam-1");
    mgr().addDevice(&m);
    auto r = rows("dev_id = 'cam-1'");
    ASSERT_EQ(1u, r.size());
    // A new camera is stored with an empty update_flag, which is what keeps it out of the synced
    // map.
    EXPECT_EQ((std::vector<std::string>{"cam-1", "IPC", "192.168.1.20", "8000", "ONVIF", "admin", "o'hara pw",
                                        "bullet", "", "rtsp://192.168.1.20/main", "rtsp://192.168.1.20/sub",
                                        "00:11:22:33:44:55"}),
              r[0]);
    auto rec = mgr().findUnsyncedDevice("cam-1");
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ("IPC", rec->getDevType());
    EXPECT_EQ("o'hara pw", rec->getDevLoginPwd());
    EXPECT_TRUE(mgr().getSyncedDevices().empty());
    // Storing a camera that is not yet known calls neither reopen nor delete.
    EXPECT_TRUE(calls().empty());

    // Missing keys: empty texts and port 0.
    JsonObject bare;
    bare.setBodyString("cameraId", "cam-2");
    mgr().addDevice(&bare);
    r = rows("dev_id = 'cam-2'");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ((std::vector<std::string>{"cam-2", "IPC", "", "0", "", "", "", "", "", "", "", ""}), r[0]);
}

TEST_F(CameraManager, BadInputChangesNothing) {
    testutil::LogCapture log;
    // Null messages, empty ids and unknown ids must leave the table, both maps and the log
    // untouched.
    mgr().addDevice(nullptr);
    mgr().dealSyncResp(nullptr);
    mgr().deleteDevice(nullptr);
    JsonObject noId = cameraConfig("");
    mgr().addDevice(&noId);
    JsonObject emptyId = withDeviceId("");
    mgr().dealSyncResp(&emptyId);
    mgr().deleteDevice(&emptyId);
    JsonObject unknown = withDeviceId("nope");
    mgr().dealSyncResp(&unknown);
    mgr().deleteDevice(&unknown);
    EXPECT_TRUE(rows("1").empty());
    EXPECT_TRUE(mgr().getUnsyncedDevices().empty());
    EXPECT_TRUE(mgr().getSyncedDevices().empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CameraManager, TalkDeviceIdIsRefusedForACamera) {
    // A VOIP row already holds this id; the camera configuration must leave that row as it was.
    insertRow("shared-id", "VOIP", "");
    testutil::LogCapture log;
    JsonObject m = cameraConfig("shared-id");
    mgr().addDevice(&m);
    EXPECT_EQ(nullptr, mgr().findUnsyncedDevice("shared-id"));
    auto r = rows("dev_id = 'shared-id'");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("VOIP", r[0][1]);
    EXPECT_EQ("10.0.0.9", r[0][2]);
    EXPECT_EQ(40000, log.levelOf("talk device"));
}

// Which keys of a known camera make which of its open streams open again: the address and login
// serve both, each RTSP address only its own stream.
TEST_F(CameraManager, ChangedConnectionValuesReopenTheStreamsTheyServe) {
    // reopened lists the expected callback lines, in call order.
    struct Case {
        const char* key;
        const char* value;
        int port;
        std::vector<std::string> reopened;
    };
    // Stream 0 is the main RTSP stream and stream 1 the sub stream, as the mainRtspUri and
    // subRtspUri cases show.
    const std::vector<std::string> none, both = {"reopen cam-1 0", "reopen cam-1 1"};
    const Case cases[] = {
        {"cameraType", "OTHER", 8000, none},
        {"devMacAddr", "aa:bb", 8000, none},
        {"equipType", "dome", 8000, none},
        {"cameraIP", "192.168.1.21", 8000, both},
        {"cameraUserName", "root", 8000, both},
        {"cameraPassword", "new", 8000, both},
        {"cameraType", "ONVIF", 8001, both},
        {"mainRtspUri", "rtsp://192.168.1.20/m2", 8000, {"reopen cam-1 0"}},
        {"subRtspUri", "rtsp://192.168.1.20/s2", 8000, {"reopen cam-1 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " port " + std::to_string(c.port));
        // Each case starts from an empty table and a fresh singleton. Only the reopen recorder is
        // installed, and calls_ is emptied.
        mgr().resetForTest();
        mgr().setLiveViewControl(
            {.reopenMonitorDevice = [this](const std::string& id, int s) { record("reopen", id, s); }});
        calls_.clear();
        testutil::RawSqlite(dbPath()).exec("DELETE FROM tb_device");
        JsonObject first = cameraConfig("cam-1");
        mgr().addDevice(&first);
        JsonObject ack = withDeviceId("cam-1");
        // The acknowledgement makes the camera synced before it is changed, so the change is
        // applied to a synced record.
        mgr().dealSyncResp(&ack);
        // Kept to check, at the end of the case, that a change builds a new record instead of
        // editing the one already handed out.
        zvmg::CameraRecord before = mgr().findSyncedDevice("cam-1");
        ASSERT_NE(nullptr, before);

        JsonObject again = cameraConfig("cam-1", {{c.key, c.value}}, c.port);
        mgr().addDevice(&again);

        EXPECT_EQ(c.reopened, calls());
        // The camera stays synced, its row carries the new value and keeps its flag.
        auto after = mgr().findSyncedDevice("cam-1");
        ASSERT_NE(nullptr, after);
        EXPECT_EQ(nullptr, mgr().findUnsyncedDevice("cam-1"));
        EXPECT_EQ("updated", after->getUpdateFlag());
        EXPECT_EQ(c.port, after->getDevPort());
        auto r = rows("dev_id = 'cam-1'");
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("updated", r[0][8]);
        EXPECT_EQ(std::to_string(c.port), r[0][3]);
        // A holder of the old record still reads the old values.
        EXPECT_EQ("192.168.1.20", before->getDevIp());
        EXPECT_EQ(8000, before->getDevPort());
        EXPECT_EQ("rtsp://192.168.1.20/main", before->getMainRtspUri());
    }
}

TEST_F(CameraManager, RegistrationAnswerSyncsOnlyOnSuccess) {
    JsonObject m = cameraConfig("cam-1");
    mgr().addDevice(&m);

    JsonObject refused = withDeviceId("cam-1", 1);
    // resultCode 1 is a refusal: the camera stays unsynced and its row flag stays empty.
    mgr().dealSyncResp(&refused);
    EXPECT_NE(nullptr, mgr().findUnsyncedDevice("cam-1"));
    EXPECT_EQ("", rows("dev_id = 'cam-1'")[0][8]);

    JsonObject ok = withDeviceId("cam-1", 0);
    mgr().dealSyncResp(&ok);
    EXPECT_EQ(nullptr, mgr().findUnsyncedDevice("cam-1"));
    ASSERT_NE(nullptr, mgr().findSyncedDevice("cam-1"));
    EXPECT_EQ("updated", mgr().findSyncedDevice("cam-1")->getUpdateFlag());
    EXPECT_EQ("updated", rows("dev_id = 'cam-1'")[0][8]);

    // Already synced: nothing changes, and a restart keeps the camera synced.
    zvmg::CameraRecord r = mgr().findSyncedDevice("cam-1");
    mgr().dealSyncResp(&ok);
    // A second acknowledgement for a camera that is already synced leaves the same record in
    // place.
    EXPECT_EQ(r, mgr().findSyncedDevice("cam-1"));
    mgr().resetForTest();
    // Reloading from the table alone shows that the synced state was persisted as the row's
    // "updated" flag.
    mgr().queryDeviceInDb();
    EXPECT_NE(nullptr, mgr().findSyncedDevice("cam-1"));
    EXPECT_TRUE(mgr().getUnsyncedDevices().empty());
}

TEST_F(CameraManager, DeleteRemovesRowMonitorsAndRecord) {
    insertRow("talk-1", "VOIP", "");
    JsonObject a = cameraConfig("cam-a");
    JsonObject b = cameraConfig("cam-b");
    mgr().addDevice(&a);
    mgr().addDevice(&b);
    JsonObject ack = withDeviceId("cam-b");
    mgr().dealSyncResp(&ack);
    zvmg::CameraRecord held = mgr().findSyncedDevice("cam-b");

    JsonObject del = withDeviceId("cam-b");
    mgr().deleteDevice(&del);
    // One delete per stream, main first, then sub.
    EXPECT_EQ((std::vector<std::string>{"delete cam-b 0", "delete cam-b 1"}), calls());
    EXPECT_EQ(nullptr, mgr().findSyncedDevice("cam-b"));
    EXPECT_EQ(nullptr, mgr().findUnsyncedDevice("cam-b"));
    EXPECT_TRUE(rows("dev_id = 'cam-b'").empty());
    // A camera object still running on it keeps a valid record.
    EXPECT_EQ("cam-b", held->getDevId());

    JsonObject delA = withDeviceId("cam-a");
    mgr().deleteDevice(&delA);
    EXPECT_TRUE(rows("dev_type = 'IPC'").empty());
    // Deleting every camera leaves the VOIP row in place.
    EXPECT_EQ(1u, rows("dev_type = 'VOIP'").size());
    EXPECT_TRUE(mgr().getUnsyncedDevices().empty());
}

// A configuration change and the cloud's acknowledgement of the same camera at once: neither is lost.
TEST_F(CameraManager, ConcurrentChangeAndAcknowledgementKeepBoth) {
    constexpr int kCameras = 40;
    for (int i = 0; i < kCameras; ++i) {
        JsonObject m = cameraConfig("cam-" + std::to_string(i));
        mgr().addDevice(&m);
    }
    // Holds back all three threads until every one has started, so that changes, acknowledgements
    // and reads overlap as much as possible.
    std::atomic<bool> go{false};
    std::thread config([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kCameras; ++i) {
            JsonObject m = cameraConfig("cam-" + std::to_string(i), {}, 9000);
            mgr().addDevice(&m);
        }
    });
    std::thread cloud([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kCameras; ++i) {
            JsonObject m = withDeviceId("cam-" + std::to_string(i));
            mgr().dealSyncResp(&m);
        }
    });
    std::thread reader([&] {
        while (!go) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
            // Iterates over a snapshot while the other threads modify the maps; each key must
            // still match the id of its record.
            for (auto& [id, rec] : mgr().getUnsyncedDevices()) EXPECT_EQ(id, rec->getDevId());
            mgr().findSyncedDevice("cam-3");
        }
    });
    go = true;
    config.join();
    cloud.join();
    reader.join();

    // The change and the acknowledgement may arrive in either order. Either way every camera must
    // end up synced with port 9000, because a change keeps a synced camera synced and an
    // acknowledgement does not drop the new port.
    EXPECT_TRUE(mgr().getUnsyncedDevices().empty());
    auto synced = mgr().getSyncedDevices();
    EXPECT_EQ(static_cast<std::size_t>(kCameras), synced.size());
    for (auto& [id, rec] : synced) {
        EXPECT_EQ(9000, rec->getDevPort()) << id;
        EXPECT_EQ("updated", rec->getUpdateFlag()) << id;
    }
    for (auto& row : rows("dev_type = 'IPC'")) {
        EXPECT_EQ("9000", row[3]) << row[0];
        EXPECT_EQ("updated", row[8]) << row[0];
    }
}

}  // namespace
