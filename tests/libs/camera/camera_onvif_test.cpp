// The camera library's ONVIF path: digest login, stream addresses by profile, frames from them.

#include <gtest/gtest.h>

#include <memory>

#include "camera/onvif_video_device.h"
#include "camera_receiver.h"
#include "fixtures/log_capture.h"
#include "h264_probe.h"
#include "onvif_endpoint.h"
#include "rtsp_camera_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Mixes characters that are special in URLs and in XML (@ : / % & < >), so the same password has
// to pass through both the camera's login and the ONVIF endpoint's.
const char* kPassword = "p@ss:w/rd%1&<x>";

// dir_ is declared before cam_, so it is built first and destroyed after the camera, which SetUp
// starts with digest auth stored in it.
class OnvifCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            cam_.start(fixture::RtspCamera::Options::withAuth("digest", "admin", kPassword, dir_.path())));
    }

    // The endpoint's profiles point at the camera's /main and /sub; skew moves its clock by that
    // many seconds, and profiles sets how many it offers.
    std::unique_ptr<fixture::OnvifEndpoint> endpoint(long skew = 0, int profiles = 2) {
        fixture::OnvifEndpoint::Options o;
        o.user = "admin";
        o.password = kPassword;
        o.mainUri = cam_.url("/main");
        o.subUri = cam_.url("/sub");
        o.clockSkewSeconds = skew;
        o.profiles = profiles;
        auto e = std::make_unique<fixture::OnvifEndpoint>(o);
        EXPECT_EQ(0, e->start());
        return e;
    }

    std::unique_ptr<IOnvifVideoDevice> device() {
        camera::Timings t;
        t.openTimeout = 4000ms;
        t.requestTimeout = 2000ms;
        return std::unique_ptr<IOnvifVideoDevice>(camera::createOnvifVideoDevice(t));
    }

    // Plays one profile and decodes a few frames; returns "WxH".
    std::string playSize(IOnvifVideoDevice& dev, int streamType) {
        CameraReceiver r;
        dev.setDataCallBack(&CameraReceiver::callback, &r);
        int rc = dev.realPlay(streamType);
        EXPECT_EQ(0, rc);
        // A failed realPlay returns an empty size, so the caller's comparison fails too.
        if (rc != 0) return "";
        EXPECT_TRUE(r.waitFrames(10));
        dev.stopRealPlay();
        fixture::H264Probe probe;
        for (std::size_t i = 0; i < r.frames.size(); ++i) probe.feed(r.frames[i]);
        EXPECT_EQ(0, probe.errors);
        return std::to_string(probe.width) + "x" + std::to_string(probe.height);
    }

    testutil::TempDir dir_;
    fixture::RtspCamera cam_;
};

TEST_F(OnvifCamera, DigestLoginThenMainAndSubStreams) {
    auto ep = endpoint();
    auto dev = device();
    ASSERT_EQ(0, dev->init());
    ASSERT_EQ(0, dev->login("127.0.0.1", ep->port(), "admin", kPassword));
    EXPECT_EQ("640x360", playSize(*dev, 0));
    EXPECT_EQ("320x180", playSize(*dev, 1));
    // One login asks once each for date and time, capabilities and profiles; each of the two plays
    // asked for one stream address.
    EXPECT_EQ(1, ep->count("GetSystemDateAndTime"));
    EXPECT_EQ(1, ep->count("GetCapabilities"));
    EXPECT_EQ(1, ep->count("GetProfiles"));
    EXPECT_EQ(2, ep->count("GetStreamUri"));
    EXPECT_EQ(0, ep->refused());
}

TEST_F(OnvifCamera, DigestFollowsTheCameraClock) {
    // 3 * 3600 puts the endpoint's clock three hours ahead of ours.
    auto ep = endpoint(3 * 3600);
    auto dev = device();
    ASSERT_EQ(0, dev->login("127.0.0.1", ep->port(), "admin", kPassword));
    EXPECT_EQ("640x360", playSize(*dev, 0));
    EXPECT_EQ(0, ep->refused());
}

TEST_F(OnvifCamera, WrongPasswordFailsLoginAndPlay) {
    auto ep = endpoint();
    testutil::LogCapture log;
    auto dev = device();
    EXPECT_NE(0, dev->login("127.0.0.1", ep->port(), "admin", "wrong"));
    EXPECT_NE(0, dev->login("127.0.0.1", ep->port(), "other", kPassword));
    // Both the wrong password and the unknown user are refused, and no profile is asked for after
    // a refusal.
    EXPECT_EQ(2, ep->refused());
    EXPECT_EQ(0, ep->count("GetProfiles"));
    EXPECT_TRUE(log.contains("NotAuthorized"));
    // Without a successful login, realPlay fails before asking the endpoint for any stream
    // address.
    EXPECT_NE(0, dev->realPlay(0));
    EXPECT_EQ(0, ep->count("GetStreamUri"));
}

TEST_F(OnvifCamera, BadAddressesAndMissingProfilesFail) {
    auto ep = endpoint(0, 1);
    auto dev = device();
    EXPECT_NE(0, dev->login("127.0.0.1/evil?", ep->port(), "admin", kPassword));
    EXPECT_NE(0, dev->login("", ep->port(), "admin", kPassword));
    // Neither malformed host got as far as the capabilities request.
    EXPECT_EQ(0, ep->count("GetCapabilities"));
    ASSERT_EQ(0, dev->login("127.0.0.1", ep->port(), "admin", kPassword));
    EXPECT_NE(0, dev->realPlay(1));  // the camera has no second profile
    EXPECT_EQ("640x360", playSize(*dev, 0));
    dev->uninit();
    EXPECT_NE(0, dev->realPlay(0));  // uninit forgets the login
}

}  // namespace
