// The camera library's RTSP path against the rtsp_camera test peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/h264_au.h"
#include "camera/onvif_video_device.h"
#include "camera_receiver.h"
#include "fixtures/log_capture.h"
#include "h264_probe.h"
#include "rtsp_camera_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stall timeout is 5 s unless a test asks for less; the lost-report tests pass 1000 ms so the
// report comes sooner.
camera::Timings testTimings(std::chrono::milliseconds stall = 5000ms) {
    camera::Timings t;
    t.openTimeout = 4000ms;
    t.stallTimeout = stall;
    t.requestTimeout = 2000ms;
    return t;
}

std::unique_ptr<IOnvifVideoDevice> makeDevice(const camera::Timings& t = testTimings()) {
    return std::unique_ptr<IOnvifVideoDevice>(camera::createOnvifVideoDevice(t));
}

// Returns the low 5 bits of the byte after a leading 4-byte start code 00 00 00 01, so 0x67 gives
// 7. It returns -1 when the unit is too short or starts any other way, such as with a 3-byte start
// code.
int firstNalType(const std::string& au) {
    return au.size() > 4 && au.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 ? (au[4] & 0x1f) : -1;
}

// Every NAL unit has a 4-byte start code and every IDR has SPS and PPS in front of it.
void expectFrameContract(const std::string& au) {
    // The loop stops at the first IDR, so only the parameter sets ahead of that IDR are required,
    // and start-code lengths are checked only up to there.
    auto nals = camera::splitAnnexB(reinterpret_cast<const std::uint8_t*>(au.data()), au.size());
    ASSERT_FALSE(nals.empty());
    bool sps = false, pps = false;
    for (const auto& n : nals) {
        EXPECT_EQ(4u, n.codeBytes);
        if (n.type == camera::kNalSps) sps = true;
        if (n.type == camera::kNalPps) pps = true;
        if (n.type == camera::kNalIdr) {
            EXPECT_TRUE(sps && pps) << "IDR without parameter sets in front";
            break;
        }
    }
}

struct StreamCase {
    const char* mount;
    int width;
    int height;
    bool callbackBeforePlay;
};

// Names the case in gtest's failure output.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.mount << (c.callbackBeforePlay ? ", callback set before play" : ", callback set after play");
}

class CameraStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CameraStream, FirstFrameFastStartsWithSpsAndDecodes) {
    const StreamCase& c = GetParam();
    fixture::RtspCamera cam;
    ASSERT_TRUE(cam.start());
    auto dev = makeDevice();
    CameraReceiver r;
    if (c.callbackBeforePlay) dev->setDataCallBack(&CameraReceiver::callback, &r);
    auto t0 = Clock::now();
    ASSERT_EQ(0, dev->realPlayByUrl(cam.url(c.mount).c_str(), "", ""));
    if (!c.callbackBeforePlay) dev->setDataCallBack(&CameraReceiver::callback, &r);
    // The wait gets what is left of 2 s after realPlay returned: if realPlay took 600 ms, 1400 ms
    // remain, and a negative rest makes the wait a single check.
    ASSERT_TRUE(
        r.waitFrames(1, 2000ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)))
        << "no frame within 2 s of realPlay";
    // The first-frame delay is written into the test report as first_frame_ms.
    RecordProperty(
        "first_frame_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(r.firstFrameAt - t0).count()));
    ASSERT_TRUE(r.waitFrames(30));
    dev->stopRealPlay();

    // The first frame must open with an SPS and carry the key-frame code, whether the callback was
    // set before or after realPlay.
    EXPECT_EQ(camera::kNalSps, firstNalType(r.frames[0]));
    EXPECT_EQ(CAMERA_KEY_FRAME, r.codes[0]);
    fixture::H264Probe probe;
    for (std::size_t i = 0; i < 30; ++i) {
        expectFrameContract(r.frames[i]);
        probe.feed(r.frames[i]);
    }
    EXPECT_EQ(0, probe.errors);
    // One picture may be missing from the 30 frames fed to the probe.
    EXPECT_GE(probe.pictures, 29);
    EXPECT_EQ(c.width, probe.width);
    EXPECT_EQ(c.height, probe.height);
    EXPECT_EQ(0, r.lost);
}

INSTANTIATE_TEST_SUITE_P(Mounts, CameraStream,
                         ::testing::Values(StreamCase{"/main", 640, 360, true},
                                           StreamCase{"/sub", 320, 180, true},
                                           StreamCase{"/main", 640, 360, false}),
                         [](const auto& info) {
                             // mount + 1 skips the leading '/', so the first case is named
                             // main_CallbackFirst.
                             return std::string(info.param.mount + 1) +
                                    (info.param.callbackBeforePlay ? "_CallbackFirst" : "_CallbackAfterPlay");
                         });

class CameraCredentials : public ::testing::TestWithParam<const char*> {};

TEST_P(CameraCredentials, PasswordWithUrlCharactersWorksAndWrongOneFails) {
    const std::string password = "p@ss:w/rd%1";
    testutil::TempDir dir;
    fixture::RtspCamera cam;
    ASSERT_TRUE(cam.start(fixture::RtspCamera::Options::withAuth(GetParam(), "admin", password, dir.path())));
    testutil::LogCapture log;

    {
        auto dev = makeDevice();
        CameraReceiver r;
        dev->setDataCallBack(&CameraReceiver::callback, &r);
        // A wrong password and missing credentials both fail to open, and neither hands anything
        // to the receiver.
        EXPECT_NE(0, dev->realPlayByUrl(cam.url().c_str(), "admin", "p@ss:w/rd%2"));
        EXPECT_NE(0, dev->realPlayByUrl(cam.url().c_str(), "", ""));
        EXPECT_EQ(0u, r.frameCount());
        EXPECT_EQ(0, r.lostCount());
    }
    {
        auto dev = makeDevice();
        CameraReceiver r;
        dev->setDataCallBack(&CameraReceiver::callback, &r);
        ASSERT_EQ(0, dev->realPlayByUrl(cam.url().c_str(), "admin", password.c_str()));
        EXPECT_TRUE(r.waitFrames(5));
    }
    EXPECT_TRUE(log.contains("cannot be opened"));
    // The camera's answer to the refused login is in the line, at ERROR.
    EXPECT_EQ(40000, log.levelOf("answered 401"));
    // Neither the password nor its percent-encoded form, with '@' as %40, may appear anywhere in
    // the log.
    EXPECT_EQ(0, log.count("p@ss"));
    EXPECT_EQ(0, log.count("p%40ss"));
}

INSTANTIATE_TEST_SUITE_P(Auth, CameraCredentials, ::testing::Values("basic", "digest"));

// A TCP listener that tells whether anybody connected.
class Listener {
  public:
    // Port 0 lets the kernel choose a loopback port; the socket is non-blocking, so connected()
    // does not wait.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    // Accepts and closes at most one pending connection; returns true only if one was waiting.
    bool connected() {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(CameraUrl, OtherSchemesAreRefusedWithoutOpeningAnything) {
    Listener listener;
    const std::string port = std::to_string(listener.port());
    const std::string urls[] = {
        "file:///etc/passwd",
        "http://127.0.0.1:" + port + "/main",
        "tcp://127.0.0.1:" + port,
        "rtp://127.0.0.1:" + port,
        "/etc/passwd",
        "rtsp://127.0.0.1:" + port + "/ma in",
    };
    testutil::LogCapture log;
    auto dev = makeDevice();
    CameraReceiver r;
    dev->setDataCallBack(&CameraReceiver::callback, &r);
    // Every URL, including the rtsp one with a space in its path, must return exactly -1 and log
    // one ERROR line containing "refused", without any connection reaching the listener.
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(-1, dev->realPlayByUrl(url.c_str(), "admin", "secret"));
    }
    EXPECT_FALSE(listener.connected());
    EXPECT_EQ(0u, r.frameCount());
    EXPECT_EQ(static_cast<int>(std::size(urls)), log.count("refused"));
    EXPECT_EQ(40000, log.levelOf("refused"));
    // The password given with each refused URL never reaches the log.
    EXPECT_EQ(0, log.count("secret"));
}

// A camera and an object of ours that plays one of its streams into a receiver.
class PlayingCamera : public ::testing::Test {
  protected:
    // Starts the camera and opens one of its streams; the result of realPlayByUrl.
    int open(const std::string& mount, const camera::Timings& timings) {
        // Returns -100 when the camera itself did not start.
        if (!cam.start()) return -100;
        dev = makeDevice(timings);
        dev->setDataCallBack(&CameraReceiver::callback, &r);
        return dev->realPlayByUrl(cam.url(mount).c_str(), "", "");
    }
    // Plays the main stream until a few frames came.
    void play(std::chrono::milliseconds stall = 5000ms) {
        // The receiver is registered before realPlayByUrl, and play asserts that at least 3 frames
        // arrive within 5 s.
        ASSERT_EQ(0, open("/main", testTimings(stall)));
        ASSERT_TRUE(r.waitFrames(3));
    }

    fixture::RtspCamera cam;
    CameraReceiver r;
    std::unique_ptr<IOnvifVideoDevice> dev;
};

class CameraFrames : public PlayingCamera {};

TEST_F(CameraFrames, AnotherCodecIsRefusedAtOpen) {
    testutil::LogCapture log;
    // The /jpeg stream is refused at open with an ERROR line naming H.264, and no frame is
    // delivered.
    EXPECT_NE(0, open("/jpeg", testTimings()));
    EXPECT_EQ(40000, log.levelOf("only H.264"));
    EXPECT_EQ(0u, r.frameCount());
}

TEST_F(CameraFrames, FramesOverTheLimitAreDroppedWithALogLine) {
    testutil::LogCapture log;
    // The camera takes a while for each of these frames, the more so on a busy machine.
    auto t = testTimings(15000ms);
    t.openTimeout = 15000ms;
    // Opening may take up to 15 s here, and the first drop may take up to 20 s to be logged.
    ASSERT_EQ(0, open("/huge", t));
    EXPECT_TRUE(testutil::waitFor([&] { return log.contains("dropped"); }, 20000ms));
    // More frames go by in these 1.5 s, so logging one line per frame would give a count above
    // one.
    std::this_thread::sleep_for(1500ms);
    dev->stopRealPlay();
    EXPECT_EQ(40000, log.levelOf("dropped"));
    EXPECT_EQ(1, log.count("dropped")) << "repeats are counted, not logged one by one";
    EXPECT_EQ(0u, r.frameCount());
    EXPECT_EQ(0, r.lostCount());
}

// Keep-alives go out while the stream plays; their answers come between the stream's frames and are read
// without disturbing it.
TEST(CameraKeepAlive, AnswersBetweenFramesLeaveTheStreamWhole) {
    fixture::RtspCamera cam;
    fixture::RtspCamera::Options o;
    o.sessionTimeout = 2;  // a keep-alive every second
    ASSERT_TRUE(cam.start(o));
    auto dev = makeDevice();
    CameraReceiver r;
    dev->setDataCallBack(&CameraReceiver::callback, &r);
    ASSERT_EQ(0, dev->realPlayByUrl(cam.url().c_str(), "", ""));
    // The camera's OPTIONS answer lists GET_PARAMETER (as one comma-separated "Public" header), so
    // the keep-alives are GET_PARAMETER; the only OPTIONS is the open's.
    int keepAlives = 0;
    int options = 0;
    for (auto end = Clock::now() + 15s; keepAlives < 3 && Clock::now() < end;)
        for (const std::string& line : cam.takeLines(200ms)) {
            keepAlives += line == "REQUEST GET_PARAMETER";
            options += line == "REQUEST OPTIONS";
        }
    ASSERT_GE(keepAlives, 3) << "GET_PARAMETER keep-alives the camera answered";
    EXPECT_EQ(1, options);
    // At least 10 more frames must follow the keep-alives within 5 s.
    ASSERT_TRUE(r.waitFrames(r.frameCount() + 10)) << "frames stopped after the keep-alives";
    dev->stopRealPlay();

    fixture::H264Probe probe;
    // The lock keeps frames stable while the loop reads them.
    std::lock_guard lock(r.mutex);
    for (const std::string& f : r.frames) {
        expectFrameContract(f);
        probe.feed(f);
    }
    EXPECT_EQ(0, probe.errors);
    EXPECT_GE(probe.pictures, static_cast<int>(r.frames.size()) - 1);
    EXPECT_EQ(0, r.lost);
}

class CameraLost : public PlayingCamera {};
class CameraRelease : public PlayingCamera {};

TEST_F(CameraLost, FrozenCameraGivesOneLostReportAndPlayResumesAfterwards) {
    const auto stall = 1000ms;
    ASSERT_NO_FATAL_FAILURE(play(stall));
    cam.freeze();
    auto frozenAt = Clock::now();
    // The wait allows 4 s, but the check below requires the report within 3 s of the freeze.
    ASSERT_TRUE(r.waitUntil([&] { return r.lost > 0; }, stall + 3000ms));
    // Frames already on the way may arrive before the report; none after it.
    EXPECT_LT(Clock::now() - frozenAt, stall + 2000ms);
    // Waiting another 1.5 s, longer than a second stall period, shows there is still only one
    // report, with no data in it and no frame after it.
    std::this_thread::sleep_for(stall + 500ms);
    EXPECT_EQ(1, r.lostCount());
    EXPECT_EQ(0, r.lostWithData);
    EXPECT_EQ(0, r.framesAfterLost);

    cam.thaw();
    // After thaw and stop, a new play on the same object must start again with an SPS, and the
    // count of lost reports stays at one.
    dev->stopRealPlay();
    std::size_t before = r.frameCount();
    ASSERT_EQ(0, dev->realPlayByUrl(cam.url().c_str(), "", ""));
    EXPECT_TRUE(r.waitFrames(before + 10));
    EXPECT_EQ(camera::kNalSps, firstNalType(r.frames[before]));
    EXPECT_EQ(1, r.lostCount());
}

TEST_F(CameraLost, EndedCameraGivesOneLostReport) {
    ASSERT_NO_FATAL_FAILURE(play());
    // Ending the camera process must also give exactly one report; the 300 ms wait gives a second
    // report time to show.
    cam.stop();
    ASSERT_TRUE(r.waitUntil([&] { return r.lost > 0; }, 5000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1, r.lostCount());
}

TEST_F(CameraRelease, DeleteWhileStreamingIsQuickAndFinal) {
    ASSERT_NO_FATAL_FAILURE(play());
    auto t0 = Clock::now();
    // closed is set only after reset, and 300 ms later afterClose must still be zero, so no
    // callback comes from the deleted object; releasing it gives no lost report either.
    dev->uninit();
    dev.reset();
    r.closed = true;
    EXPECT_LT(Clock::now() - t0, 1000ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, r.afterClose.load());
    EXPECT_EQ(0, r.lostCount());
}

TEST_F(CameraRelease, StopWhileFrozenIsQuick) {
    ASSERT_NO_FATAL_FAILURE(play());
    // The frozen camera sends nothing, yet stopRealPlay must return within 1 s, well under the 5 s
    // stall timeout, and without a lost report.
    cam.freeze();
    std::this_thread::sleep_for(200ms);
    auto t0 = Clock::now();
    dev->stopRealPlay();
    r.closed = true;
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_EQ(0, r.afterClose.load());
    EXPECT_EQ(0, r.lostCount());
}

TEST(CameraCallback, StopFromInsideTheCallbackEndsDelivery) {
    fixture::RtspCamera cam;
    ASSERT_TRUE(cam.start());
    struct Stopper {
        IOnvifVideoDevice* dev = nullptr;
        std::atomic<int> calls{0};
        static void cb(char*, int, void* user, int, int) {
            auto* s = static_cast<Stopper*>(user);
            // The post-increment is atomic, so only the first call sees 0 and stops play from
            // inside the callback. calls still being 1 after 400 ms shows that no later frame was
            // delivered.
            if (s->calls++ == 0) s->dev->stopRealPlay();
        }
    } stopper;
    auto dev = makeDevice();
    stopper.dev = dev.get();
    dev->setDataCallBack(&Stopper::cb, &stopper);
    ASSERT_EQ(0, dev->realPlayByUrl(cam.url().c_str(), "", ""));
    ASSERT_TRUE(testutil::waitFor([&] { return stopper.calls > 0; }, 3000ms));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(1, stopper.calls.load());
    // Playing again on the same object works.
    CameraReceiver r;
    dev->setDataCallBack(&CameraReceiver::callback, &r);
    ASSERT_EQ(0, dev->realPlayByUrl(cam.url().c_str(), "", ""));
    EXPECT_TRUE(r.waitFrames(3));
}

// Each frame reaches the receiver before the camera sends the first packet of the frame after it: nothing
// is held back until the next frame begins. Decided by order (both sides read CLOCK_MONOTONIC; the camera
// reads it at its socket writes), frames matched by their last bytes; at 5 fps the next frame follows
// about 200 ms later, so a reader that held a frame for the next one cannot pass.
TEST(CameraOrder, EachFrameIsHandedOnBeforeTheCameraSendsTheNextOne) {
    fixture::RtspCamera cam;
    fixture::RtspCamera::Options o;
    // At 5 fps frames are about 200 ms apart; reportFrames makes the camera print the START and
    // FRAME lines parsed below.
    o.fps = 5;
    o.reportFrames = true;
    ASSERT_TRUE(cam.start(o));
    struct Arrival {
        std::int64_t ns;
        std::string tail;
    };
    struct Recorder {
        std::mutex mutex;
        std::vector<Arrival> arrivals;
        static void cb(char* data, int len, void* user, int code, int) {
            // Lost reports and frames shorter than 8 bytes are skipped; the rest are keyed by
            // their last 8 bytes as 16 hex digits, matched against the FRAME lines below.
            if (code == READ_FRAME_TIMEOUT || len < 8) return;
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            char hex[17];
            for (int i = 0; i < 8; ++i)
                std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(data[len - 8 + i]));
            auto* r = static_cast<Recorder*>(user);
            std::lock_guard lock(r->mutex);
            // Seconds and nanoseconds become one count of nanoseconds, so 2 s and 5 ns give
            // 2000000005.
            r->arrivals.push_back({ts.tv_sec * 1000000000LL + ts.tv_nsec, hex});
        }
    } rec;
    auto dev = makeDevice();
    dev->setDataCallBack(&Recorder::cb, &rec);
    ASSERT_EQ(0, dev->realPlayByUrl(cam.url().c_str(), "", ""));
    ASSERT_TRUE(testutil::waitFor(
        [&] {
            std::lock_guard lock(rec.mutex);
            return rec.arrivals.size() >= 12;
        },
        10000ms));
    dev->stopRealPlay();

    // The camera's frame starts and ends in the order it wrote them to our connection.
    struct Event {
        bool start;
        long long ns;
        std::string tail;
    };
    std::vector<Event> events;
    // Collects up to 40 events, asking for lines at most 20 times, 100 ms each.
    for (int tries = 0; tries < 20 && events.size() < 40; ++tries)
        for (const std::string& line : cam.takeLines(100ms)) {
            long long ns = 0;
            char hex[17] = {0};
            // Lines of neither form are ignored.
            if (std::sscanf(line.c_str(), "START %lld", &ns) == 1)
                events.push_back({true, ns, {}});
            else if (std::sscanf(line.c_str(), "FRAME %16s %lld", hex, &ns) == 2)
                events.push_back({false, ns, hex});
        }
    std::lock_guard lock(rec.mutex);
    int checked = 0;
    // For each arrival, the first FRAME event with the same tail is taken, then the next START
    // after it, and the arrival must be earlier than that START. A frame with no START after it
    // among the collected events is left unchecked.
    for (const Arrival& a : rec.arrivals) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].start || events[i].tail != a.tail) continue;
            std::size_t next = i + 1;
            while (next < events.size() && !events[next].start) ++next;
            if (next == events.size()) break;
            EXPECT_LT(a.ns, events[next].ns)
                << "a frame reached us " << (a.ns - events[next].ns) / 1000
                << " us after the camera began sending the next one (its last packet was sent "
                << (a.ns - events[i].ns) / 1000 << " us before we had the frame, "
                << (events[next].ns - events[i].ns) / 1000 << " us before the next began)";
            ++checked;
            break;
        }
    }
    // At least 10 of the 12 or more arrivals must have been matched and checked.
    EXPECT_GE(checked, 10) << "frames matched: " << checked << " of " << rec.arrivals.size();
}

TEST(CameraOpen, SilentServerGivesUpAtTheTimeout) {
    Listener silent;  // accepts into its backlog, never answers
    auto t = testTimings();
    // With an 800 ms open timeout, the open must give up within 3 s instead of waiting on a server
    // that never answers.
    t.openTimeout = 800ms;
    auto dev = makeDevice(t);
    auto t0 = Clock::now();
    EXPECT_NE(
        0, dev->realPlayByUrl(("rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x").c_str(), "", ""));
    EXPECT_LT(Clock::now() - t0, 3000ms);
}

}  // namespace

namespace {

// Opens and logins that fail (nobody listening, a camera that never answers) leave no descriptor or
// thread behind: after the first burst, which may start the libraries' own fixed pools, every further burst
// ends at the same figures.
TEST(CameraOpen, RefusedOpensLeaveNoDescriptorsOrThreadsBehind) {
    int closedPort;
    {
        // This Listener is destroyed at the end of the block, leaving its port with nothing
        // listening, so opens there are refused.
        Listener gone;
        closedPort = gone.port();
    }
    Listener silent;
    auto t = testTimings();
    t.openTimeout = 500ms;
    const std::string urls[] = {"rtsp://127.0.0.1:" + std::to_string(closedPort) + "/main",
                                "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x"};
    std::vector<std::pair<int, int>> after;
    // Each burst runs six failing opens and two failing logins, each on a new device destroyed at
    // the end of its iteration.
    for (int burst = 0; burst < 3; ++burst) {
        for (int i = 0; i < 3; ++i)
            for (const auto& url : urls) {
                auto d = makeDevice(t);
                EXPECT_NE(0, d->realPlayByUrl(url.c_str(), "", "")) << url;
            }
        for (int port : {closedPort, silent.port()}) {
            auto d = makeDevice(t);
            EXPECT_NE(0, d->login("127.0.0.1", port, "admin", "secret")) << port;
        }
        // After the first burst, waits until the figures return to the first burst's values,
        // giving cleanup time to finish; on the first pass after is empty, so the wait ends at
        // once.
        ASSERT_TRUE(
            testutil::waitFor([&] { return after.empty() || testutil::processFigures() == after[0]; }));
        after.push_back(testutil::processFigures());
    }
    EXPECT_EQ(after[1], after[0]);
    EXPECT_EQ(after[2], after[0]);
}

}  // namespace
