// Clips and snapshots of one recorder fed with x264-made camera frames, judged by ffprobe and ffmpeg:
// the pre-record reach, clip length and time stamps, copies for requests made during a clip, the
// folder as the uploader sees it, a camera read error in the middle of a clip, and snapshots.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "camera/onvif_video_device.h"
#include "core/config.h"
#include "fixtures/log_capture.h"
#include "media/record/mp4_muxer.h"
#include "media/record/record_monitor.h"
#include "media/record/record_monitor_manager.h"
#include "record_test_util.h"

namespace {

using namespace std::chrono_literals;
using zvmg::RecordMonitor;
namespace fs = std::filesystem;

class RecordClips : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        source_ = new rectest::TempDir;
        ASSERT_TRUE(rectest::makeH264(*source_ / "cam.h264", 1200, "320x240", 25));
        frames_ = new std::vector<std::string>(rectest::accessUnits(*source_ / "cam.h264"));
        ASSERT_EQ(frames_->size(), 1200u);
    }
    static void TearDownTestSuite() {
        delete frames_;
        delete source_;
    }
    void SetUp() override {
        zvmg::resetConfigForTest();
        zvmg::g_appDir = dir_.path() + "/";
        monitor_ = std::make_shared<RecordMonitor>();
        monitor_->setDeviceId("cam-1");
    }
    void TearDown() override {
        monitor_.reset();
        zvmg::resetConfigForTest();
    }

    // Frames [from, to) of the source, as the camera layer hands them over.
    void feed(int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string& f = (*frames_)[static_cast<std::size_t>(i) % frames_->size()];
            monitor_->videoDataCallBack(f.data(), static_cast<int>(f.size()), 0, 0);
        }
    }
    // Feeds frames at about the camera's pace until `done` or the source runs out.
    template <class Pred>
    int feedUntil(int from, Pred done) {
        int i = from;
        while (!done() && i < from + 4000) {
            feed(i, i + 1);
            ++i;
            if (i % 25 == 0) std::this_thread::sleep_for(2ms);
        }
        return i;
    }
    static std::unique_ptr<zvmg::JsonObject> request(const std::string& eventId, int eventTime,
                                                     const std::string& given = "") {
        auto m = std::make_unique<zvmg::JsonObject>();
        m->setHeadString("cmd", "recodeVideo");
        m->setBodyString("deviceId", "cam-1");
        m->setBodyString("eventId", eventId);
        m->setBodyString("eventDate", "20240101");
        m->setBodyString("fileName", "clip-" + eventId);
        m->setBodyInt("eventTime", eventTime);
        m->setBodyString("filePath_record", given);
        return m;
    }
    void record(const std::string& eventId, int eventTime, const std::string& given = "") {
        monitor_->addRecordMsg(request(eventId, eventTime, given));
        monitor_->setPreRecordTime(eventTime);
        monitor_->startRecord(eventId);
    }
    std::string clipPath(const std::string& eventId) const {
        return dir_.path() + "/video/20240101/" + eventId + "/clip-" + eventId + ".mp4";
    }

    static rectest::TempDir* source_;
    static std::vector<std::string>* frames_;
    rectest::TempDir dir_;
    std::shared_ptr<RecordMonitor> monitor_;
};

rectest::TempDir* RecordClips::source_ = nullptr;
std::vector<std::string>* RecordClips::frames_ = nullptr;

TEST_F(RecordClips, ReachesBackEventTimeSecondsAndHoldsTenMore) {
    struct Case {
        int eventTime;
        int frames;
        double lastPts;
    } cases[] = {{5, 375, 14.96}, {0, 250, 9.96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventTime);
        const std::string id = "ev" + std::to_string(c.eventTime);
        monitor_ = std::make_shared<RecordMonitor>();  // an empty buffer for each case
        monitor_->setDeviceId("cam-1");
        const auto before = monitor_->clipsWritten();
        feed(0, 250);  // 10 s buffered
        record(id, c.eventTime);
        // The reach is taken from what was buffered when the request came.
        ASSERT_TRUE(rectest::waitFor([&] { return monitor_->bufferedFrames() < 250; }));
        feedUntil(250, [&] { return monitor_->clipsWritten() > before; });
        ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->recording(); }));

        const rectest::ClipInfo info = rectest::probeClip(clipPath(id));
        ASSERT_TRUE(info.readable);
        EXPECT_TRUE(info.isAvc);
        EXPECT_EQ(info.nalLengthSize, 4);
        EXPECT_EQ(info.width, 320);
        EXPECT_EQ(info.height, 240);
        EXPECT_EQ(info.packets, c.frames);
        EXPECT_TRUE(info.firstIsKey);
        EXPECT_EQ(info.keyPackets, c.frames / 25);
        EXPECT_NEAR(info.lastPts, c.lastPts, 0.001);
        EXPECT_TRUE(rectest::decodesCleanly(clipPath(id)));
        EXPECT_FALSE(fs::exists(clipPath(id) + ".part"));
    }
}

TEST_F(RecordClips, ARequestDuringAClipGetsAByteIdenticalCopy) {
    feed(0, 125);
    record("first", 2);
    // The clip is under way (125 of its 300 frames written, then 50 more) when the second request comes.
    ASSERT_TRUE(rectest::waitFor([&] { return monitor_->bufferedFrames() == 0; }));
    int next = 125;
    feed(next, next + 50);
    next += 50;
    ASSERT_TRUE(rectest::waitFor([&] { return monitor_->bufferedFrames() == 0; }));
    const std::string given = dir_.path() + "/own/second.mp4";
    record("second", 2, given);
    feedUntil(next, [&] { return monitor_->clipsWritten() == 1 && !monitor_->recording(); });
    ASSERT_TRUE(rectest::waitFor([&] { return fs::exists(given); }));
    const std::string a = rectest::readFile(clipPath("first"));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, rectest::readFile(given));
    EXPECT_EQ(rectest::probeClip(given).packets, 300);
    EXPECT_FALSE(fs::exists(clipPath("second")));
    EXPECT_EQ(monitor_->clipsWritten(), 1u);
}

TEST_F(RecordClips, AFolderListerNeverSeesAnUnfinishedClip) {
    std::atomic<bool> stop{false};
    std::set<std::string> seen;
    rectest::TempDir grabbed;
    std::atomic<int> copies{0};
    const std::string folder = dir_.path() + "/video";
    std::thread lister([&] {
        while (!stop) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
                 it.increment(ec)) {
                const std::string p = it->path().string();
                if (it->is_regular_file(ec) && p.ends_with(".mp4") && seen.insert(p).second) {
                    // What an uploader would read at this moment.
                    fs::copy_file(p, grabbed / std::to_string(copies.load()), ec);
                    ++copies;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    int next = 0;
    for (int round = 0; round < 3; ++round) {
        feed(next, next + 50);
        next += 50;
        record("race" + std::to_string(round), 1);
        const auto want = static_cast<std::uint64_t>(round + 1);
        next = feedUntil(next, [&] { return monitor_->clipsWritten() == want && !monitor_->recording(); });
    }
    // The lister has grabbed the third clip (or the wait gives up and the count tells).
    rectest::waitFor([&] { return copies.load() >= 3; });
    stop = true;
    lister.join();
    ASSERT_EQ(copies.load(), 3);
    for (int i = 0; i < copies; ++i) {
        const rectest::ClipInfo info = rectest::probeClip(grabbed / std::to_string(i));
        EXPECT_TRUE(info.readable) << i;
        EXPECT_EQ(info.packets, 275) << i;
    }
}

TEST_F(RecordClips, ReadErrorDropsQueuedRequestsAndTheNextRequestGetsItsOwnClip) {
    testutil::LogCapture log;
    feed(0, 100);
    record("before", 2);
    ASSERT_TRUE(rectest::waitFor([&] { return monitor_->bufferedFrames() == 0; }));
    const int next = 100;
    feed(next, next + 30);
    ASSERT_TRUE(rectest::waitFor([&] { return monitor_->bufferedFrames() == 0; }));
    monitor_->addRecordMsg(request("queued", 2));  // arrives during the clip
    // The camera stops answering.
    monitor_->videoDataCallBack(nullptr, 0, READ_FRAME_TIMEOUT, 0);
    EXPECT_TRUE(monitor_->isReadError());
    ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->recording(); }));
    // The requests are taken (and the recording state ended) in one step, then logged.
    EXPECT_TRUE(rectest::waitFor([&] {
        return log.contains("record request of event queued of camera cam-1 removed from the queue");
    }));
    EXPECT_FALSE(fs::exists(clipPath("queued")));
    // The clip keeps what it had.
    const rectest::ClipInfo before = rectest::probeClip(clipPath("before"));
    EXPECT_TRUE(before.readable);
    EXPECT_GT(before.packets, 30);
    EXPECT_LT(before.packets, 300);

    // Frames again: the flag clears, and a new request records from the new frames on.
    feed(600, 700);
    EXPECT_FALSE(monitor_->isReadError());
    record("after", 1);
    feedUntil(700, [&] { return monitor_->clipsWritten() == 2 && !monitor_->recording(); });
    const rectest::ClipInfo after = rectest::probeClip(clipPath("after"));
    EXPECT_TRUE(after.readable);
    EXPECT_EQ(after.packets, 275);
    EXPECT_NE(rectest::readFile(clipPath("after")), rectest::readFile(clipPath("before")));
    EXPECT_TRUE(rectest::decodesCleanly(clipPath("after")));
}

TEST_F(RecordClips, BufferIsCappedByFramesAndBytes) {
    feed(0, 2600);
    EXPECT_EQ(monitor_->bufferedFrames(), RecordMonitor::kMaxFrames);
    auto small = std::make_shared<RecordMonitor>(200000);
    for (int i = 0; i < 300; ++i) {
        std::string& f = (*frames_)[static_cast<std::size_t>(i)];
        small->videoDataCallBack(f.data(), static_cast<int>(f.size()), 0, 0);
    }
    EXPECT_LE(small->bufferedBytes(), 200000u);
    EXPECT_GT(small->bufferedFrames(), 0u);
}

TEST_F(RecordClips, SnapshotsAtTheCameraSizeOneFilePerEvent) {
    feed(0, 10);
    auto snap = [&](const std::string& id) {
        auto r = std::make_unique<zvmg::SnapPicMsg>();
        r->eventId = id;
        r->eventType = "alarm";
        r->eventDate = "20240101";
        monitor_->snapPicture(id, std::move(r));
    };
    snap("s1");
    snap("s1");  // the same event again before the picture
    const std::string folder = dir_.path() + "/pic/alarm/20240101/s1";
    const std::string file = folder + "/s1_QK.jpeg";
    // The decoder starts at the next frame with an SPS.
    feedUntil(10, [&] { return fs::exists(file); });
    ASSERT_TRUE(fs::exists(file));
    const Json::Value v =
        rectest::json(rectest::run("ffprobe -v error -show_streams -of json '" + file + "'"));
    ASSERT_EQ(v["streams"].size(), 1u);
    EXPECT_EQ(v["streams"][0]["codec_name"].asString(), "mjpeg");
    EXPECT_EQ(v["streams"][0]["width"].asInt(), 320);
    EXPECT_EQ(v["streams"][0]["height"].asInt(), 240);
    EXPECT_EQ(v["streams"][0]["pix_fmt"].asString(), "yuvj420p");
    int files = 0;
    for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);

    // A second snapshot later gets its own picture.
    snap("s2");
    const std::string second = dir_.path() + "/pic/alarm/20240101/s2/s2_QK.jpeg";
    feedUntil(200, [&] { return fs::exists(second); });
    EXPECT_TRUE(rectest::decodesCleanly(second));
}

// Two cameras told to record to one path: each writes its own part file, the first to finish takes
// the name and the other's clip is dropped; the file that has the name is one whole clip.
TEST_F(RecordClips, TwoCamerasOnOnePathLeaveOneWholeClip) {
    testutil::LogCapture log;
    auto other = std::make_shared<RecordMonitor>();
    other->setDeviceId("cam-2");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string given = dir_.path() + "/own/same" + std::to_string(round) + ".mp4";
        const auto before = monitor_->clipsWritten() + other->clipsWritten();
        feed(0, 50);
        for (int i = 0; i < 50; ++i) {
            std::string& f = (*frames_)[static_cast<std::size_t>(i)];
            other->videoDataCallBack(f.data(), static_cast<int>(f.size()), 0, 0);
        }
        record("a" + std::to_string(round), 1, given);
        other->addRecordMsg(request("b" + std::to_string(round), 1, given));
        other->setPreRecordTime(1);
        other->startRecord("b");
        // Both cameras deliver at once, each on its own thread.
        std::thread second([&] {
            for (int i = 50; i < 600 && (other->recording() || i < 60); ++i) {
                std::string& f = (*frames_)[static_cast<std::size_t>(i)];
                other->videoDataCallBack(f.data(), static_cast<int>(f.size()), 0, 0);
                if (i % 25 == 0) std::this_thread::sleep_for(1ms);
            }
        });
        feedUntil(50, [&] { return !monitor_->recording(); });
        second.join();
        ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->recording() && !other->recording(); }));
        EXPECT_EQ(monitor_->clipsWritten() + other->clipsWritten(), before + 1);
        const rectest::ClipInfo info = rectest::probeClip(given);
        EXPECT_EQ(info.packets, 275);
        EXPECT_TRUE(rectest::decodesCleanly(given));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() + "/own"), fs::directory_iterator()),
                  round + 1);
    }
    EXPECT_EQ(log.count("a clip of that name is kept"), 3);
}

// A storm of clip requests: distinct files beyond the per-camera bound are refused (logged once for
// the streak), requests for a file already asked for are merged, and the disk holds only the clips
// that were accepted.
TEST_F(RecordClips, ARequestStormIsBoundedAndMerged) {
    testutil::LogCapture log;
    auto& manager = zvmg::RecordMonitorManager::getInstance();
    manager.setIntervalForTest(std::chrono::hours(1));
    ASSERT_EQ(manager.start(), 0);
    ASSERT_EQ(manager.addMonitor("cam-1", monitor_), 0);
    feed(0, 100);
    int accepted = 0;
    auto ask = [&](std::unique_ptr<zvmg::JsonObject> m) {
        if (manager.commandResult(*m) != 0) return false;
        ++accepted;
        EXPECT_TRUE(manager.pushRecMsg(std::move(m)));
        return true;
    };
    // The first clip is under way; the storm's requests wait for copies of it.
    ASSERT_TRUE(ask(request("storm0", 1)));
    ASSERT_TRUE(rectest::waitFor(
        [&] { return monitor_->hasTarget(clipPath("storm0")) && monitor_->pendingRecordRequests() == 0; }));
    for (int i = 1; i < 1000; ++i) ask(request("storm" + std::to_string(i), 1));
    const int distinct = accepted;
    EXPECT_EQ(distinct, static_cast<int>(RecordMonitor::kMaxPendingRecords) + 1);
    EXPECT_EQ(log.count("refused: too many record requests pending"), 1);
    // The same file asked for again is merged, not refused and not written twice.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(ask(request("storm0", 1)));

    // Snapshots: one per event id, at most the bound pending.
    int snaps = 0;
    auto askSnap = [&](const std::string& eventId) {
        auto m = request(eventId, 0);
        m->setHeadString("cmd", "snapPicture");
        m->setBodyString("eventType", "alarm");
        if (manager.commandResult(*m) != 0) return false;
        ++snaps;
        EXPECT_TRUE(manager.pushRecMsg(std::move(m)));
        return true;
    };
    for (int i = 0; i < 1000; ++i) askSnap("snap" + std::to_string(i));
    EXPECT_EQ(snaps, static_cast<int>(RecordMonitor::kMaxPendingRecords));
    EXPECT_EQ(log.count("refused: too many snapshot requests pending"), 1);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(askSnap("snap0"));  // merged

    feedUntil(100, [&] {
        return monitor_->clipsWritten() == 1 && !monitor_->recording() &&
               monitor_->pendingRecordRequests() == 0 && monitor_->pendingSnapRequests() == 0;
    });
    ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->recording(); }));
    manager.stop();
    manager.setIntervalForTest(std::nullopt);
    int files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() + "/video")) {
        if (!e.is_regular_file()) continue;
        ++files;
        bytes += e.file_size();
        EXPECT_TRUE(e.path().string().ends_with(".mp4")) << e.path();
    }
    EXPECT_EQ(files, distinct);
    int pictures = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() + "/pic"))
        pictures += e.is_regular_file();
    EXPECT_EQ(pictures, static_cast<int>(RecordMonitor::kMaxPendingRecords));
    EXPECT_LE(bytes, static_cast<std::uintmax_t>(distinct) * fs::file_size(clipPath("storm0")));
}

// What cannot be recorded is answered 1 at once: a camera that never delivered, a disk below the
// free-space floor, a path that is refused. None of them makes a folder.
TEST_F(RecordClips, TheManagerAnswersFailureForWhatCannotBeRecorded) {
    auto& manager = zvmg::RecordMonitorManager::getInstance();
    auto idle = std::make_shared<RecordMonitor>();
    idle->setDeviceId("cam-idle");
    ASSERT_EQ(manager.addMonitor("cam-idle", idle), 0);
    ASSERT_EQ(manager.addMonitor("cam-1", monitor_), 0);
    feed(0, 50);
    auto command = [](const std::string& camera, const std::string& cmd, const std::string& fileName) {
        auto m = request("ev", 1);
        m->setHeadString("cmd", cmd);
        m->setBodyString("deviceId", camera);
        m->setBodyString("fileName", fileName);
        return m;
    };
    EXPECT_EQ(manager.commandResult(*command("cam-idle", "recodeVideo", "c")), 1);
    EXPECT_EQ(manager.commandResult(*command("cam-idle", "snapPicture", "c")), 1);
    EXPECT_EQ(manager.commandResult(*command("cam-1", "recodeVideo", "../c")), 1);
    EXPECT_EQ(manager.commandResult(*command("cam-1", "snapPicture", "c")), 0);

    // A floor above any disk's free space.
    std::ofstream(zvmg::cfgIniPath()) << "[file_path_info]\nrecord_min_free_mb = 1073741824\n";
    EXPECT_EQ(manager.commandResult(*command("cam-1", "recodeVideo", "c")), 1);
    testutil::LogCapture log;
    record("floor", 1);  // straight to the recorder: its clip is refused as well
    feedUntil(50, [&] { return !monitor_->recording(); });
    EXPECT_TRUE(log.contains("the disk is below its free-space floor"));
    EXPECT_EQ(monitor_->clipsWritten(), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() + "/video"));

    fs::remove(zvmg::cfgIniPath());
    EXPECT_EQ(manager.commandResult(*command("cam-1", "recodeVideo", "c")), 0);
    manager.removeMonitor("cam-idle");
    manager.removeMonitor("cam-1");
    manager.clearRecMsg();
}

// The free-space floor is measured on the disk each file goes to. video/ and pic/ are file systems of
// their own (tmpfs in a mount namespace of the test's own), below the program folder or elsewhere with
// video/ and pic/ links to them; the floor is 2 MB: full ones (1 MB) refuse clips, copies and snapshots
// beside a roomy program folder; roomy ones take them beside a full program folder.
TEST_F(RecordClips, TheFreeSpaceFloorIsMeasuredOnTheDiskTheFileGoesTo) {
    struct Case {
        const char* name;
        const char* app;
        const char* media;
        bool accepted;
        bool linked;  // video/ and pic/ are links to the media disks
    } cases[] = {
        {"full media disks beside a roomy program folder", "64m", "1m", false, false},
        {"roomy media disks beside a full program folder", "1m", "64m", true, false},
        {"full linked media disks beside a roomy program folder", "64m", "1m", false, true},
        {"roomy linked media disks beside a full program folder", "1m", "64m", true, true},
    };
    auto& manager = zvmg::RecordMonitorManager::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rectest::TempDir spare;  // a record root, roomy in both cases: where the clip to copy is written
        rectest::TempDir elsewhere;
        const std::string media = c.linked ? elsewhere.path() : dir_.path();
        monitor_ = std::make_shared<RecordMonitor>();
        monitor_->setDeviceId("cam-1");
        // The program folder's mounts go with each case's namespace.
        const std::vector<std::pair<std::string, std::string>> mounts = {{dir_.path(), c.app},
                                                                         {media + "/video", c.media},
                                                                         {media + "/pic", c.media},
                                                                         {spare.path(), "64m"}};
        const bool ran = rectest::withTmpfsMounts(mounts, [&] {
            testutil::LogCapture log;
            if (c.linked) {
                fs::create_directory_symlink(media + "/video", dir_ / "video");
                fs::create_directory_symlink(media + "/pic", dir_ / "pic");
            }
            std::ofstream(zvmg::cfgIniPath())
                << "[file_path_info]\nrecord_min_free_mb = 2\nrecord_roots = " << spare.path() << "\n";
            ASSERT_EQ(manager.addMonitor("cam-1", monitor_), 0);
            feed(0, 50);
            auto snapCommand = [](const std::string& eventId) {
                auto m = request(eventId, 0);
                m->setHeadString("cmd", "snapPicture");
                m->setBodyString("eventType", "alarm");
                return m;
            };
            const int answer = c.accepted ? 0 : 1;
            EXPECT_EQ(manager.commandResult(*request("answer", 1)), answer);
            EXPECT_EQ(manager.commandResult(*snapCommand("answer")), answer);
            manager.removeMonitor("cam-1");
            manager.clearRecMsg();

            // Straight to the recorder. A clip on the spare disk, and a request during it for a copy
            // below video/.
            const std::string first = spare / "first.mp4";
            record("first", 1, first);
            ASSERT_TRUE(rectest::waitFor([&] { return monitor_->bufferedFrames() == 0; }));
            monitor_->addRecordMsg(request("copy", 1));
            int next = feedUntil(50, [&] { return monitor_->clipsWritten() == 1 && !monitor_->recording(); });
            ASSERT_TRUE(fs::exists(first));
            // The copy is made once the clip is finished.
            rectest::waitFor([&] { return fs::exists(clipPath("copy")) || log.contains("no copy of clip"); });
            EXPECT_EQ(fs::exists(clipPath("copy")), c.accepted);
            EXPECT_EQ(log.contains("no copy of clip " + first +
                                   " for event copy of camera cam-1: the disk is below its free-space floor"),
                      !c.accepted);
            if (c.accepted) {
                EXPECT_TRUE(rectest::readFile(clipPath("copy")) == rectest::readFile(first));
            }

            // A clip of its own below video/.
            record("own", 1);
            next = feedUntil(next, [&] {
                return !monitor_->recording() && monitor_->pendingRecordRequests() == 0 &&
                       (monitor_->clipsWritten() == 2 || log.contains("failed: the disk is below"));
            });
            EXPECT_EQ(fs::exists(clipPath("own")), c.accepted);
            EXPECT_EQ(
                log.contains("record request of event own of camera cam-1 failed: the disk is below its "
                             "free-space floor"),
                !c.accepted);

            // A snapshot below pic/.
            auto snap = std::make_unique<zvmg::SnapPicMsg>();
            snap->eventId = "pic";
            snap->eventType = "alarm";
            snap->eventDate = "20240101";
            monitor_->snapPicture("pic", std::move(snap));
            const std::string picture = dir_ / "pic/alarm/20240101/pic/pic_QK.jpeg";
            feedUntil(next, [&] { return fs::exists(picture) || log.contains("not written"); });
            EXPECT_EQ(fs::exists(picture), c.accepted);
            EXPECT_EQ(log.contains("snapshot of event pic of camera cam-1 not written: the disk is below its "
                                   "free-space floor"),
                      !c.accepted);
            // Nothing refused left a folder or part file behind; what was written is on the media disks.
            if (!c.accepted) {
                EXPECT_TRUE(fs::is_empty(media + "/video"));
                EXPECT_TRUE(fs::is_empty(media + "/pic"));
            } else {
                EXPECT_TRUE(fs::exists(media + "/video/20240101/copy/clip-copy.mp4"));
                EXPECT_TRUE(fs::exists(media + "/video/20240101/own/clip-own.mp4"));
                EXPECT_TRUE(fs::exists(media + "/pic/alarm/20240101/pic/pic_QK.jpeg"));
            }
            EXPECT_EQ(fs::is_symlink(dir_ / "video") && fs::is_symlink(dir_ / "pic"), c.linked);
            monitor_.reset();  // its threads end inside the namespace
        });
        if (!ran) GTEST_SKIP() << "no mount namespace (needs root)";
    }
}

// A clip whose write fails (its disk is full) ends at once: its part file goes, its file name is free
// again and one line says so; a request for the same file once there is room gets a whole clip.
TEST_F(RecordClips, AClipWhoseWriteFailsEndsAtOnceAndFreesItsName) {
    const bool ran = rectest::withTmpfsMounts({{dir_ / "video", "1m"}}, [&] {
        testutil::LogCapture log;
        std::ofstream(zvmg::cfgIniPath()) << "[file_path_info]\nrecord_min_free_mb = 0\n";
        rectest::fillUp(dir_ / "video", "filler");
        feed(0, 50);
        EXPECT_EQ(monitor_->addRecordMsg(request("full", 1)), 0);
        monitor_->setPreRecordTime(1);
        monitor_->startRecord("full");
        // Frames only until the write fails: the clip must not need the rest of its time to end.
        int next = feedUntil(
            50, [&] { return log.contains("write of frame") || log.contains("cannot write the header of"); });
        ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->hasTarget(clipPath("full")); }, 5s));
        ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->recording(); }, 5s));
        EXPECT_EQ(log.count("clip " + clipPath("full") + " not completed"), 1);
        EXPECT_EQ(monitor_->clipsWritten(), 0u);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_ / "video")) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"filler"});

        // Room again: the same file asked for anew is a request of its own, recorded whole.
        fs::remove(dir_ / "video/filler");
        EXPECT_EQ(monitor_->addRecordMsg(request("full", 1)), 0);
        monitor_->setPreRecordTime(1);
        monitor_->startRecord("full");
        feedUntil(next, [&] { return monitor_->clipsWritten() == 1 && !monitor_->recording(); });
        const rectest::ClipInfo info = rectest::probeClip(clipPath("full"));
        EXPECT_EQ(info.packets, 275);
        EXPECT_TRUE(rectest::decodesCleanly(clipPath("full")));
        EXPECT_EQ(log.count("not completed"), 1);
        monitor_.reset();
    });
    if (!ran) GTEST_SKIP() << "no mount namespace (needs root)";
}

// A request merged into a clip that then fails stands in for it: the clip sought for the first request
// gets no footage of its time, and the later request for the same file still gets its clip.
TEST_F(RecordClips, ARequestMergedIntoAClipThatFailsGetsAClipOfItsOwn) {
    testutil::LogCapture log;
    monitor_->setDeliveryDeadline(3s);
    record("same", 1);  // no frames yet: its clip is sought until its deadline
    ASSERT_TRUE(rectest::waitFor(
        [&] { return monitor_->hasTarget(clipPath("same")) && monitor_->pendingRecordRequests() == 0; }));
    monitor_->setDeliveryDeadline(60s);
    EXPECT_EQ(monitor_->addRecordMsg(request("same", 1)), 1);  // merged
    ASSERT_TRUE(rectest::waitFor(
        [&] { return log.contains("record request of event same of camera cam-1 failed"); }, 20s));
    feedUntil(0, [&] { return monitor_->clipsWritten() == 1 && !monitor_->recording(); });
    EXPECT_EQ(rectest::probeClip(clipPath("same")).packets, 275);
    EXPECT_EQ(log.count("record request of event same of camera cam-1 failed"), 1);
}

// A request the manager's queue does not take (stopped here; a full one alike) is answered 1: the
// endpoint never answers 0 for a request that is dropped.
TEST_F(RecordClips, ARequestThatCannotBeQueuedIsAnsweredFailure) {
    auto& manager = zvmg::RecordMonitorManager::getInstance();
    manager.setIntervalForTest(std::chrono::hours(1));
    ASSERT_EQ(manager.start(), 0);
    ASSERT_EQ(manager.addMonitor("cam-1", monitor_), 0);
    feed(0, 50);
    auto snapCommand = [](const std::string& eventId) {
        auto m = request(eventId, 0);
        m->setHeadString("cmd", "snapPicture");
        return m;
    };
    EXPECT_EQ(manager.acceptCommand(request("queued", 1)), 0);
    EXPECT_EQ(manager.acceptCommand(snapCommand("queued")), 0);
    manager.stop();
    ASSERT_EQ(manager.addMonitor("cam-1", monitor_), 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(manager.acceptCommand(request("dropped" + std::to_string(i), 1)), 1);
        EXPECT_EQ(manager.acceptCommand(snapCommand("dropped" + std::to_string(i))), 1);
    }
    // The dropped requests hold no place: more than the per-camera bound of them leave room for the next.
    ASSERT_EQ(manager.start(), 0);
    ASSERT_EQ(manager.addMonitor("cam-1", monitor_), 0);
    EXPECT_EQ(manager.acceptCommand(request("again", 1)), 0);
    EXPECT_EQ(manager.acceptCommand(snapCommand("again")), 0);
    manager.stop();
    manager.setIntervalForTest(std::nullopt);
    manager.clearRecMsg();
}

// A camera that delivers nothing within the deadline: the request fails, and frames that come later
// never make a clip of it.
TEST_F(RecordClips, ARequestIsNeverRecordedFromALaterTime) {
    testutil::LogCapture log;
    monitor_->setDeliveryDeadline(300ms);
    auto snap = std::make_unique<zvmg::SnapPicMsg>();
    snap->eventId = "late";
    monitor_->snapPicture("late", std::move(snap));
    record("late", 5);
    ASSERT_TRUE(rectest::waitFor(
        [&] { return log.contains("record request of event late of camera cam-1 failed"); }, 5s));
    feedUntil(0, [&] { return log.contains("snapshot of event late of camera cam-1 failed"); });
    feed(0, 400);
    ASSERT_TRUE(rectest::waitFor([&] { return !monitor_->recording(); }));
    EXPECT_EQ(monitor_->clipsWritten(), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() + "/video"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/pic"));
    // The frames stay for the next request, which gets its own clip.
    record("next", 0);
    feedUntil(400, [&] { return monitor_->clipsWritten() == 1 && !monitor_->recording(); });
    EXPECT_EQ(rectest::probeClip(clipPath("next")).packets, 250);
}

// Links planted below video/ and pic/ before the start, with video/ and pic/ plain folders or links to
// folders elsewhere: neither the clip nor the snapshot ends up where they point, and the requests are
// dropped with a log line; a snapshot beside them is written.
TEST_F(RecordClips, LinksPlantedBeforeTheStartLeadNowhere) {
    struct Case {
        const char* name;
        bool linked;
    } cases[] = {{"plain video/ and pic/", false}, {"video/ and pic/ linked elsewhere", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        rectest::TempDir outside;
        rectest::TempDir elsewhere;
        const std::string media = c.linked ? elsewhere.path() : dir_.path();
        fs::remove_all(dir_ / "video");
        fs::remove_all(dir_ / "pic");
        fs::create_directories(media + "/video");
        fs::create_directories(media + "/pic");
        if (c.linked) {
            fs::create_directory_symlink(media + "/video", dir_ / "video");
            fs::create_directory_symlink(media + "/pic", dir_ / "pic");
        }
        fs::create_directory_symlink(outside.path(), dir_.path() + "/video/20240101");
        fs::create_directory_symlink(outside.path(), dir_.path() + "/pic/alarm");
        monitor_ = std::make_shared<RecordMonitor>();
        monitor_->setDeviceId("cam-1");
        feed(0, 50);
        record("linked", 1);
        for (const char* type : {"alarm", "fire"}) {
            const std::string id = std::string("linked-") + type;
            auto snap = std::make_unique<zvmg::SnapPicMsg>();
            snap->eventId = id;
            snap->eventType = type;
            snap->eventDate = "20240101";
            monitor_->snapPicture(id, std::move(snap));
        }
        const std::string beside = media + "/pic/fire/20240101/linked-fire/linked-fire_QK.jpeg";
        feedUntil(
            50, [&] { return !monitor_->recording() && log.contains("cannot write") && fs::exists(beside); });
        EXPECT_TRUE(log.contains("clip " + clipPath("linked") + " of camera cam-1 cannot be created"));
        EXPECT_TRUE(log.contains("cannot write " + dir_.path() + "/pic/alarm/20240101/linked-alarm"));
        EXPECT_TRUE(fs::exists(beside));
        EXPECT_TRUE(fs::is_empty(outside.path()));
        EXPECT_EQ(monitor_->clipsWritten(), 0u);
        monitor_.reset();
    }
}

}  // namespace
