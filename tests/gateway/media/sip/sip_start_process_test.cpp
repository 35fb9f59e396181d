// The built ZvorMG program with a stored SIP account and a stand-in SipAgent beside it: a "sipConfig"
// sent from before the start, so the first one is handled at the first moment the local configuration
// port answers, is weighed against the stored accounts as any later one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/database/gateway_db.h"
#include "fixtures/gateway_program.h"
#include "fixtures/loopback_peers.h"
#include "fixtures/raw_sqlite.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using fixtures::waitExit;

// The gateway's tables with two talk devices and the account 3001 of door-old, as a last run left them.
void storeRows(const std::string& path) {
    testutil::RawSqlite db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    for (const char* sql :
         {zvmg::kCreateTbParam, zvmg::kCreateTbDevice, zvmg::kCreateTbChannel, zvmg::kCreateTbSipDevice})
        ASSERT_EQ(db.exec(sql), SQLITE_OK) << sql;
    ASSERT_EQ(
        db.exec("INSERT INTO tb_device(dev_id, dev_type, plugin_name, update_flag) VALUES('door-old', "
                "'VOIP', 'ZVOR_LINUX_SDK', ''), ('door-new', 'VOIP', 'ZVOR_LINUX_SDK', '');"
                "INSERT INTO tb_sip_device VALUES('3001', 'pw', 'x.test', '2001', '2002', 'door-old');"),
        SQLITE_OK);
}

std::string sipConfig(const std::string& dev, const std::string& domain) {
    return R"({"cmd":"sipConfig","msgId":"s","data":[{"deviceId":")" + dev +
           R"(","sipAccount":"3001","sipClientPwd":"pw","sipDomain":")" + domain +
           R"(","dstSipAccount_1":"2001","dstSipAccount_2":"2002"}]})";
}

int spareUdpPort() {
    fixtures::UdpPeer spare;
    return spare.port();
}

struct Agent {
    int pid;
    std::string line;  // "device account domain"
};

// Every agent the stand-in has seen start, with the ones still running marked.
std::vector<Agent> agentsRunning(const std::string& file) {
    std::vector<Agent> running;
    std::istringstream in(testutil::readFile(file));
    int pid;
    std::string rest;
    while (in >> pid && std::getline(in, rest)) {
        const std::string cmdline = testutil::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
        const bool zombie = status.find(") Z ") != std::string::npos;
        if (cmdline.rfind("sleep", 0) == 0 && !zombie) running.push_back({pid, rest.substr(1)});
    }
    return running;
}

// A normal start serves the stored account; a "sipConfig" for another id at the first moment the port
// answers moves it there (one agent, one row), and two for the device that holds it change it as ever.
TEST(GatewaySipStart, ASipConfigAtTheFirstMomentThePortAnswersMovesTheStoredAccount) {
    struct Case {
        const char* name;
        std::vector<std::string> configs;  // sent in turn, the first from before the start
        std::string agent;                 // the one agent running afterwards
        std::string row;                   // the id of the row of 3001 afterwards
    };
    const Case cases[] = {
        {"a normal start", {}, "door-old 3001 x.test", "door-old"},
        {"another id", {sipConfig("door-new", "y.test")}, "door-new 3001 y.test", "door-new"},
        {"the id that holds it, twice",
         {sipConfig("door-old", "y.test"), sipConfig("door-old", "z.test")},
         "door-old 3001 z.test",
         "door-old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::GatewayProgram program;
        const testutil::TempDir& dir = program.dir();
        storeRows(dir.file("gwstore.db"));
        const std::string agents = dir.file("agents");
        testutil::writeFile(dir.file("SipAgent"),
                            "#!/bin/sh\nread pw\necho \"$$ $1 $2 $4\" >> " + agents + "\nexec sleep 60\n",
                            0755);
        const int port = spareUdpPort();
        testutil::writeFile(dir.file("cfg.ini"),
                            "[local_config_port]\nlocal_config_port_udp=" + std::to_string(port) +
                                "\n[local_signal_port]\nlocal_signal_port_udp=0\n");
        fixtures::UdpPeer sender;

        platform::Child gw = program.run();
        ASSERT_GT(gw.pid, 0);
        for (std::size_t i = 0; i < c.configs.size(); ++i) {
            // Sent until answered: the first one the port takes is handled at once.
            std::string reply;
            const auto end = std::chrono::steady_clock::now() + 10s;
            bool answered = false;
            while (!answered && std::chrono::steady_clock::now() < end) {
                sender.sendTo(port, c.configs[i]);
                answered = sender.receive(reply, 0);
                std::this_thread::sleep_for(100us);
            }
            ASSERT_TRUE(answered) << program.log();
            EXPECT_EQ(reply, R"({"cmd":"sipConfig","msgId":"s","resultCode":0})");
        }
        const bool started = program.waitStarted(0, 10s);
        const std::string want = c.agent;
        const bool served = testutil::waitFor(
            [&] {
                for (const Agent& a : agentsRunning(agents))
                    if (a.line == want) return true;
                return false;
            },
            10s);
        // Past a few watch passes (one a second), which start whatever agent was left to start.
        std::this_thread::sleep_for(1500ms);
        const std::vector<Agent> running = agentsRunning(agents);
        kill(gw.pid, SIGTERM);
        EXPECT_EQ(waitExit(gw, 10s), 0);
        const std::string log = program.log();
        ASSERT_TRUE(started) << log;
        ASSERT_TRUE(served) << testutil::readFile(agents) << log;
        ASSERT_EQ(running.size(), 1u) << testutil::readFile(agents);
        EXPECT_EQ(running[0].line, c.agent);
        testutil::RawSqlite raw(dir.file("gwstore.db"), SQLITE_OPEN_READONLY);
        EXPECT_EQ(raw.rows("SELECT dev_id FROM tb_sip_device WHERE sip_account = '3001'"),
                  (std::vector<std::vector<std::string>>{{c.row}}));
        if (c.row == "door-new") {
            EXPECT_NE(log.find("SIP account of device door-old moved to device door-new"), std::string::npos)
                << log;
        }
    }
}

}  // namespace
