// The built ZvorMG program, copied into a temporary program directory and run as an operator would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "../../platform/standin.h"
#include "fixtures/gateway_program.h"
#include "platform/names.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

class GatewayProcess : public ::testing::Test {
  protected:
    platform::Child run(std::vector<std::string> args = {}, bool capture = false) {
        return gw_.run(std::move(args), capture);
    }
    int runToEnd(std::vector<std::string> args, std::string* out = nullptr) {
        return gw_.runToEnd(std::move(args), out);
    }
    std::string log() const { return gw_.log(); }
    bool logHas(const std::string& s) const { return gw_.logHas(s); }

    fixtures::GatewayProgram gw_;
    const testutil::TempDir& dir_ = gw_.dir();
    const std::string& exe_ = gw_.exe();
};

TEST_F(GatewayProcess, ArgumentTable) {
    TempDir unitRoot;
    testutil::SystemctlStandIn sc(unitRoot);
    struct Case {
        std::vector<std::string> args;
        bool registers;
    };
    const Case cases[] = {{{"/ReGiStEr"}, true},
                          {{"-register"}, true},
                          {{"/register2"}, false},
                          {{"register"}, false},
                          {{"--help"}, false}};
    for (const auto& c : cases) {
        std::filesystem::remove(sc.unitDir() + "/ZvorMG.service");
        std::string out;
        EXPECT_EQ(runToEnd(c.args, &out), 0) << c.args[0];
        EXPECT_EQ(testutil::exists(sc.unitDir() + "/ZvorMG.service"), c.registers) << c.args[0];
        EXPECT_EQ(out, c.registers ? "注册服务成功" : "") << c.args[0];
    }
    // One unknown argument never runs the service.
    EXPECT_FALSE(testutil::exists(dir_.file("log")));
}

TEST_F(GatewayProcess, RegisterWritesTheUnitAndEnablesWithoutStarting) {
    TempDir unitRoot;
    testutil::SystemctlStandIn sc(unitRoot);
    std::string out;
    ASSERT_EQ(runToEnd({"/register"}, &out), 0);
    EXPECT_EQ(out, "注册服务成功");
    std::string unit = testutil::readFile(sc.unitDir() + "/ZvorMG.service");
    EXPECT_NE(unit.find("ExecStart=\"" + exe_ + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WorkingDirectory=" + dir_.path() + "\n"), std::string::npos) << unit;
    EXPECT_EQ(sc.callLines(), (std::vector<std::string>{"daemon-reload|", "enable|ZvorMG.service|"}));

    // No writable unit directory: failure on the console, exit code still 0.
    setenv("ZVMG_UNIT_DIR", (unitRoot.path() + "/missing").c_str(), 1);
    out.clear();
    ASSERT_EQ(runToEnd({"-REGISTER"}, &out), 0);
    EXPECT_EQ(out, "注册服务失败\n");
}

// A copy of sleep under this path: a process that runs it is found by its file and its name.
platform::Child sleeperAt(const std::string& path) {
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return platform::spawn({path, "60"});
}

TEST_F(GatewayProcess, UnregisterStopsDisablesAndEndsLeftovers) {
    TempDir unitRoot;
    testutil::SystemctlStandIn sc(unitRoot);
    ASSERT_EQ(runToEnd({"/register"}), 0);
    // A left-over upload service process of the program directory is ended in every case; one of the
    // same name from another folder is someone else's and stays.
    platform::Child ossProc = sleeperAt(dir_.file(platform::kUploadServiceImageName));
    platform::Child decoy = sleeperAt(unitRoot.file(platform::kUploadServiceImageName));
    ASSERT_GT(ossProc.pid, 0);
    ASSERT_GT(decoy.pid, 0);
    std::filesystem::remove(sc.calls());

    // Standard error joins the output: the line about the ended process reaches it, and nothing about
    // logging that was not set up.
    std::string out;
    platform::Child unreg =
        platform::spawn({"/bin/sh", "-c", "exec \"$0\" -UnRegister 2>&1", exe_}, {.captureStdout = true});
    ASSERT_EQ(platform::waitChild(unreg, &out), 0);
    EXPECT_NE(out.find("撤销服务成功\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ended process"), std::string::npos) << out;
    EXPECT_EQ(out.find("log4cplus"), std::string::npos) << out;
    EXPECT_EQ(sc.callLines(),
              (std::vector<std::string>{"stop|--no-block|ZvorMG.service|", "is-active|ZvorMG.service|",
                                        "disable|ZvorMG.service|", "daemon-reload|"}));
    EXPECT_FALSE(testutil::exists(sc.unitDir() + "/ZvorMG.service"));
    EXPECT_EQ(platform::waitChild(ossProc), 128 + SIGTERM);
    EXPECT_EQ(platform::findProcessesByName(platform::kUploadServiceImageName),
              std::vector<pid_t>{decoy.pid});
    EXPECT_TRUE(platform::terminateProcess(decoy.pid));
}

TEST_F(GatewayProcess, RefusedStopEndsTheGatewayOfItsOwnFolderOnly) {
    TempDir unitRoot;
    testutil::SystemctlStandIn sc(unitRoot);
    ASSERT_EQ(runToEnd({"/register"}), 0);
    sc.setStopExit(1);
    // A running gateway (in its own program directory) that the refused stop leaves behind.
    platform::Child gw = run({});
    ASSERT_GT(gw.pid, 0);
    ASSERT_TRUE(gw_.waitStarted());

    // A program of the same name from another folder is not this installation's.
    TempDir other;
    platform::Child decoy = sleeperAt(other.file("ZvorMG"));
    ASSERT_GT(decoy.pid, 0);
    std::string out;
    platform::Child unreg = platform::spawn({exe_, "/unregister"}, {.captureStdout = true});
    EXPECT_EQ(platform::waitChild(unreg, &out), 0);
    EXPECT_EQ(out, "撤销服务成功\n");
    // The unregistering process never ends itself; the running gateway, which runs the same file, is
    // ended.
    EXPECT_EQ(platform::waitChild(gw), 0);  // SIGTERM is its stop control: a clean exit
    EXPECT_TRUE(logHas("ZvorMG media gateway is shut down"));
    std::vector<pid_t> left;
    EXPECT_EQ(platform::scanProcessesByFile(other.file("ZvorMG"), left), 0);
    EXPECT_EQ(left, std::vector<pid_t>{decoy.pid});
    EXPECT_TRUE(platform::terminateProcess(decoy.pid));
}

TEST_F(GatewayProcess, ForegroundRunLogsAndStopsOnSigterm) {
    testutil::writeFile(
        dir_.file("cfg.ini"),
        "[local_config_port]\nlocal_config_port_udp=0\n[local_signal_port]\nlocal_signal_port_udp=0\n");
    platform::Child gw = run({"two", "arguments"});
    ASSERT_GT(gw.pid, 0);
    ASSERT_TRUE(gw_.waitStarted());

    // A second instance exits at once without running start (the first keeps logging meanwhile).
    platform::Child second = run({});
    EXPECT_EQ(platform::waitChild(second), 0);
    const std::string banner = "media gateway starting";
    std::string afterSecond = log();
    EXPECT_EQ(afterSecond.find(banner), afterSecond.rfind(banner));

    ASSERT_EQ(kill(gw.pid, SIGTERM), 0);
    EXPECT_EQ(platform::waitChild(gw), 0);

    std::string text = log();
    std::regex pattern(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (INFO |ERROR) \{[A-Za-z0-9_.]+:\d+\} \[ZvorMG\]  .* $)");
    std::istringstream in(text);
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) EXPECT_TRUE(std::regex_match(l, pattern)) << l;
    EXPECT_GT(count, 5);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), count);
    EXPECT_EQ(text.find("channel start"), std::string::npos);  // both ports 0: no listener lines
    EXPECT_NE(text.find("local configuration UDP port not found"), std::string::npos);
    EXPECT_NE(text.find("ZvorMG media gateway is shut down"), std::string::npos);
    EXPECT_NE(text.find("signal 15 received"), std::string::npos);
}

}  // namespace
