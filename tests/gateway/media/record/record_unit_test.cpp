// Recording without a camera: the SPS parser on x264-made parameter sets, the path rules (built levels,
// hostile values, given paths and their roots), the copy of a clip, and the muxer's refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "media/record/mp4_muxer.h"
#include "media/record/record_monitor.h"
#include "media/record/sps_parser.h"
#include "record_test_util.h"

namespace {

using zvmg::RecordMonitor;
namespace fs = std::filesystem;

std::string firstSps(const std::string& file) {
    for (const auto& n : rectest::splitNals(rectest::readFile(file)))
        if (n.type == 7) return n.bytes;
    return {};
}

struct SpsCase {
    const char* name;
    const char* size;
    const char* x264;
    const char* args;
    int width;
    int height;
};

TEST(ParseSps, SizesOfX264ParameterSets) {
    const SpsCase cases[] = {
        {"1080p, cropped from 1088", "1920x1080", "", "", 1920, 1080},
        {"interlaced (field pairs)", "720x576", "interlaced=1", "", 720, 576},
        {"High with scaling matrices", "640x360", "cqm=jvt", "-profile:v high", 640, 360},
        {"cropped on both axes", "330x250", "", "", 330, 250},
        {"Baseline", "352x288", "", "-profile:v baseline", 352, 288},
    };
    rectest::TempDir dir;
    for (const SpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "sps.h264";
        ASSERT_TRUE(rectest::makeH264(file, 1, c.size, 25, c.x264, c.args));
        const std::string sps = firstSps(file);
        ASSERT_FALSE(sps.empty());
        zvmg::SpsSize size;
        ASSERT_EQ(zvmg::parseSps(sps.data(), static_cast<int>(sps.size()), size), 0);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);

        // Every cut before the last field read is an error, never a made-up size.
        int shortest = -1;
        for (int len = 0; len <= static_cast<int>(sps.size()); ++len) {
            zvmg::SpsSize s;
            const int rc = zvmg::parseSps(sps.data(), len, s);
            if (rc == 0 && shortest < 0) shortest = len;
            if (shortest >= 0) {
                EXPECT_EQ(rc, 0) << "length " << len;
                EXPECT_EQ(s.width, c.width);
                EXPECT_EQ(s.height, c.height);
            } else {
                EXPECT_EQ(rc, -1) << "length " << len;
                EXPECT_EQ(s.width, 0);
            }
        }
        EXPECT_GT(shortest, 4);
    }
}

TEST(ParseSps, RefusesCodesNoStreamCarries) {
    zvmg::SpsSize s;
    EXPECT_EQ(zvmg::parseSps(nullptr, 10, s), -1);
    // Profile 66, then a run of zero bits far over 31 where the set id should be.
    const char zeros[] = {0x67, 66, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(zvmg::parseSps(zeros, sizeof zeros, s), -2);
}

TEST(FindSps, ThreeAndFourByteStartCodesAnywhereInTheFrame) {
    const std::string aud("\0\0\0\1\x09\xf0", 6);
    const std::string sps4("\0\0\0\1\x67\x42", 6);
    const std::string sps3("\0\0\1\x27\x42", 5);  // nal_ref_idc 1
    EXPECT_EQ(zvmg::findSps(sps4.data(), 6), 4);
    std::string mid = aud + sps4;
    EXPECT_EQ(zvmg::findSps(mid.data(), static_cast<int>(mid.size())), 10);
    mid = aud + sps3;
    EXPECT_EQ(zvmg::findSps(mid.data(), static_cast<int>(mid.size())), 9);
    EXPECT_EQ(zvmg::findSps(aud.data(), static_cast<int>(aud.size())), -1);
}

class RecordPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        zvmg::resetConfigForTest();
        zvmg::g_appDir = dir_.path() + "/app/";
        fs::create_directories(dir_.path() + "/app");
        fs::create_directories(dir_.path() + "/outside");
        fs::create_directories(dir_.path() + "/rec");
        zvmg::setProjectNo("");
    }
    void TearDown() override { zvmg::resetConfigForTest(); }

    static std::unique_ptr<zvmg::JsonObject> request(const std::string& date, const std::string& id,
                                                     const std::string& name, const std::string& given = "") {
        auto m = std::make_unique<zvmg::JsonObject>();
        m->setBodyString("eventDate", date);
        m->setBodyString("eventId", id);
        m->setBodyString("fileName", name);
        m->setBodyString("filePath_record", given);
        return m;
    }
    std::string app() const { return dir_.path() + "/app"; }

    rectest::TempDir dir_;
};

TEST_F(RecordPaths, BuiltClipAndSnapshotPathsHaveNoEmptyLevel) {
    auto r = request("D1", "E1", "F1");
    EXPECT_EQ(RecordMonitor::makeRecordPath(r.get()), app() + "/video/D1/E1/F1.mp4");
    EXPECT_TRUE(fs::is_directory(app() + "/video/D1/E1"));

    zvmg::setProjectNo("P7");
    EXPECT_EQ(RecordMonitor::makeRecordPath(r.get()), app() + "/video/P7/D1/E1/F1.mp4");

    zvmg::SnapPicMsg snap{"E1", "alarm", "D1", ""};
    EXPECT_EQ(RecordMonitor::makeSnapPath(snap), app() + "/pic/alarm/P7/D1/E1/E1_QK.jpeg");
    zvmg::setProjectNo("");
    snap.eventType.clear();
    EXPECT_EQ(RecordMonitor::makeSnapPath(snap), app() + "/pic/D1/E1/E1_QK.jpeg");
}

TEST_F(RecordPaths, HostileLevelsAreRefusedAndCreateNothing) {
    const std::string nul("a\0b", 3);
    struct Case {
        std::string date, id, name, project;
    } cases[] = {
        {"D1", "../x", "F1", ""},  {"D1", "a/b", "F1", ""},   {"D1", nul, "F1", ""},
        {"..", "E1", "F1", ""},    {"D1", "E1", "../F1", ""}, {"D1", "E1", "", ""},
        {"D1", "E1", "F1", "a/b"}, {"D1", "..", "F1", ""},    {"D1", "E1\n", "F1", ""},
        {"D1", "a\\b", "F1", ""},  {"D1", "", "F1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + "|" + c.date + "|" + c.name + "|" + c.project);
        zvmg::setProjectNo(c.project);
        auto r = request(c.date, c.id, c.name);
        EXPECT_EQ(RecordMonitor::makeRecordPath(r.get()), "");
        // The file name is a level of snapshots too (as their event type), where empty is allowed.
        if (!c.name.empty()) {
            zvmg::SnapPicMsg snap{c.id, c.name, c.date, ""};
            EXPECT_EQ(RecordMonitor::makeSnapPath(snap), "");
        }
    }
    EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
    EXPECT_FALSE(fs::exists(app() + "/video/D1/a"));
}

TEST_F(RecordPaths, GivenPathsMustLieUnderAnAllowedRoot) {
    // A root listed in cfg.ini.
    std::ofstream(zvmg::cfgIniPath())
        << "[file_path_info]\nrecord_roots = /nonexistent ; " << dir_.path() << "/rec\n";
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", app() + "/own/a/b.mp4").get()),
              app() + "/own/a/b.mp4");
    EXPECT_TRUE(fs::is_directory(app() + "/own/a"));
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", dir_.path() + "/rec/c.mp4").get()),
              dir_.path() + "/rec/c.mp4");
    // Backslashes of a Windows-style path are folder separators.
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", app() + "\\w\\d.mp4").get()),
              app() + "/w/d.mp4");

    fs::create_directory_symlink(dir_.path() + "/outside", app() + "/link");
    const std::string refused[] = {
        dir_.path() + "/outside/x.mp4",                                       // outside every root
        app() + "/../outside/x.mp4",                                          // climbs out
        app() + "/link/x.mp4",                                                // a link that leads out
        app() + "/x.txt",                                                     // wrong kind of file
        "relative/x.mp4",                                                     // not absolute
        app() + "/" + std::string(256 - app().size() - 1 - 4, 'a') + ".mp4",  // 256 characters
        app() + "/a\nb.mp4",
    };
    for (const std::string& p : refused) {
        SCOPED_TRACE(p);
        EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", p).get()), "");
    }
    EXPECT_EQ(refused[5].size(), 256u);
    EXPECT_EQ(RecordMonitor::makeSnapPath({"E", "", "", dir_.path() + "/outside/x.jpeg"}), "");
    EXPECT_EQ(RecordMonitor::makeSnapPath({"E", "", "", app() + "/s/x.jpeg"}), app() + "/s/x.jpeg");
    EXPECT_FALSE(fs::exists(dir_.path() + "/outside/x.mp4"));
}

TEST_F(RecordPaths, CopyReplacesTheTargetButNeverTheClipItself) {
    const std::string src = app() + "/clip.mp4";
    std::ofstream(src) << "clip bytes";
    const std::string dst = app() + "/gone/again/copy.mp4";  // folders made on the way
    std::ofstream(app() + "/x") << "";
    EXPECT_EQ(RecordMonitor::copyClip(src, dst), 0);
    EXPECT_EQ(rectest::readFile(dst), "clip bytes");
    EXPECT_FALSE(fs::exists(dst + ".part"));
    std::ofstream(dst) << "older and longer content";
    EXPECT_EQ(RecordMonitor::copyClip(src, dst), 0);
    EXPECT_EQ(rectest::readFile(dst), "clip bytes");

    EXPECT_EQ(RecordMonitor::copyClip(src, src), -1);
    ASSERT_EQ(::link(src.c_str(), (app() + "/hard.mp4").c_str()), 0);
    EXPECT_EQ(RecordMonitor::copyClip(src, app() + "/hard.mp4"), -1);
    EXPECT_EQ(rectest::readFile(src), "clip bytes");
    EXPECT_EQ(RecordMonitor::copyClip("", dst), -1);
    EXPECT_EQ(RecordMonitor::copyClip(app() + "/missing.mp4", dst), -1);
}

TEST(Mp4MuxerRefusals, NotStartedUnknownNameAndNoParameterSets) {
    rectest::TempDir dir;
    zvmg::Mp4Muxer m;
    const std::string frame("\0\0\0\1\x65\x88", 6);
    EXPECT_EQ(m.writeFrame(frame.data(), 6), -1);
    EXPECT_EQ(m.stopMuxter(), -1);
    EXPECT_EQ(m.startMuxter((dir / "x.txt").c_str(), 320, 240), -6);
    EXPECT_EQ(m.startMuxter(nullptr, 320, 240), -1);
    EXPECT_EQ(m.writeFrame(frame.data(), 6), -1);
    EXPECT_EQ(m.stopMuxter(), -1);

    // A clip without a single parameter set is no clip: nothing is left behind.
    ASSERT_EQ(m.startMuxter((dir / "y.mp4").c_str(), 320, 240), 0);
    EXPECT_EQ(m.writeFrame(frame.data(), 6), -1);
    EXPECT_EQ(m.stopMuxter(), -2);
    EXPECT_FALSE(fs::exists(dir / "y.mp4"));
    EXPECT_FALSE(fs::exists(dir / "y.mp4.part"));
}

}  // namespace
