// The built ZvorMG program, copied into a temporary program directory: its start creates the tables of
// a new "gwstore.db" there and loads the stored server parameters; what it stores survives other programs
// that open and close the file while it runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/gateway_program.h"
#include "fixtures/loopback_peers.h"
#include "fixtures/proc_locks.h"
#include "fixtures/raw_sqlite.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

class DatabaseProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::writeFile(gw_.dir().file("cfg.ini"), "[local_config_port]\nlocal_config_port_udp=0\n");
    }

    // One run of the gateway until its start is complete, then a normal stop.
    void runOnce() {
        std::size_t before = log().size();
        platform::Child gw = gw_.run();
        ASSERT_GT(gw.pid, 0);
        bool started = gw_.waitStarted(before);
        kill(gw.pid, SIGTERM);
        EXPECT_EQ(platform::waitChild(gw), 0);
        ASSERT_TRUE(started) << log();
    }
    std::string log() const { return gw_.log(); }

    fixtures::GatewayProgram gw_;
    const testutil::TempDir& dir_ = gw_.dir();
};

TEST_F(DatabaseProcess, StartCreatesTheTablesOnceAndLoadsTheParameters) {
    ASSERT_NO_FATAL_FAILURE(runOnce());
    const std::string db = dir_.file("gwstore.db");
    struct stat st {};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        testutil::RawSqlite raw(db);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw.tables(),
                  (std::vector<std::string>{"tb_param", "tb_device", "tb_channel", "tb_sip_device"}));
        ASSERT_EQ(raw.exec("INSERT INTO tb_param(node_id, signal_server_ip, signal_server_port) "
                           "VALUES('node-7', '127.0.0.1', 9)"),
                  SQLITE_OK);
    }
    EXPECT_NE(log().find("no server parameters stored"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(runOnce());
    EXPECT_NE(log().find("server parameters loaded: node id \"node-7\", signalling server 127.0.0.1:9"),
              std::string::npos)
        << log();
    testutil::RawSqlite raw(db);
    EXPECT_EQ(raw.value("SELECT count(*) FROM tb_param"), "1");
    EXPECT_EQ(raw.tables().size(), 4u);
}

// Between each of many changes made through local configuration, another program opens gwstore.db, reads
// and closes it, read-write as the sqlite3 program does and read-only as TableBrowser does. Each change
// must be visible to the next reader at once, the gateway must hold its locks on the file all along, and
// after a restart every change is there and the file is sound.
TEST_F(DatabaseProcess, ChangesSurviveOtherProgramsOpeningTheFile) {
    ASSERT_NO_FATAL_FAILURE(runOnce());  // the tables exist before anyone else opens the file
    fixtures::UdpPeer probe;
    int port;
    {
        fixtures::UdpPeer spare;  // a port that was free a moment ago
        port = spare.port();
    }
    testutil::writeFile(dir_.file("cfg.ini"),
                        "[local_config_port]\nlocal_config_port_udp=" + std::to_string(port) + "\n");
    const std::string db = dir_.file("gwstore.db");

    std::size_t before = log().size();
    platform::Child gw = gw_.run();
    ASSERT_GT(gw.pid, 0);
    ASSERT_TRUE(gw_.waitStarted(before)) << log();
    ASSERT_TRUE(gw_.logHas("local configuration channel start success", before)) << log();

    // A datagram may be lost under load; the commands are idempotent, so one is sent again.
    auto ask = [&](const std::string& text) {
        std::string reply;
        for (int attempt = 0; attempt < 2; ++attempt)
            if (probe.sendTo(port, text) && probe.receive(reply, 5000)) return reply;
        return std::string("(no answer)");
    };
    // One whole session of another program: open, read, close.
    auto rows = [&](int flags, const std::string& id) {
        testutil::RawSqlite other(db, flags);
        return other.value("SELECT count(*) FROM tb_device WHERE dev_id = '" + id + "'");
    };
    auto seenBy = [&](const std::string& id, const char* count) {
        return testutil::waitFor([&] { return rows(SQLITE_OPEN_READWRITE, id) == count; }) &&
               rows(SQLITE_OPEN_READONLY, id) == count;
    };

    constexpr int kCameras = 120;
    for (int i = 0; i < kCameras; ++i) {
        const std::string id = "cam-" + std::to_string(i);
        ASSERT_EQ(ask(R"({"cmd":"cameraConfig","msgId":"a","data":[{"cameraId":")" + id +
                      R"(","cameraIP":"127.0.0.1","cameraPort":554}]})"),
                  R"({"cmd":"cameraConfig","msgId":"a","resultCode":0})")
            << log().substr(before);
        ASSERT_TRUE(seenBy(id, "1")) << id << " added but not in the file";
    }
    EXPECT_GT(fixtures::locksHeld(gw.pid, db), 0) << "the gateway holds no lock on gwstore.db";
    for (int i = 0; i < kCameras; i += 2) {
        const std::string id = "cam-" + std::to_string(i);
        ASSERT_EQ(ask(R"({"cmd":"deleteDevice","msgId":"d","data":[{"deviceId":")" + id + R"("}]})"),
                  R"({"cmd":"deleteDevice","msgId":"d","resultCode":0})");
        ASSERT_TRUE(seenBy(id, "0")) << id << " deleted but still in the file";
    }
    EXPECT_GT(fixtures::locksHeld(gw.pid, db), 0) << "the gateway holds no lock on gwstore.db";
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(platform::waitChild(gw), 0);

    // The next run loads exactly the cameras left.
    before = log().size();
    ASSERT_NO_FATAL_FAILURE(runOnce());
    const std::string restart = log().substr(before);
    for (int i = 0; i < kCameras; ++i) {
        const std::string line = "camera cam-" + std::to_string(i) + " is not yet synced";
        EXPECT_EQ(restart.find(line) != std::string::npos, i % 2 == 1) << line;
    }
    testutil::RawSqlite raw(db);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.value("SELECT count(*) FROM tb_device"), std::to_string(kCameras / 2));
}

}  // namespace
