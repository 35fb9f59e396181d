// The built ZvorMG program recording from the RTSP test camera while one of its record roots lies on a
// share that never answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/gateway_program.h"
#include "fixtures/loopback_peers.h"
#include "fixtures/unanswering_mount.h"
#include "platform/process.h"
#include "rtsp_camera_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using fixtures::waitExit;

int freeUdpPort() {
    fixtures::UdpPeer p;
    return p.port();
}

// A command to the local configuration port and its answer.
std::string ask(const fixtures::UdpPeer& requester, int port, const std::string& command) {
    std::string answer;
    if (!requester.sendTo(port, command) || !requester.receive(answer, 15000)) return "no answer";
    return answer;
}

// A record root on a share whose server is gone: the clean-up of left part files waits there for good,
// and nothing else does. The start completes, a clip goes to video/ (whose left part file is removed
// meanwhile), and SIGTERM ends the gateway within 2 s.
TEST(RecordProgram, ARecordRootThatNeverAnswersHoldsOnlyItsOwnCleanUp) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    const std::string share = dir.file("share");
    fixture::RtspCamera camera;
    ASSERT_TRUE(camera.start());
    fixtures::UdpPeer requester;
    const int configPort = freeUdpPort();
    setenv("ZVMG_LOCAL_REPLY_PORT", std::to_string(requester.port()).c_str(), 1);
    testutil::writeFile(dir.file("cfg.ini"),
                        "[local_config_port]\nlocal_config_port_udp=" + std::to_string(configPort) +
                            "\n[file_path_info]\nenable_record=1\nrecord_interval_time=1\n"
                            "record_roots=" +
                            share + "\n");
    const std::string left = "video/20261214/old/cut.mp4.0123456789abcdef.part";
    std::filesystem::create_directories(std::filesystem::path(dir.file(left)).parent_path());
    testutil::writeFile(dir.file(left), "cut off");
    const std::string clip = dir.file("video/20261214/ev1/clip1.mp4");

    bool started = false, cameraAdded = false, clipWritten = false;
    std::string recordAnswer;
    int exitCode = 0;
    std::chrono::steady_clock::duration stopTook{};
    // LeakSanitizer's check at exit (sanitizer builds) first stops every thread, and a thread waiting on a
    // FUSE server cannot be stopped, only killed: there the gateway would never end. Its stop is what is
    // measured here; leaks are checked by the other tests.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string savedSanitizer = sanitizer ? sanitizer : "";
    setenv("ASAN_OPTIONS", (savedSanitizer + (sanitizer ? ":" : "") + "detect_leaks=0").c_str(), 1);
    const bool mounted = fixtures::withUnansweringMount(share, [&] {
        platform::Child gw = program.run();
        if (gw.pid <= 0) return;
        started = program.waitStarted(0, 10s);
        if (started) {
            const std::string config =
                R"({"cmd":"cameraConfig","msgId":"c1","msgType":"req","data":[{"cameraId":"cam-r1",)"
                R"("cameraIP":"127.0.0.1","cameraUserName":"","cameraPassword":"","mainRtspUri":")" +
                camera.url("/main") + R"(","subRtspUri":")" + camera.url("/sub") + R"("}]})";
            cameraAdded = ask(requester, configPort, config).find(R"("resultCode":0)") != std::string::npos &&
                          testutil::waitFor([&] { return program.logHas("cmd = videoRecord"); }, 15s);
        }
        if (cameraAdded) {
            std::this_thread::sleep_for(3s);  // frames before the command
            recordAnswer =
                ask(requester, configPort,
                    R"({"cmd":"recodeVideo","msgId":"r1","msgType":"req","data":[{"deviceId":"cam-r1",)"
                    R"("eventId":"ev1","eventDate":"20261214","fileName":"clip1","eventTime":1}]})");
            clipWritten = testutil::waitFor([&] { return testutil::exists(clip); }, 40s);
        }
        kill(gw.pid, SIGTERM);
        const auto stopAt = std::chrono::steady_clock::now();
        exitCode = waitExit(gw, 2s);
        stopTook = std::chrono::steady_clock::now() - stopAt;
    });
    unsetenv("ZVMG_LOCAL_REPLY_PORT");
    if (sanitizer)
        setenv("ASAN_OPTIONS", savedSanitizer.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    if (!mounted) GTEST_SKIP() << "needs root, a mount namespace and /dev/fuse";

    const std::string log = program.log();
    ASSERT_TRUE(started) << log;
    EXPECT_NE(log.find("video recording is started"), std::string::npos) << log;
    EXPECT_NE(log.find("management platform SDK is started"), std::string::npos) << log;
    ASSERT_TRUE(cameraAdded) << log;
    EXPECT_NE(recordAnswer.find(R"("resultCode":0)"), std::string::npos) << recordAnswer;
    EXPECT_TRUE(clipWritten) << log;
    if (clipWritten) {
        EXPECT_GT(std::filesystem::file_size(clip), 10000u);
    }
    EXPECT_EQ(exitCode, 0) << "SIGTERM took " << std::chrono::duration<double>(stopTook).count() << " s\n"
                           << log;
    EXPECT_NE(log.find("ZvorMG media gateway is shut down"), std::string::npos) << log;
    // video/ was cleaned; the walk of the share never ended.
    EXPECT_FALSE(testutil::exists(dir.file(left)));
    EXPECT_NE(log.find("removal of left part files below " + dir.file("video") + " ended: 1 removed"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("removal of left part files below " + share + " ended"), std::string::npos) << log;
}

}  // namespace
