// The built ZvmgOssServer in a temporary program directory, as an operator runs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/fake_oss.h"
#include "fixtures/forward_proxy.h"
#include "fixtures/name_service.h"
#include "oss_tree.h"
#include "platform/process.h"
#include "platform/standin.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Each Program is a separate installation: the built binary is copied into a fresh TempDir, so
// every test runs and logs in a folder of its own.
struct Program {
    testutil::TempDir dir;
    // `exe` is declared after `dir`, so `dir` is already constructed when its path is used here;
    // swapping the two members would read a TempDir that does not exist yet.
    std::string exe = dir.file("ZvmgOssServer");
    Program() {
        // The owner_all permission lets the copy be executed.
        std::filesystem::copy_file(ZVMG_OSS_BINARY, exe);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir.file("lock"));
        // The spawned program inherits this variable, which points it at a lock folder inside this
        // installation. The overwrite flag 1 replaces a value left by an earlier test.
        setenv("ZVMG_LOCK_DIR", dir.file("lock").c_str(), 1);
    }
    // Unset on destruction, so a test run later without a Program does not inherit a folder that
    // is already gone.
    ~Program() { unsetenv("ZVMG_LOCK_DIR"); }
    // The program's default log location inside its folder; the tests read it to print context on
    // failure and to find the lines they look for.
    std::string log() const { return testutil::readFile(dir.file("log/ZvmgOssServer.log")); }
    // cfg.ini naming `store` and its credentials, then `more`.
    void settingsFor(const fixtures::FakeOss& store, const std::string& more = "") const {
        // Written with mode 0600. An empty `more` leaves only the [oss_info] section.
        testutil::writeFile(dir.file("cfg.ini"),
                            "[oss_info]\noss_url=" + store.endpoint() + "\noss_key=" + store.options().keyId +
                                "\noss_secret=" + store.options().secret +
                                "\noss_bucket_name=zv-clips\noss_project_no=P1\n" + more,
                            0600);
    }
    // `args` is taken by value, so the binary can be prepended as argv[0] without changing the
    // caller's vector.
    platform::Child run(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), exe);
        return platform::spawn(args, {.quiet = true});
    }
    // SIGTERM; the exit code, or -1 when it did not end within `limit`.
    static int stop(platform::Child& c, std::chrono::milliseconds limit) {
        kill(c.pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(c.pid, &status, WNOHANG) == c.pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(10ms);
        }
        // A child still running after `limit` is passed to platform::terminateProcess, so it does
        // not outlive the test.
        platform::terminateProcess(c.pid, 100ms);
        return -1;
    }
};

// A clip under video/ is stored without the video/ prefix and a picture under pic/ without pic/.
// Once uploaded, the emptied camera folder is removed but video/ itself stays. The secret must
// appear in neither the log nor the log settings.
TEST(OssProgram, UploadsClipsAndPicturesAndStopsOnSigterm) {
    fixtures::FakeOss store;
    Program p;
    p.settingsFor(store, "[file_path_info]\ninterval_time=1\npic_interval_time=50\n");
    osstest::put(p.dir.path(), "video/cam1/20240101/c.mp4", "clip bytes");
    osstest::put(p.dir.path(), "pic/s_QK.jpeg", "picture bytes");
    platform::Child c = p.run();
    // On failure the program's log is printed after the assertion message.
    ASSERT_TRUE(testutil::waitFor([&] { return store.keys("zv-clips").size() == 2; }, 10s)) << p.log();
    EXPECT_EQ(store.object("zv-clips", "cam1/20240101/c.mp4"), "clip bytes");
    EXPECT_EQ(store.object("zv-clips", "s_QK.jpeg"), "picture bytes");
    ASSERT_TRUE(testutil::waitFor([&] { return !testutil::exists(p.dir.file("video/cam1")); }));
    EXPECT_TRUE(testutil::exists(p.dir.file("video")));

    // A SIGTERM must give exit status 0, not 128 from dying by the signal.
    EXPECT_EQ(Program::stop(c, 2s), 0);
    std::string log = p.log();
    EXPECT_NE(log.find("OssServer service Started."), std::string::npos);
    EXPECT_NE(log.find("OssServer Stoped."), std::string::npos);
    EXPECT_EQ(log.find(store.options().secret), std::string::npos);
    EXPECT_EQ(testutil::readFile(p.dir.file("osslogcfg.properties")).find(store.options().secret),
              std::string::npos);
}

// "silent" makes the fake store hold the bucket check open. The stop must cut the hanging request
// short, and the picture stays on disk because it was never uploaded.
TEST(OssProgram, StopsWithinASecondWhileTheStoreNeverAnswersTheBucketCheck) {
    fixtures::FakeOss store;
    store.acl("silent");  // accepts the connection and the request, never answers
    Program p;
    p.settingsFor(store);
    osstest::put(p.dir.path(), "pic/s_QK.jpeg", "picture bytes");
    platform::Child c = p.run();
    // Waiting until the silent request has been received makes sure the stop arrives while the
    // request hangs, not during an idle wait before it.
    ASSERT_TRUE(testutil::waitFor([&] { return store.stat("acl_silent") == 1; }, 10s)) << p.log();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Program::stop(c, 5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(testutil::exists(p.dir.file("pic/s_QK.jpeg")));
    EXPECT_NE(p.log().find("OssServer Stoped."), std::string::npos);
}

// An installation that reaches its store only through the proxy named in its environment.
TEST(OssProgram, UploadsThroughTheProxyNamedByTheEnvironment) {
    fixtures::FakeOss store;
    fixtures::ForwardProxy proxy;
    Program p;
    p.settingsFor(store);
    osstest::put(p.dir.path(), "pic/s_QK.jpeg", "picture bytes");
    // Set just before the spawn so the child inherits it, and unset right after so neither this
    // process nor later tests use the proxy.
    setenv("http_proxy", proxy.url().c_str(), 1);
    platform::Child c = p.run();
    unsetenv("http_proxy");
    ASSERT_TRUE(testutil::waitFor([&] { return store.keys("zv-clips").size() == 1; }, 10s)) << p.log();
    EXPECT_EQ(store.object("zv-clips", "s_QK.jpeg"), "picture bytes");
    EXPECT_EQ(Program::stop(c, 2s), 0);
    const auto seen = proxy.requests();
    // `rfind(x, 0) == 0` is a prefix test. The request line must use the absolute URL form sent to
    // a forward proxy, and the trailing space stops a longer key from matching.
    EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                           [&](const std::string& l) {
                               return l.rfind("PUT " + store.endpoint() + "/zv-clips/s_QK.jpeg ", 0) == 0;
                           }),
              seen.end());
}

// The name of the store, or of the proxy the environment names, cannot be resolved: its name server
// reads and never answers (in namespaces of the program's own). The stop still ends the program within
// 2 s, while the look-up hangs.
TEST(OssProgram, StopsWithinTwoSecondsWhileTheStoresNameNeverResolves) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
    // Own network and mount namespaces are only set up as root; other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    // In the first case the store's host name never resolves. In the second the store is a literal
    // address, so only the proxy's name needs the name server.
    struct Case {
        const char* what;
        const char* url;
        const char* proxy;  // http_proxy, or null
    } cases[] = {{"store's name", "http://oss.zvmg-test:9000", nullptr},
                 {"proxy's name", "http://127.0.0.1:9", "http://proxy.zvmg-test:3128"}};
    // Each case gets its own Program, so one case's logs and files cannot satisfy the other's
    // checks.
    for (const Case& k : cases) {
        Program p;
        testutil::writeFile(p.dir.file("cfg.ini"),
                            std::string("[oss_info]\noss_url=") + k.url +
                                "\noss_key=LTAItestkey0001\noss_secret=secret\noss_bucket_name=zv-clips\n"
                                "oss_project_no=P1\n",
                            0600);
        osstest::put(p.dir.path(), "pic/s_QK.jpeg", "picture bytes");
        // 0 stopped in time; 3 never looked the name up; 4 the stop failed or took too long.
        const int rc = fixtures::inChild([&] {
            // /etc/hosts is overlaid with only localhost, so the .zvmg-test names go to the silent
            // name server. If namespaces or the overlay are unavailable, the case is reported as
            // skipped.
            if (!fixtures::ownNetworkAndMounts() ||
                !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n"))
                return fixtures::kChildSkipped;
            fixtures::SilentNameServer dns;
            if (!dns.ok()) return fixtures::kChildSkipped;
            if (k.proxy) setenv("http_proxy", k.proxy, 1);
            platform::Child c = p.run();
            // If the name server was never asked, the stop would not be tested during a hanging
            // look-up, so the child is stopped and the case reports 3 instead of a misleading
            // pass.
            if (!dns.asked(20s)) {
                Program::stop(c, 5s);
                return 3;
            }
            const auto begin = std::chrono::steady_clock::now();
            const int exit = Program::stop(c, 10s);
            // Both conditions are required: exit 0 and less than 2 s from SIGTERM to exit.
            return exit == 0 && std::chrono::steady_clock::now() - begin < 2s ? 0 : 4;
        });
        // GTEST_SKIP returns from the test, so a skip in the first case also drops the second.
        if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no namespaces here";
        EXPECT_EQ(rc, 0) << k.what << "\n" << p.log();
        EXPECT_TRUE(testutil::exists(p.dir.file("pic/s_QK.jpeg"))) << k.what;
        EXPECT_NE(p.log().find("OssServer Stoped."), std::string::npos) << k.what;
    }
}

// Only oss_url is set, so oss_key is the first missing key. The 300 ms pause gives further
// settings checks time to run, so a line repeated on every check would be counted.
TEST(OssProgram, IncompleteSettingsLogOnceAndStopWithinASecond) {
    Program p;
    testutil::writeFile(p.dir.file("cfg.ini"), "[oss_info]\noss_url=http://127.0.0.1:9\n", 0600);
    platform::Child c = p.run();
    ASSERT_TRUE(
        testutil::waitFor([&] { return p.log().find("Oss Server Key Is Null.") != std::string::npos; }));
    std::this_thread::sleep_for(300ms);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Program::stop(c, 2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    std::string log = p.log();
    std::size_t lines = 0;
    // `++at` moves past each match, so find does not return the same position again.
    for (std::size_t at = 0; (at = log.find("Oss Server Key Is Null.", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u);
}

// A program folder moved elsewhere (an upgrade into a new folder, say) logs into the log/ of the folder it
// runs from, keeps the operator's other log settings and writes nothing where the folder was.
TEST(OssProgram, MovedFolderLogsIntoItsOwnFolder) {
    // The first run writes the default osslogcfg.properties; the operator's edit is then simulated
    // on that file.
    Program p;
    platform::Child first = p.run();
    ASSERT_TRUE(
        testutil::waitFor([&] { return p.log().find("start OssServer service.") != std::string::npos; }));
    EXPECT_EQ(Program::stop(first, 2s), 0);
    const std::string props = p.dir.file("osslogcfg.properties");
    std::string text = testutil::readFile(props);
    const std::size_t at = text.find("MaxBackupIndex=10");
    ASSERT_NE(at, std::string::npos) << text;
    // 17 is the length of "MaxBackupIndex=10" (15 characters for the key and '=', plus "10").
    text.replace(at, 17, "MaxBackupIndex=3");
    testutil::writeFile(props, text);

    testutil::TempDir parent;
    const std::string moved = parent.file("zvmg-2");
    // With log/ removed before the move, a start line found in the moved folder's log can only
    // come from the second run.
    std::filesystem::remove_all(p.dir.file("log"));
    std::filesystem::rename(p.dir.path(), moved);
    // The old lock path no longer exists after the rename; the Program destructor still unsets the
    // variable.
    setenv("ZVMG_LOCK_DIR", (moved + "/lock").c_str(), 1);
    // Spawned by its new path, since p.exe still names the old location.
    platform::Child second = platform::spawn({moved + "/ZvmgOssServer"}, {.quiet = true});
    const std::string log = moved + "/log/ZvmgOssServer.log";
    ASSERT_TRUE(testutil::waitFor([&] {
        return testutil::readFile(log).find("start OssServer service.") != std::string::npos;
    })) << testutil::readFile(moved + "/osslogcfg.properties");
    EXPECT_EQ(Program::stop(second, 2s), 0);
    // The old folder must not reappear, which would show a log or settings file written to the old
    // path.
    EXPECT_FALSE(testutil::exists(p.dir.path()));
    text = testutil::readFile(moved + "/osslogcfg.properties");
    EXPECT_NE(text.find("\nlog4cplus.appender.OssFile.File=" + log + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MaxBackupIndex=3\n"), std::string::npos) << text;
}

// An operator's time-based log (a file a period) under the appender whose File line each start points at
// this folder, and under a name of its own: only that exact line is rewritten, the log goes on in the file
// it was in, the settings file keeps its mode, and the stop closes the appender (which rolls the lines over
// to the pattern's name) before the program ends, with status 0.
TEST(OssProgram, TimeBasedLogKeepsItsLinesAndStopsCleanly) {
    // In the first case the default appender is written with spaces around '='. In the second an
    // operator-named appender uses its own file name. Both cases must end with the canonical
    // "File=" line.
    struct Case {
        const char* appender;
        const char* fileLine;  // how the operator wrote its File line: its key and separator
        const char* base;      // the log file's name without ".log"
    } cases[] = {{"OssFile", "log4cplus.appender.OssFile.File = ", "ZvmgOssServer"},
                 {"Daily", "log4cplus.appender.Daily.File=", "daily"}};
    for (const Case& k : cases) {
        Program p;
        const std::string a = std::string("log4cplus.appender.") + k.appender;
        const std::string log = p.dir.file("log/" + std::string(k.base) + ".log");
        const std::string pattern =
            a + ".FilenamePattern=" + p.dir.file("log/") + k.base + ".%d{yyyy-MM-dd}.log\n";
        const std::string props = p.dir.file("osslogcfg.properties");
        // Mode 0664 differs from the 0600 used elsewhere, so the final stat shows that rewriting
        // the file kept its mode.
        testutil::writeFile(props,
                            "log4cplus.logger.ZvMGDaemonLog=INFO, " + std::string(k.appender) + "\n" + a +
                                "=log4cplus::TimeBasedRollingFileAppender\n" + k.fileLine + log + "\n" +
                                pattern + a + ".CreateDirs=true\n" + a +
                                ".layout=log4cplus::PatternLayout\n" + a +
                                ".layout.ConversionPattern=%-5p %m%n\n",
                            0664);
        std::filesystem::create_directories(p.dir.file("log"));
        // The earlier line shows the appender appends to the existing file rather than truncating
        // it.
        testutil::writeFile(log, "earlier line\n");

        platform::Child c = p.run();
        ASSERT_TRUE(testutil::waitFor([&] {
            return testutil::readFile(log).find("INFO  start OssServer service.") != std::string::npos;
        })) << k.appender
            << "\n"
            << testutil::readFile(props) << testutil::readFile(log);
        EXPECT_EQ(testutil::readFile(log).rfind("earlier line\nINFO  start OssServer service.\n", 0), 0u)
            << testutil::readFile(log);
        EXPECT_EQ(Program::stop(c, 2s), 0) << k.appender;

        // After the stop, every file named "<base>." other than "<base>.log" counts as rolled
        // output; their contents are joined before the checks.
        std::string rolled;
        for (const auto& e : std::filesystem::directory_iterator(p.dir.file("log"))) {
            const std::string name = e.path().filename().string();
            if (name.rfind(std::string(k.base) + ".", 0) == 0 && name != std::string(k.base) + ".log")
                rolled += testutil::readFile(e.path().string());
        }
        EXPECT_EQ(rolled.rfind("earlier line\nINFO  start OssServer service.\n", 0), 0u)
            << k.appender << rolled;
        EXPECT_NE(rolled.find("INFO  OssServer Stoped.\n"), std::string::npos) << k.appender << rolled;

        const std::string text = testutil::readFile(props);
        // Only the File line is normalised to "<appender>.File=<log>"; the FilenamePattern line
        // must be unchanged.
        EXPECT_NE(text.find("\n" + a + ".File=" + log + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n" + pattern), std::string::npos) << text;
        struct stat st {};
        ASSERT_EQ(stat(props.c_str(), &st), 0);
        // Masking with 07777 compares permission and special bits only, dropping the file-type
        // bits from st_mode.
        EXPECT_EQ(st.st_mode & 07777, 0664u) << k.appender;
    }
}

// The second run shares the first's ZVMG_LOCK_DIR. waitChild blocks until it exits, so a second
// instance that kept running would hang here instead of failing.
TEST(OssProgram, SecondInstanceEndsAtOnce) {
    Program p;
    platform::Child first = p.run();
    ASSERT_TRUE(
        testutil::waitFor([&] { return p.log().find("start OssServer service.") != std::string::npos; }));
    platform::Child second = p.run();
    EXPECT_EQ(platform::waitChild(second), 0);
    EXPECT_EQ(Program::stop(first, 2s), 0);
}

// A bare "register", "/start" and "-registerx" all exit 0 and write neither the unit nor the log
// settings. "/ReGiStEr" shows the slash form is matched regardless of case.
TEST(OssProgram, RegisterWritesAndStartsTheUnitOtherArgumentsDoNothing) {
    Program p;
    testutil::SystemctlStandIn sc(p.dir);
    for (const char* arg : {"register", "/start", "-registerx"}) {
        platform::Child c = p.run({arg});
        EXPECT_EQ(platform::waitChild(c), 0);
    }
    EXPECT_FALSE(testutil::exists(sc.unitDir() + "/ZvmgOssServer.service"));
    EXPECT_FALSE(testutil::exists(p.dir.file("osslogcfg.properties")));

    platform::Child c = p.run({"/ReGiStEr"});
    EXPECT_EQ(platform::waitChild(c), 0);
    std::string unit = testutil::readFile(sc.unitDir() + "/ZvmgOssServer.service");
    EXPECT_NE(unit.find(p.exe), std::string::npos);
    auto calls = sc.callLines();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "enable|--now|ZvmgOssServer.service|"), calls.end());
}

// A stop the service manager refuses: the upload service process of this program directory is ended
// by its file; a program of the same name from another folder is not this installation's and stays.
TEST(OssProgram, UnregisterWithARefusedStopEndsOnlyThisFoldersProgram) {
    Program p;
    testutil::SystemctlStandIn sc(p.dir);
    platform::Child reg = p.run({"/register"});
    ASSERT_EQ(platform::waitChild(reg), 0);
    sc.setStopExit(1);
    platform::Child running = p.run();
    ASSERT_GT(running.pid, 0);
    ASSERT_TRUE(
        testutil::waitFor([&] { return p.log().find("start OssServer service.") != std::string::npos; }));
    testutil::TempDir other;
    const std::string decoyPath = other.file("ZvmgOssServer");
    // The decoy is /bin/sleep under the same file name in another folder, so matching by name
    // alone would also end it.
    std::filesystem::copy_file("/bin/sleep", decoyPath);
    std::filesystem::permissions(decoyPath, std::filesystem::perms::owner_all);
    platform::Child decoy = platform::spawn({decoyPath, "60"});
    ASSERT_GT(decoy.pid, 0);

    std::string out;
    platform::Child unreg = platform::spawn({p.exe, "/unregister"}, {.captureStdout = true});
    EXPECT_EQ(platform::waitChild(unreg, &out), 0);
    EXPECT_EQ(out, "撤销服务成功\n");
    EXPECT_FALSE(testutil::exists(sc.unitDir() + "/ZvmgOssServer.service"));
    // SIGTERM is the service's stop: a clean exit.
    EXPECT_EQ(platform::waitChild(running), 0);
    std::vector<pid_t> left;
    // Scanning by the decoy's full path must find only the decoy, which shows it survived; it is
    // then ended by hand.
    EXPECT_EQ(platform::scanProcessesByFile(decoyPath, left), 0);
    EXPECT_EQ(left, std::vector<pid_t>{decoy.pid});
    EXPECT_TRUE(platform::terminateProcess(decoy.pid));
}

}  // namespace
