// The built ZvorMG program, copied into a temporary program directory: its start creates the tables of
// a new "gwstore.db" there and loads the stored server parameters.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/raw_sqlite.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

class DatabaseProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = dir_.file("ZvorMG");
        std::filesystem::copy_file(ZVMG_BINARY, exe_);
        std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir_.file("lock"));
        setenv("ZVMG_LOCK_DIR", dir_.file("lock").c_str(), 1);
        testutil::writeFile(dir_.file("cfg.ini"), "[local_config_port]\nlocal_config_port_udp=0\n");
    }
    void TearDown() override { unsetenv("ZVMG_LOCK_DIR"); }

    // One run of the gateway until its start is complete, then a normal stop.
    void runOnce() {
        std::size_t before = log().size();
        platform::Child gw = platform::spawn({exe_}, {.quiet = true});
        ASSERT_GT(gw.pid, 0);
        bool started = testutil::waitFor(
            [&] { return log().find("firewall rule ZVMG_allow (out)", before) != std::string::npos; });
        kill(gw.pid, SIGTERM);
        EXPECT_EQ(platform::waitChild(gw), 0);
        ASSERT_TRUE(started) << log();
    }
    std::string log() const { return testutil::readFile(dir_.file("log/ZvorMG.log")); }

    testutil::TempDir dir_;
    std::string exe_;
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
                           "VALUES('node-7', '198.51.100.7', 7000)"),
                  SQLITE_OK);
    }
    EXPECT_NE(log().find("no server parameters stored"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(runOnce());
    EXPECT_NE(log().find("server parameters loaded: node id \"node-7\", signalling server 198.51.100.7:7000"),
              std::string::npos)
        << log();
    testutil::RawSqlite raw(db);
    EXPECT_EQ(raw.value("SELECT count(*) FROM tb_param"), "1");
    EXPECT_EQ(raw.tables().size(), 4u);
}

}  // namespace
