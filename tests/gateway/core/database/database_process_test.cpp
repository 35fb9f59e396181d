// The built ZvorMG program, copied into a temporary program directory: its start creates the tables of
// a new "gwstore.db" there and loads the stored server parameters.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/gateway_program.h"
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

}  // namespace
