// VideoDevice against the rtsp_camera and ONVIF test peers.

#include "media/camera/video_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "h264_probe.h"
#include "onvif_endpoint.h"
#include "rtsp_camera_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The password holds ':', '@', '/' and '%', which are URL delimiters, so the camera credentials
// cannot simply be pasted into an RTSP address as they stand.
const char* kPassword = "s3cret:@/%";

// Frames in arrival order across all receivers, as (receiver, first bytes) pairs.
struct Journal {
    std::mutex mutex;
    std::vector<std::pair<int, int>> entries;  // receiver number, code
    // Set by a test once release() has returned; any callback that arrives afterwards is counted
    // in afterClose.
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
};

class Receiver : public zvmg::ICapedVideoDataCallBack {
  public:
    Receiver(int number, Journal& journal) : number_(number), journal_(journal) {}
    // Appends to the shared journal before taking its own lock, so the journal records the order
    // in which the device called its receivers across all of them.
    void videoDataCallBack(char* data, int len, int code, int) override {
        if (journal_.closed) ++journal_.afterClose;
        {
            std::lock_guard lock(journal_.mutex);
            journal_.entries.emplace_back(number_, code);
        }
        std::lock_guard lock(mutex_);
        // A timeout notice is counted as a lost stream rather than stored as a frame; lostWithData
        // records any such notice that still carried bytes.
        if (code == READ_FRAME_TIMEOUT) {
            ++lost;
            lostWithData += data != nullptr || len != 0;
        } else {
            frames.emplace_back(data, static_cast<std::size_t>(len));
        }
        // Runs while this receiver's mutex_ is held, so a hook that subscribes another receiver
        // does so from inside the device's delivery call.
        if (onFrame) onFrame();
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex_);
        return frames.size();
    }
    int lostCount() {
        std::lock_guard lock(mutex_);
        return lost;
    }

    // frames is read without the lock only after the device has been released or stopped and no
    // further callbacks are expected.
    std::vector<std::string> frames;
    int lost = 0;
    int lostWithData = 0;
    std::function<void()> onFrame;

  private:
    std::mutex mutex_;
    int number_;
    Journal& journal_;
};

class VideoDeviceTest : public ::testing::Test {
  protected:
    // Timings are set before any device is built; the 1000ms stallTimeout is what the lost-stream
    // test relies on when it waits 4000ms for a report.
    void SetUp() override {
        camera::Timings t;
        t.openTimeout = 4000ms;
        t.stallTimeout = 1000ms;
        t.requestTimeout = 2000ms;
        camera::setDefaultTimings(t);
        // The camera demands digest authentication, so every pull must present the admin user and
        // kPassword.
        ASSERT_TRUE(
            cam_.start(fixture::RtspCamera::Options::withAuth("digest", "admin", kPassword, dir_.path())));
        fixture::OnvifEndpoint::Options e;
        e.user = "admin";
        e.password = kPassword;
        e.mainUri = cam_.url("/main");
        e.subUri = cam_.url("/sub");
        onvif_ = std::make_unique<fixture::OnvifEndpoint>(e);
        ASSERT_EQ(0, onvif_->start());
    }

    // A camera row with a main RTSP address only, its ONVIF service on the endpoint.
    std::shared_ptr<const zvmg::DeviceTablePo> record(const std::string& password = kPassword) {
        auto r = std::make_shared<zvmg::DeviceTablePo>();
        r->setDevId("cam-1");
        r->setDevType("IPC");
        r->setDevIp("127.0.0.1");
        r->setDevPort(onvif_->port());
        r->setDevLoginUser("admin");
        r->setDevLoginPwd(password);
        // Only the main address is filled in, so a sub stream can be found only through the ONVIF
        // endpoint on the record's port.
        r->setMainRtspUri(cam_.url("/main"));
        return r;
    }

    // Sums the four ONVIF operations the endpoint counts; a total of 0 shows that the main stream
    // never touched ONVIF.
    int onvifRequests() {
        return onvif_->count("GetSystemDateAndTime") + onvif_->count("GetCapabilities") +
               onvif_->count("GetProfiles") + onvif_->count("GetStreamUri");
    }

    testutil::TempDir dir_;
    fixture::RtspCamera cam_;
    std::unique_ptr<fixture::OnvifEndpoint> onvif_;
};

TEST_F(VideoDeviceTest, MainStreamByAddressReachesEveryReceiverInOrder) {
    Journal journal;
    Receiver first(1, journal), second(2, journal);
    auto dev = std::make_unique<zvmg::VideoDevice>();
    dev->setDeviceInfo(record());
    ASSERT_EQ(0, dev->create());
    EXPECT_EQ(0, dev->login(0));
    EXPECT_EQ(0, onvifRequests());
    dev->addDataCallBack(&first);
    dev->addDataCallBack(&second);
    // first is added twice and a null receiver once; the pairwise journal check below passes only
    // if the duplicate and the null are both ignored.
    dev->addDataCallBack(&first);
    dev->addDataCallBack(nullptr);
    ASSERT_EQ(0, dev->realPlay(0));
    EXPECT_EQ(0, dev->streamType());
    ASSERT_TRUE(testutil::waitFor([&] { return second.frameCount() >= 20; }, 5000ms));

    // release() must return in under a second, even though frames are still arriving.
    auto t0 = Clock::now();
    EXPECT_EQ(0, dev->release());
    journal.closed = true;
    EXPECT_LT(Clock::now() - t0, 1000ms);
    // Leaves 300ms for any delivery still in flight; afterClose must stay 0.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, journal.afterClose.load());
    EXPECT_EQ(0, onvifRequests());

    // Each frame went to receiver 1, then receiver 2, once each.
    std::lock_guard lock(journal.mutex);
    // Frames arrive in pairs, receiver 1 then receiver 2. For example, 40 entries give 20 frames,
    // with odd-numbered positions always 2.
    ASSERT_EQ(0u, journal.entries.size() % 2);
    for (std::size_t i = 0; i < journal.entries.size(); i += 2) {
        EXPECT_EQ(1, journal.entries[i].first);
        EXPECT_EQ(2, journal.entries[i + 1].first);
    }
    EXPECT_EQ(first.frames, second.frames);
    ASSERT_GT(first.frames[0].size(), 4u);
    // An H.264 Annex B start code, 00 00 00 01, followed by a NAL header whose low five bits give
    // the type.
    EXPECT_EQ(std::string("\0\0\0\1", 4), first.frames[0].substr(0, 4));
    EXPECT_EQ(7, first.frames[0][4] & 0x1f) << "the first frame starts with its SPS";
    fixture::H264Probe probe;
    for (auto& f : first.frames) probe.feed(f);
    EXPECT_EQ(0, probe.errors);
    EXPECT_EQ(640, probe.width);
}

TEST_F(VideoDeviceTest, SubStreamWithoutAddressGoesThroughOnvif) {
    Journal journal;
    Receiver r(1, journal);
    zvmg::VideoDevice dev;
    dev.setDeviceInfo(record());
    ASSERT_EQ(0, dev.create());
    // login(1) resolves the sub stream by issuing one GetCapabilities and one GetProfiles;
    // GetStreamUri waits until realPlay(1).
    ASSERT_EQ(0, dev.login(1));
    EXPECT_EQ(1, onvif_->count("GetCapabilities"));
    EXPECT_EQ(1, onvif_->count("GetProfiles"));
    dev.addDataCallBack(&r);
    ASSERT_EQ(0, dev.realPlay(1));
    EXPECT_EQ(1, onvif_->count("GetStreamUri"));
    ASSERT_TRUE(testutil::waitFor([&] { return r.frameCount() >= 10; }, 5000ms));
    EXPECT_EQ(0, dev.stopRealPlay());
    fixture::H264Probe probe;
    for (auto& f : r.frames) probe.feed(f);
    EXPECT_EQ(320, probe.width);
    EXPECT_EQ(180, probe.height);
    EXPECT_EQ(0, dev.release());
}

TEST_F(VideoDeviceTest, FailuresAndMissingParts) {
    zvmg::VideoDevice none;
    // Without setDeviceInfo, every call fails with -1 except release(), which returns 0.
    EXPECT_EQ(-1, none.create());
    EXPECT_EQ(-1, none.login(0));
    EXPECT_EQ(-1, none.realPlay(0));
    EXPECT_EQ(-1, none.stopRealPlay());
    EXPECT_EQ(0, none.release());

    zvmg::VideoDevice noCamera;
    noCamera.setDeviceInfo(record());
    // setDeviceInfo alone is not enough; create() was never called, so login and play fail.
    EXPECT_EQ(-1, noCamera.login(0));
    EXPECT_EQ(-1, noCamera.realPlay(0));

    // Wrong password: ONVIF login fails for the sub stream, the RTSP pull fails for the main one.
    zvmg::VideoDevice wrong;
    wrong.setDeviceInfo(record("not it"));
    ASSERT_EQ(0, wrong.create());
    EXPECT_EQ(-1, wrong.login(1));
    EXPECT_EQ(0, wrong.login(0));
    EXPECT_NE(0, wrong.realPlay(0));
    EXPECT_EQ(0, wrong.release());

    // A frame without a device goes nowhere.
    char byte = 0;
    // The static entry point is given a null device and must drop the byte without touching any
    // receiver.
    zvmg::VideoDevice::frameCallBack(&byte, 1, nullptr, CAMERA_FRAME, 0);
}

TEST_F(VideoDeviceTest, LostStreamReachesEveryReceiverOnce) {
    Journal journal;
    Receiver a(1, journal), b(2, journal);
    zvmg::VideoDevice dev;
    dev.setDeviceInfo(record());
    ASSERT_EQ(0, dev.create());
    ASSERT_EQ(0, dev.login(0));
    dev.addDataCallBack(&a);
    dev.addDataCallBack(&b);
    ASSERT_EQ(0, dev.realPlay(0));
    ASSERT_TRUE(testutil::waitFor([&] { return b.frameCount() >= 3; }, 5000ms));
    cam_.freeze();
    // Freezing the camera stops the frames, and the 1000ms stallTimeout should produce the timeout
    // notice well within 4000ms.
    ASSERT_TRUE(testutil::waitFor([&] { return b.lostCount() > 0; }, 4000ms));
    // Waiting 1500ms, longer than one stall period, checks that the loss is reported once per
    // receiver and not repeated.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1, a.lostCount());
    EXPECT_EQ(1, b.lostCount());
    EXPECT_EQ(0, a.lostWithData + b.lostWithData);
    cam_.thaw();
    // Stop and play again, as the live-view session does when it is asked once more.
    std::size_t before = a.frameCount();
    EXPECT_EQ(0, dev.stopRealPlay());
    // After a loss, stopRealPlay followed by realPlay must reopen the stream, with receiver a
    // still subscribed.
    ASSERT_EQ(0, dev.realPlay(0));
    EXPECT_TRUE(testutil::waitFor([&] { return a.frameCount() >= before + 5; }, 5000ms));
    EXPECT_EQ(0, dev.release());
}

TEST_F(VideoDeviceTest, ReceiverMaySubscribeAnotherFromInsideItsCall) {
    Journal journal;
    Receiver a(1, journal), b(2, journal);
    zvmg::VideoDevice dev;
    // The hook runs on every frame a receives, so b is added again and again; b's frame count can
    // grow only because repeated adds are accepted from inside the callback.
    a.onFrame = [&] { dev.addDataCallBack(&b); };
    dev.setDeviceInfo(record());
    ASSERT_EQ(0, dev.create());
    dev.addDataCallBack(&a);
    // realPlay is called straight after create(), with no login() in between.
    ASSERT_EQ(0, dev.realPlay(0));
    EXPECT_TRUE(testutil::waitFor([&] { return b.frameCount() >= 5; }, 5000ms));
    EXPECT_EQ(0, dev.release());
}

}  // namespace
