// The whole road on 127.0.0.1: the recording manager's interval thread asks live view for the RTSP test
// camera's main stream ("videoRecord"), the main-stream session makes and subscribes the camera's
// recorder, and "recodeVideo" / "snapPicture" accepted by the manager end in a clip and a picture that
// ffprobe and ffmpeg read; a camera whose stream never starts gets its requests answered 1.

#include <gtest/gtest.h>

#include <filesystem>

#include "camera/onvif_video_device.h"
#include "core/config.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor_manager.h"
#include "media/record/record_monitor_manager.h"
#include "record_test_util.h"
#include "rtsp_camera_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const char* kCamera = "cam-1";

TEST(RecordEndToEnd, ClipAndSnapshotOfTheTestCamera) {
    rectest::TempDir dir;
    zvmg::resetConfigForTest();
    zvmg::g_appDir = dir.path() + "/";
    camera::Timings t;
    t.openTimeout = 4000ms;
    t.stallTimeout = 2000ms;
    camera::setDefaultTimings(t);

    fixture::RtspCamera cam;
    ASSERT_TRUE(cam.start());
    auto& cameras = zvmg::VideoDeviceManager::getInstance();
    cameras.resetForTest();
    auto r = std::make_shared<zvmg::DeviceTablePo>();
    r->setDevId(kCamera);
    r->setDevType("IPC");
    r->setDevIp("127.0.0.1");
    r->setMainRtspUri(cam.url("/main"));
    r->setSubRtspUri(cam.url("/sub"));
    cameras.addSyncedDevice(kCamera, r);
    // A camera whose stream never starts (nothing listens at its address).
    auto dead = std::make_shared<zvmg::DeviceTablePo>();
    dead->setDevId("cam-dead");
    dead->setDevType("IPC");
    dead->setDevIp("127.0.0.1");
    dead->setMainRtspUri("rtsp://127.0.0.1:1/main");
    dead->setSubRtspUri("rtsp://127.0.0.1:1/sub");
    cameras.addSyncedDevice("cam-dead", dead);

    auto liveView = std::make_unique<zvmg::VideoMonitorManager>();
    ASSERT_EQ(liveView->start(), 0);
    auto& rec = zvmg::RecordMonitorManager::getInstance();
    rec.setIntervalForTest(100ms);
    rec.setPlayPoster([&](std::unique_ptr<zvmg::JsonObject> m) { liveView->postMsg(std::move(m)); });
    ASSERT_EQ(rec.start(), 0);

    // The keep-alive opened the main stream and the recorder buffers it.
    ASSERT_TRUE(rectest::waitFor([&] {
        auto m = rec.findMonitor(kCamera);
        return m && m->bufferedFrames() >= 75;
    }));

    auto command = [](const std::string& cmd, const std::string& camera) {
        auto m = std::make_unique<zvmg::JsonObject>();
        m->setHeadString("cmd", cmd);
        m->setBodyString("deviceId", camera);
        m->setBodyString("eventId", "e2e");
        m->setBodyString("eventDate", "20240102");
        m->setBodyString("eventType", "alarm");
        m->setBodyString("fileName", "clip");
        m->setBodyInt("eventTime", 2);
        return m;
    };
    EXPECT_EQ(rec.commandResult(*command("recodeVideo", "nobody")), 1);
    // Its recorder was made by the keep-alive, but it has no footage to give: the answer is 1.
    ASSERT_TRUE(rectest::waitFor([&] { return rec.findMonitor("cam-dead") != nullptr; }));
    EXPECT_EQ(rec.commandResult(*command("recodeVideo", "cam-dead")), 1);
    EXPECT_EQ(rec.commandResult(*command("snapPicture", "cam-dead")), 1);
    auto clipCmd = command("recodeVideo", kCamera);
    ASSERT_EQ(rec.commandResult(*clipCmd), 0);
    rec.pushRecMsg(std::move(clipCmd));
    rec.pushRecMsg(command("snapPicture", kCamera));

    const std::string clip = dir.path() + "/video/20240102/e2e/clip.mp4";
    const std::string pic = dir.path() + "/pic/alarm/20240102/e2e/e2e_QK.jpeg";
    EXPECT_TRUE(rectest::waitFor([&] { return fs::exists(clip) && fs::exists(pic); }, 40s));

    rec.stop();
    liveView.reset();
    cameras.resetForTest();

    const rectest::ClipInfo info = rectest::probeClip(clip);
    ASSERT_TRUE(info.readable);
    EXPECT_TRUE(info.isAvc);
    EXPECT_EQ(info.nalLengthSize, 4);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_EQ(info.packets, 300);
    EXPECT_TRUE(info.firstIsKey);
    EXPECT_GT(info.keyPackets, 0);
    EXPECT_NEAR(info.lastPts, 11.96, 0.001);
    EXPECT_TRUE(rectest::decodesCleanly(clip));

    const Json::Value v =
        rectest::json(rectest::run("ffprobe -v error -show_streams -of json '" + pic + "'"));
    ASSERT_EQ(v["streams"].size(), 1u);
    EXPECT_EQ(v["streams"][0]["width"].asInt(), 640);
    EXPECT_EQ(v["streams"][0]["height"].asInt(), 360);
}

}  // namespace
