// Recording without a camera: the SPS parser on x264-made parameter sets, the path rules (built levels,
// hostile values, given paths and their roots), files written below a root (planted links, taken
// names, folders made and removed again), and the muxer's refusals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/config.h"
#include "media/record/mp4_muxer.h"
#include "media/record/record_files.h"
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
    // A path is only a plan: folders are made by the writer.
    EXPECT_FALSE(fs::exists(app() + "/video"));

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
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", dir_.path() + "/rec/c.mp4").get()),
              dir_.path() + "/rec/c.mp4");
    // Backslashes of a Windows-style path are folder separators.
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", app() + "\\w\\d.mp4").get()),
              app() + "/w/d.mp4");

    const std::string refused[] = {
        dir_.path() + "/outside/x.mp4",                                       // outside every root
        app() + "/../outside/x.mp4",                                          // climbs out
        app() + "/./x.mp4",                                                   // not a plain level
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

// An install reached through a link (<dir>/zvmg -> app, while the program folder is read resolved from
// the executable) and a record root listed through a link: a path through either is accepted and
// written in the root. Links planted below a root are still never followed, whichever way the path
// names the root.
TEST_F(RecordPaths, GivenPathsThroughALinkedInstallOrRootAreAccepted) {
    const std::string linked = dir_.path() + "/zvmg";
    fs::create_directory_symlink(app(), linked);
    fs::create_directory_symlink(dir_.path() + "/rec", dir_.path() + "/reclink");
    fs::create_directory_symlink(dir_.path() + "/outside", dir_.path() + "/outlink");
    std::ofstream(zvmg::cfgIniPath()) << "[file_path_info]\nrecord_roots = " << dir_.path() << "/reclink\n";
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", linked + "/video/a.mp4").get()),
              app() + "/video/a.mp4");
    EXPECT_EQ(RecordMonitor::makeSnapPath({"E", "", "", linked + "/pic/s.jpeg"}), app() + "/pic/s.jpeg");
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", dir_.path() + "/rec/b.mp4").get()),
              dir_.path() + "/reclink/b.mp4");
    zvmg::recfiles::Target t;
    ASSERT_TRUE(RecordMonitor::givenTarget(linked + "/video/D1/a.mp4", ".mp4", t));
    EXPECT_EQ(zvmg::recfiles::writeWholeFile(t, "clip", 4), 0);
    EXPECT_EQ(rectest::readFile(app() + "/video/D1/a.mp4"), "clip");
    // A link to elsewhere stays outside.
    EXPECT_EQ(RecordMonitor::makeRecordPath(request("", "E", "F", dir_.path() + "/outlink/x.mp4").get()), "");

    // Links planted below the root: one to the outside, one back to the root itself.
    fs::create_directory_symlink(dir_.path() + "/outside", app() + "/video/out");
    fs::create_directory_symlink(app(), app() + "/video/self");
    const std::string planted[] = {
        linked + "/video/out/x.mp4",
        app() + "/video/out/x.mp4",
        linked + "/video/self/x.mp4",
        app() + "/video/self/video/x.mp4",
    };
    for (const std::string& p : planted) {
        SCOPED_TRACE(p);
        zvmg::recfiles::Target target;
        ASSERT_TRUE(RecordMonitor::givenTarget(p, ".mp4", target));
        EXPECT_EQ(target.root, app() + "/video");  // the longest root
        EXPECT_NE(zvmg::recfiles::writeWholeFile(target, "x", 1), 0);
    }
    EXPECT_TRUE(fs::is_empty(dir_.path() + "/outside"));
    EXPECT_FALSE(fs::exists(app() + "/x.mp4"));
    EXPECT_FALSE(fs::exists(app() + "/video/x.mp4"));
}

// video/ and pic/ are roots of their own: links to folders elsewhere (another disk, as an operator sets
// them up) are followed for built and given paths alike, while a link planted one level below them
// still leads nowhere. Missing, they are made as plain folders, and removed again by a writer that
// gives up.
TEST_F(RecordPaths, VideoAndPicMayBeLinksToFoldersElsewhere) {
    const std::string disk = dir_.path() + "/disk";
    const std::string outside = dir_.path() + "/outside";
    fs::create_directories(disk + "/video");
    fs::create_directories(disk + "/pic");
    fs::create_directory_symlink(disk + "/video", app() + "/video");
    fs::create_directory_symlink(disk + "/pic", app() + "/pic");
    fs::create_directory_symlink(app(), dir_.path() + "/zvmg");  // an install reached through a link
    fs::create_directory_symlink(outside, disk + "/video/D2");
    fs::create_directory_symlink(outside, disk + "/pic/alarm");
    using zvmg::recfiles::Target;
    auto clip = [](const std::string& date, const std::string& given) {
        return [=](Target& t) {
            return RecordMonitor::makeRecordTarget(request(date, "E1", "F1", given).get(), t);
        };
    };
    auto snap = [](const std::string& type, const std::string& given) {
        return [=](Target& t) { return RecordMonitor::makeSnapTarget({"E1", type, "D1", given}, t); };
    };
    struct Case {
        const char* name;
        std::function<bool(Target&)> target;
        std::string landed;  // empty: refused when written
    } cases[] = {
        {"built clip", clip("D1", ""), disk + "/video/D1/E1/F1.mp4"},
        {"built snapshot", snap("fire", ""), disk + "/pic/fire/D1/E1/E1_QK.jpeg"},
        {"given clip", clip("", app() + "/video/own/a.mp4"), disk + "/video/own/a.mp4"},
        {"given clip through the linked install", clip("", dir_.path() + "/zvmg/video/b.mp4"),
         disk + "/video/b.mp4"},
        {"given clip named by the linked folder", clip("", disk + "/video/c.mp4"), disk + "/video/c.mp4"},
        {"given snapshot", snap("", app() + "/pic/s.jpeg"), disk + "/pic/s.jpeg"},
        {"built clip, planted date level", clip("D2", ""), ""},
        {"built snapshot, planted type level", snap("alarm", ""), ""},
        {"given clip, planted level", clip("", app() + "/video/D2/x.mp4"), ""},
        {"given clip through the linked install, planted level",
         clip("", dir_.path() + "/zvmg/video/D2/x.mp4"), ""},
        {"given snapshot, planted level", snap("", app() + "/pic/alarm/x.jpeg"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target t;
        ASSERT_TRUE(c.target(t));
        EXPECT_EQ(zvmg::recfiles::writeWholeFile(t, c.name, std::strlen(c.name)) == 0, !c.landed.empty());
        if (!c.landed.empty()) {
            EXPECT_EQ(rectest::readFile(c.landed), c.name);
        }
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(app() + "/video"));
    EXPECT_TRUE(fs::is_symlink(app() + "/pic"));

    // Missing roots are made as plain folders; a writer that gives up takes the one it made away again.
    fs::remove(app() + "/video");
    fs::remove(app() + "/pic");
    Target t;
    ASSERT_TRUE(RecordMonitor::makeRecordTarget(request(std::string(300, 'y'), "E1", "F1").get(), t));
    EXPECT_NE(zvmg::recfiles::writeWholeFile(t, "x", 1), 0);
    EXPECT_FALSE(fs::exists(app() + "/video"));
    ASSERT_TRUE(RecordMonitor::makeSnapTarget({"E1", "", "D1", ""}, t));
    EXPECT_EQ(zvmg::recfiles::writeWholeFile(t, "x", 1), 0);
    EXPECT_EQ(rectest::readFile(app() + "/pic/D1/E1/E1_QK.jpeg"), "x");
    EXPECT_FALSE(fs::is_symlink(app() + "/pic"));
}

// Links planted below the root before anything is written: every level and the final name.
TEST_F(RecordPaths, FilesBelowARootNeverFollowAPlantedLink) {
    const std::string outside = dir_.path() + "/outside";
    std::ofstream(outside + "/victim.mp4") << "seventeen bytes!!";
    const std::string video = app() + "/video";
    struct Case {
        const char* name;
        std::string link;    // planted link
        std::string target;  // where it points
        std::vector<std::string> levels;
        std::string file;
    } cases[] = {
        {"first level", video, outside, {"video", "D1", "E1"}, "F1.mp4"},
        {"date level", video + "/D1", outside, {"video", "D1", "E1"}, "F1.mp4"},
        {"event level", video + "/D2/E2", outside, {"video", "D2", "E2"}, "F2.mp4"},
        {"file name", video + "/D3/victim.mp4", outside + "/victim.mp4", {"video", "D3"}, "victim.mp4"},
    };
    const char clip[] = "a finished clip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(fs::path(c.link).parent_path());
        fs::create_symlink(c.target, c.link);
        const zvmg::recfiles::Target t{app(), c.levels, c.file};
        EXPECT_NE(zvmg::recfiles::writeWholeFile(t, clip, sizeof clip), 0);
        zvmg::Mp4Muxer muxer;
        zvmg::recfiles::PartFile part;
        if (part.create(t) == 0) {
            EXPECT_EQ(muxer.startMuxter(std::move(part), 320, 240), 0);
            EXPECT_EQ(muxer.stopMuxter(), -2);
        }
        fs::remove(c.link);
        if (c.link != video) fs::remove_all(video);
    }
    // Nothing reached the outside folder, and no part file or empty folder stayed behind.
    EXPECT_EQ(rectest::readFile(outside + "/victim.mp4"), "seventeen bytes!!");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(video));
}

TEST_F(RecordPaths, AFinishedFileIsNeverReplacedAndFailuresLeaveNoFolder) {
    const zvmg::recfiles::Target t{app(), {"video", "D1", "E1"}, "F1.mp4"};
    const std::string path = app() + "/video/D1/E1/F1.mp4";
    // Two writers on one name: each has its own part file; the first to finish keeps the name.
    zvmg::recfiles::PartFile a, b;
    ASSERT_EQ(a.create(t), 0);
    ASSERT_EQ(b.create(t), 0);
    ASSERT_TRUE(zvmg::recfiles::writeAll(a.fd(), "first", 5));
    ASSERT_TRUE(zvmg::recfiles::writeAll(b.fd(), "second", 6));
    int parts = 0;
    for (const auto& e : fs::directory_iterator(app() + "/video/D1/E1"))
        parts += e.path().string().ends_with(".part");
    EXPECT_EQ(parts, 2);
    EXPECT_EQ(a.commit(), 0);
    EXPECT_EQ(b.commit(), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(rectest::readFile(path), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(app() + "/video/D1/E1"), fs::directory_iterator()), 1);

    // A copy is read from the descriptor, so it is whole even once the clip's name is gone.
    const zvmg::recfiles::Target copy{app(), {"video", "D1", "E2"}, "F1.mp4"};
    fs::remove(path);
    EXPECT_EQ(zvmg::recfiles::copyToTarget(a.fd(), copy), 0);
    EXPECT_EQ(rectest::readFile(app() + "/video/D1/E2/F1.mp4"), "first");
    EXPECT_NE(zvmg::recfiles::copyToTarget(a.fd(), copy), 0);  // its name is taken now
    EXPECT_EQ(rectest::readFile(app() + "/video/D1/E2/F1.mp4"), "first");

    // A level that cannot be made or is a file: the levels made on the way are removed again.
    std::ofstream(app() + "/video/D1/E3") << "";
    EXPECT_NE(
        zvmg::recfiles::writeWholeFile({app(), {"video", "D9", "x", std::string(300, 'y')}, "z.mp4"}, "z", 1),
        0);
    EXPECT_NE(zvmg::recfiles::writeWholeFile({app(), {"video", "D1", "E3", "y"}, "z.mp4"}, "z", 1), 0);
    std::set<std::string> dirs;
    for (const auto& e : fs::recursive_directory_iterator(app() + "/video"))
        if (e.is_directory()) dirs.insert(e.path().string().substr(app().size()));
    EXPECT_EQ(dirs, (std::set<std::string>{"/video/D1", "/video/D1/E1", "/video/D1/E2"}));
}

// The names the writers make are the ones the clean-up at start takes: a writer that ended without
// finishing (a process killed) leaves a part file that goes, with the folders made for it; a live
// writer's part file, held by its writer, stays.
TEST_F(RecordPaths, PartFilesOfStoppedWritersAreRemovedAndLiveOnesKept) {
    const std::string video = app() + "/video";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed in the middle: nothing of the writer's own clean-up runs.
        zvmg::recfiles::PartFile clip, snap;
        const bool made = clip.create({video, {"D1", "E1"}, "F1.mp4", true}) == 0 &&
                          snap.create({video, {"D1", "E2"}, "E2_QK.jpeg", true}) == 0;
        _exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    zvmg::recfiles::PartFile live;
    ASSERT_EQ(live.create({video, {"D1", "E3"}, "F3.mp4", true}), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(video))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 3u);
    for (const std::string& name : left) EXPECT_TRUE(zvmg::recfiles::isPartFileName(name)) << name;

    EXPECT_EQ(zvmg::recfiles::removeLeftPartFiles(video, true, {}), 2);
    EXPECT_FALSE(fs::exists(video + "/D1/E1"));
    EXPECT_FALSE(fs::exists(video + "/D1/E2"));
    ASSERT_TRUE(zvmg::recfiles::writeAll(live.fd(), "live", 4));
    EXPECT_EQ(live.commit(), 0);
    EXPECT_EQ(rectest::readFile(video + "/D1/E3/F3.mp4"), "live");
}

// Part files made unnamed or under their names while it lives.
struct PartFilesMade {
    explicit PartFilesMade(bool unnamed) { zvmg::recfiles::setUnnamedPartFilesForTest(unnamed); }
    ~PartFilesMade() { zvmg::recfiles::setUnnamedPartFilesForTest(true); }
};

// What a writer of clips saw while another process (a gateway sharing the root) ran the clean-up of left
// part files over and over below `video`: each clip's part file made, written and given its name, then
// checked and taken away as an upload would, so the clean-up's passes stay quick. With `crashParts` each
// clip leaves a crash's part file in its folder, which the clean-up removes and so prunes the folder
// whenever nothing else is in it, a writer's open folder included.
struct BesideCleanUp {
    int written = 0;
    std::vector<std::string> lost;
    int foldersPruned = 0;  // a clip's folder found gone before its next clip
    bool cleanUpRan = false;
    int leftFiles = 0;  // below `video` at the end, after a last clean-up
};

BesideCleanUp writeBesideCleanUp(const std::string& video, bool unnamed, bool crashParts) {
    BesideCleanUp seen;
    fs::create_directories(video);
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) return seen;
    const pid_t cleaner = fork();
    if (cleaner < 0) return seen;
    if (cleaner == 0) {
        close(stop[1]);
        pollfd p{stop[0], POLLIN, 0};
        auto stopped = [&] { return poll(&p, 1, 0) != 0; };
        int passes = 0;
        while (!stopped()) {
            zvmg::recfiles::removeLeftPartFiles(video, true, stopped);
            ++passes;
        }
        _exit(passes >= 10 ? 0 : 1);
    }
    close(stop[0]);
    std::optional<PartFilesMade> made(unnamed);
    const std::string body(4096, 'c');
    std::set<std::string> crashLeftIn;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < end; ++seen.written) {
        const zvmg::recfiles::Target t{video,
                                       {"D1", "E" + std::to_string(seen.written % 8)},
                                       "F" + std::to_string(seen.written) + ".mp4",
                                       true};
        const std::string folder = fs::path(t.path()).parent_path().string();
        if (crashLeftIn.erase(folder) && !fs::exists(folder)) ++seen.foldersPruned;
        zvmg::recfiles::PartFile part;
        const char* step = part.create(t) != 0                                              ? "made"
                           : !zvmg::recfiles::writeAll(part.fd(), body.data(), body.size()) ? "written"
                           : part.commit() != 0                                             ? "named"
                                                                                            : nullptr;
        if (step) {
            seen.lost.push_back(t.path() + ": not " + step + ", errno " + std::to_string(errno));
            continue;
        }
        std::error_code ec;
        if (fs::file_size(t.path(), ec) != body.size()) seen.lost.push_back(t.path() + ": not whole");
        fs::remove(t.path(), ec);
        if (crashParts) {
            // As a writer killed in the middle leaves it: a part file of that naming nobody holds.
            char tag[17];
            snprintf(tag, sizeof tag, "%016x", static_cast<unsigned>(seen.written));
            const int fd =
                open((t.path() + "." + tag + ".part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                crashLeftIn.insert(folder);
                close(fd);
            }
        }
    }
    made.reset();
    close(stop[1]);
    int status = 0;
    seen.cleanUpRan =
        waitpid(cleaner, &status, 0) == cleaner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    zvmg::recfiles::removeLeftPartFiles(video, true, {});
    for (const auto& e : fs::recursive_directory_iterator(video)) seen.leftFiles += e.is_regular_file();
    return seen;
}

// The clean-up never takes a file a writer holds or is about to hold, so every clip is there at the end.
// Both ways of making a part file: unnamed and linked in, and named then locked and checked (file systems
// without unnamed files).
TEST_F(RecordPaths, ACleanUpInAnotherProcessNeverTakesAClipBeingWritten) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "made unnamed" : "made under its name");
        const BesideCleanUp seen =
            writeBesideCleanUp(app() + "/video-" + std::to_string(unnamed), unnamed, false);
        EXPECT_TRUE(seen.cleanUpRan) << "the clean-up did not run alongside";
        EXPECT_TRUE(seen.lost.empty())
            << seen.lost.size() << " of " << seen.written << " clips lost, first " << seen.lost.front();
        EXPECT_GT(seen.written, 100);
        EXPECT_EQ(seen.leftFiles, 0);
    }
}

// The same where the clean-up really prunes clip folders (a crash's part file left in each), on the build
// tree's disk: a folder pruned between the writer opening it and its part file being there is made again
// (an unnamed file in a removed ext4 folder fails with EPERM, a named one with ENOENT).
TEST_F(RecordPaths, ACleanUpInAnotherProcessPruningClipFoldersLosesNoClip) {
    const rectest::TempDir disk(rectest::onBuildDisk());
    ASSERT_FALSE(disk.path().empty());
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "made unnamed" : "made under its name");
        const BesideCleanUp seen =
            writeBesideCleanUp(disk / ("video-" + std::to_string(unnamed)), unnamed, true);
        EXPECT_TRUE(seen.cleanUpRan) << "the clean-up did not run alongside";
        EXPECT_GT(seen.foldersPruned, 0) << "the clean-up never pruned a clip's folder";
        EXPECT_TRUE(seen.lost.empty())
            << seen.lost.size() << " of " << seen.written << " clips lost, first " << seen.lost.front();
        EXPECT_GT(seen.written, 100);
        EXPECT_EQ(seen.leftFiles, 0);
    }
}

// Removes the folder of the file being made (and the level above when that is empty then), as the
// clean-up, the upload service or a writer giving up may between the writer opening it and its part file
// being there, in the next `removals` attempts.
struct RemoveFolderBeforePartFile {
    static inline int attempts = 0;
    static inline int removals = 0;
    static void hook(const std::string& path) {
        ++attempts;
        if (removals <= 0) return;
        --removals;
        const fs::path folder = fs::path(path).parent_path();
        EXPECT_EQ(rmdir(folder.c_str()), 0) << folder << ": errno " << errno;
        rmdir(folder.parent_path().c_str());
    }
    explicit RemoveFolderBeforePartFile(int n) {
        attempts = 0;
        removals = n;
        zvmg::recfiles::setBeforePartFileForTest(&hook);
    }
    ~RemoveFolderBeforePartFile() { zvmg::recfiles::setBeforePartFileForTest(nullptr); }
};

// A folder that is there but takes no file while it lives: immutable for root (EPERM), not writable for
// a plain user (EACCES).
struct FolderTakingNoFile {
    explicit FolderTakingNoFile(const std::string& path) : path_(path) {
        fs::create_directories(path);
        if (geteuid() != 0) {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
            error = EACCES;
        } else if (immutable(true)) {
            error = EPERM;
        }
    }
    ~FolderTakingNoFile() {
        if (error == EPERM) immutable(false);
        fs::permissions(path_, fs::perms::owner_all);
    }
    bool immutable(bool on) const {
        const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    int error = 0;  // what making a file there gives; 0 when the folder could not be made so

  private:
    std::string path_;
};

// A folder removed before the part file is held is made again, whatever error the file system gives for
// a file made in it, a bounded number of times; a folder that is there and refuses the file is reported
// at once with its own error. On the build tree's disk, both ways of making the file.
TEST_F(RecordPaths, AClipFolderRemovedJustBeforeItsPartFileIsMadeAgain) {
    const rectest::TempDir disk(rectest::onBuildDisk());
    ASSERT_FALSE(disk.path().empty());
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "made unnamed" : "made under its name");
        const PartFilesMade made(unnamed);
        const std::string video = disk / ("video-" + std::to_string(unnamed));
        for (const int removals : {1, 3}) {
            SCOPED_TRACE(std::to_string(removals) + " removals");
            const zvmg::recfiles::Target t{video, {"D" + std::to_string(removals), "E1"}, "F1.mp4", true};
            const RemoveFolderBeforePartFile remover(removals);
            zvmg::recfiles::PartFile part;
            ASSERT_EQ(part.create(t), 0) << "errno " << errno;
            EXPECT_EQ(RemoveFolderBeforePartFile::attempts, removals + 1);
            ASSERT_TRUE(zvmg::recfiles::writeAll(part.fd(), "clip", 4));
            ASSERT_EQ(part.commit(), 0);
            EXPECT_EQ(rectest::readFile(t.path()), "clip");
        }
        {
            // Removed in every attempt: the attempts end, saying the folder is not there.
            const RemoveFolderBeforePartFile remover(1000);
            zvmg::recfiles::PartFile part;
            EXPECT_EQ(part.create({video, {"D9", "E1"}, "F1.mp4", true}), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_GT(RemoveFolderBeforePartFile::attempts, 1);
            EXPECT_LT(RemoveFolderBeforePartFile::attempts, 1000);
            EXPECT_FALSE(fs::exists(video + "/D9"));
        }
        const FolderTakingNoFile refusing(video + "/D1/E2");
        ASSERT_NE(refusing.error, 0) << "the folder could not be made immutable";
        const RemoveFolderBeforePartFile remover(0);
        zvmg::recfiles::PartFile part;
        EXPECT_EQ(part.create({video, {"D1", "E2"}, "F1.mp4", true}), -1);
        EXPECT_EQ(errno, refusing.error);
        EXPECT_EQ(RemoveFolderBeforePartFile::attempts, 1);
    }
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
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
