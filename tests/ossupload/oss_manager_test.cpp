// The upload manager's walks against the fake object store.

#include "oss_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures/fake_oss.h"
#include "oss_service.h"
#include "oss_settings.h"
#include "oss_tree.h"
#include "periodic_timer.h"
#include "platform/paths.h"
#include "test_util.h"

namespace {

using fixtures::FakeOss;
using namespace std::chrono_literals;
using osstest::put;
using testutil::exists;

// Counts non-overlapping matches by moving past each one, so count("aaaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// Back-off and retry waits are a few milliseconds, so a test can sleep 5 ms and rescan a file that
// a failed upload left in place.
oss::OssManagerOptions quickOptions() {
    oss::OssManagerOptions o;
    o.fileBackoffBase = 1ms;
    o.fileBackoffMax = 1ms;
    o.client.retryBase = 10ms;
    o.client.lowSpeedTime = 1s;
    return o;
}

// Members are built in declaration order: the fake store, a temporary folder, the video and pic
// paths inside it, then a manager with quick options. The constructor argument lets a derived
// fixture start the store differently.
struct ManagerTest : ::testing::Test {
    explicit ManagerTest(FakeOss::Options o = {}) : store(o) {}
    FakeOss store;
    testutil::TempDir dir;
    std::string video = dir.file("video");
    std::string pic = dir.file("pic");
    oss::OSSManager manager{quickOptions()};

    // An empty secret means the store's own, and any other value, such as a wrong one, goes to the
    // manager unchanged; returns InitOptions' result.
    int init(const std::string& secret = "") {
        manager.SetOssInfo(store.options().keyId, secret.empty() ? store.options().secret : secret,
                           store.endpoint(), "zv-clips");
        return manager.InitOptions(quickOptions().client);
    }
    void scanVideo() { manager.BroseAllFiles(video, ""); }
    void scanPic() { manager.BroseImageAllFiles(pic, ""); }
};

TEST_F(ManagerTest, TreeIsUploadedUnderItsRelativePathsThenDeletedDownToTheRoots) {
    ASSERT_EQ(init(), 0);
    std::filesystem::create_directories(video);
    std::filesystem::create_directories(pic);
    const std::vector<std::pair<std::string, std::string>> uploaded = {
        {"video/x.mp4", "x.mp4"},
        {"video/2021/06/a.mp4", "2021/06/a.mp4"},
        {"video/2021/b.mp4", "2021/b.mp4"},
        {"pic/p_QK.jpeg", "p_QK.jpeg"},
        {"pic/cam 1/2021/q_QK.jpeg", "cam 1/2021/q_QK.jpeg"},
    };
    // Each file's body is 5000 bytes plus its path length, so each one differs and a stored object
    // can be matched to its source.
    for (const auto& [rel, key] : uploaded) put(dir.path(), rel, osstest::body(rel, 5000 + rel.size()));
    // Names the scans leave alone: other extensions and cases, unfinished files, and what sits beside them.
    const std::vector<std::string> left = {"video/x.MP4",          "video/y.mp4.tmp", "video/z.mp4.part",
                                           "video/noext",          "pic/p.jpg",       "pic/q.jpeg.part",
                                           "video/keep/readme.txt"};
    for (const auto& rel : left) put(dir.path(), rel, "not an upload");
    // Links are never followed, neither to files nor to folders.
    testutil::TempDir outside;
    put(outside.path(), "secret.mp4", "outside");
    put(outside.path(), "sub/inner.mp4", "outside");
    // A file link and a folder link inside the video root, both pointing at files that must
    // survive the scans.
    std::filesystem::create_symlink(outside.file("secret.mp4"), video + "/link.mp4");
    std::filesystem::create_directory_symlink(outside.file("sub"), video + "/linkdir");

    scanVideo();
    scanPic();

    // After both scans, each object holds its file's bytes under the path relative to its root and
    // the local copy is gone. The bucket holds exactly these five keys, compared after sorting.
    // Subfolders emptied by the uploads are removed but both roots stay, and video/keep stays
    // because readme.txt is left.
    std::vector<std::string> expected;
    for (const auto& [rel, key] : uploaded) {
        expected.push_back(key);
        bool found = false;
        EXPECT_EQ(store.object("zv-clips", key, &found), osstest::body(rel, 5000 + rel.size())) << key;
        EXPECT_TRUE(found) << key;
        EXPECT_FALSE(exists(dir.file(rel))) << rel;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(store.keys("zv-clips"), expected);
    for (const auto& rel : left) EXPECT_TRUE(exists(dir.file(rel))) << rel;
    EXPECT_FALSE(exists(dir.file("video/2021")));
    EXPECT_FALSE(exists(dir.file("pic/cam 1")));
    EXPECT_TRUE(exists(video));
    EXPECT_TRUE(exists(pic));
    EXPECT_TRUE(exists(outside.file("secret.mp4")));
    EXPECT_TRUE(exists(outside.file("sub/inner.mp4")));
    EXPECT_EQ(manager.lastVideoScan().uploaded, 3);
    EXPECT_EQ(manager.lastPicScan().uploaded, 2);
    EXPECT_EQ(store.stat("error_SignatureDoesNotMatch"), 0);

    // The emptied roots stay and an empty scan does nothing.
    put(dir.path(), "video/only.mp4", "only");
    scanVideo();
    EXPECT_FALSE(exists(dir.file("video/only.mp4")));
    EXPECT_TRUE(exists(video));
}

TEST_F(ManagerTest, FolderSwappedForALinkDuringTheWalkSendsAndRemovesNothingOutside) {
    ASSERT_EQ(init(), 0);
    constexpr int kFiles = 300;
    testutil::TempDir outside;
    auto name = [](int i) {
        char n[16];
        std::snprintf(n, sizeof n, "f%03d.mp4", i);
        return std::string(n);
    };
    for (int i = 0; i < kFiles; ++i) {
        put(video, "sub/" + name(i), "inside " + name(i));
        put(outside.path(), name(i), "outside " + name(i));
    }
    // The first upload is held while video/sub is swapped for a link to the outside folder.
    store.fault("slow", 1, "sub/f000");
    std::thread walk([&] { scanVideo(); });
    // Waits until the store holds the first upload, so the swap happens in the middle of the walk
    // and not before it.
    ASSERT_TRUE(testutil::waitFor([&] { return store.stat("slow") == 1; }));
    std::filesystem::rename(video + "/sub", video + "/sub.old");
    std::filesystem::create_directory_symlink(outside.path(), video + "/sub");
    walk.join();

    // The walk went on in the folder it held: every file it sent is the program's own, and nothing
    // outside was removed.
    auto keys = store.keys("zv-clips");
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kFiles));
    // rfind with position 0 tests only for a prefix, so each stored object must start with the
    // inside text.
    for (const auto& k : keys) EXPECT_EQ(store.object("zv-clips", k).rfind("inside ", 0), 0u) << k;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(testutil::readFile(outside.file(name(i))), "outside " + name(i)) << name(i);
    EXPECT_TRUE(std::filesystem::is_symlink(video + "/sub"));
    // All 300 files were sent and then removed from the folder the walk held, now named sub.old.
    EXPECT_TRUE(std::filesystem::is_empty(video + "/sub.old"));
}

TEST_F(ManagerTest, StoreFaultsKeepTheFileUntilAScanUploadsIt) {
    ASSERT_EQ(init(), 0);
    // Each case uses a new file named after its fault and count, so each fault is aimed at that
    // file. faults_left 0 shows the store used up every fault it was given, and a file kept by the
    // first scan must go on the second.
    struct Case {
        const char* mode;
        int count;
        bool keptByFirstScan;
    } cases[] = {
        {"500", 1, false},        // retried within the scan
        {"500", 3, true},         // every attempt refused
        {"stall", 3, true},       // the store stops reading: the next scan uploads it
        {"reset", 3, true},       // connection reset in the middle of the body
        {"wrong_etag", 1, true},  // stored bytes are not the ones sent
    };
    // With "500" once, the scan retries the refused attempt and the file goes at once; three
    // refusals outlast the scan's attempts and keep it.
    for (const Case& c : cases) {
        std::string name = std::string("fault_") + c.mode + std::to_string(c.count) + ".mp4";
        std::string path = put(video, name, osstest::body(name, 300000));
        store.fault(c.mode, c.count, name);
        scanVideo();
        EXPECT_EQ(exists(path), c.keptByFirstScan) << name;
        EXPECT_EQ(store.stat("faults_left"), 0) << name;
        if (c.keptByFirstScan) {
            std::this_thread::sleep_for(5ms);  // past the file's back-off
            scanVideo();
            EXPECT_FALSE(exists(path)) << name;
        }
        EXPECT_EQ(store.object("zv-clips", name), osstest::body(name, 300000)) << name;
    }
}

TEST_F(ManagerTest, FilesStillBeingWrittenAreNotTouched) {
    ASSERT_EQ(init(), 0);
    std::string fresh = put(video, "fresh.mp4", "being written", 1s);
    std::string part = put(video, "clip.mp4.part", "being written");
    std::string freshPic = put(pic, "now_QK.jpeg", "being written", 0ms);
    scanVideo();
    scanPic();
    EXPECT_TRUE(exists(fresh));
    EXPECT_TRUE(exists(part));
    EXPECT_TRUE(exists(freshPic));
    // put_attempts 0 shows the scans made no try at all, not just no successful upload.
    EXPECT_EQ(store.stat("put_attempts"), 0);

    // Renamed to its final name and left alone long enough, it goes.
    std::filesystem::rename(part, video + "/clip.mp4");
    // With ages set to 3 s both files count as finished, and the next scan sends and removes them.
    osstest::setAge(video + "/clip.mp4", 3s);
    osstest::setAge(fresh, 3s);
    scanVideo();
    EXPECT_FALSE(exists(fresh));
    EXPECT_FALSE(exists(video + "/clip.mp4"));
}

TEST_F(ManagerTest, FileReplacedBetweenUploadAndDeleteIsKeptAndSentAgain) {
    ASSERT_EQ(init(), 0);
    std::string path = put(video, "cam/r.mp4", "first version");
    store.fault("slow", 1);  // holds the reply after reading the body
    std::thread scan([&] { scanVideo(); });
    ASSERT_TRUE(testutil::waitFor([&] { return store.stat("slow") == 1; }));
    // The replacement is written beside the file, made 10 s old and renamed over it while the
    // reply is held. The scan then finds a finished file whose bytes differ from those it sent.
    testutil::writeFile(video + "/cam/r.mp4.new", "second version");
    osstest::setAge(video + "/cam/r.mp4.new", 10s);
    std::filesystem::rename(video + "/cam/r.mp4.new", path);
    scan.join();
    EXPECT_EQ(testutil::readFile(path), "second version");
    EXPECT_EQ(store.object("zv-clips", "cam/r.mp4"), "first version");
    EXPECT_EQ(manager.lastVideoScan().kept, 1);

    // The next scan sends the second version under the same key and removes the file and the now
    // empty cam folder.
    scanVideo();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(video + "/cam"));
    EXPECT_EQ(store.object("zv-clips", "cam/r.mp4"), "second version");
}

struct NoBucketTest : ManagerTest {
    // The store starts with no bucket at all; the other options keep their defaults.
    NoBucketTest() : ManagerTest(FakeOss::Options{.buckets = {}}) {}
};

TEST_F(NoBucketTest, MissingBucketIsCreatedOnceAndAgainWhenItDisappears) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(store.stat("get_bucket_acl"), 0);  // the set-up sends nothing; the first walk checks
    put(video, "a.mp4", "a");
    scanVideo();
    EXPECT_EQ(store.keys("zv-clips"), std::vector<std::string>{"a.mp4"});
    EXPECT_EQ(store.stat("create_bucket"), 1);
    put(pic, "p.jpeg", "p");
    scanPic();
    // The video scan already created the bucket, so the picture scan adds no second check: one ACL
    // request across both walks.
    EXPECT_EQ(store.stat("get_bucket_acl"), 1);

    store.deleteBucket("zv-clips");
    put(video, "b.mp4", "b");
    scanVideo();  // refused: NoSuchBucket
    EXPECT_TRUE(exists(video + "/b.mp4"));
    // Past the file's back-off, the next scan creates the bucket again and sends b.mp4.
    std::this_thread::sleep_for(5ms);
    scanVideo();
    EXPECT_FALSE(exists(video + "/b.mp4"));
    EXPECT_EQ(store.stat("create_bucket"), 2);
}

TEST_F(ManagerTest, RefusedCredentialsStopTheScanWithOneErrorLine) {
    // The log is written under the temporary folder, so the test can read it back.
    platform::setProgramDir(dir.path());
    ASSERT_EQ(ossserver::initLogConfig(), 0);
    ASSERT_EQ(init("wrong-secret"), 0);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) put(video, name, name);
    scanVideo();
    EXPECT_TRUE(manager.lastVideoScan().authFailure);
    std::this_thread::sleep_for(5ms);
    scanVideo();
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) EXPECT_TRUE(exists(video + "/" + name));
    // The first walk's bucket check is refused and does not decide; each walk's first upload is refused
    // and ends the walk.
    EXPECT_EQ(store.stat("put_attempts"), 2);
    // Three refusals: the first walk's bucket check and one upload in each of the two walks.
    EXPECT_EQ(store.stat("error_SignatureDoesNotMatch"), 3);
    std::string log = testutil::readFile(dir.file("log/ZvmgOssServer.log"));
    // Two walks are refused, yet each message is logged once, and the secret itself never appears.
    EXPECT_EQ(count(log, "refused the access key"), 1u) << log;
    EXPECT_EQ(count(log, "refused the bucket check"), 1u) << log;
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos);
}

TEST_F(ManagerTest, RefusedBucketCheckNeverBlocksTheUploads) {
    // A key allowed to write objects but not to read the bucket's settings.
    platform::setProgramDir(dir.path());
    ASSERT_EQ(ossserver::initLogConfig(), 0);
    store.acl("forbidden");
    ASSERT_EQ(init(), 0);
    put(video, "cam/a.mp4", "a");
    put(pic, "p_QK.jpeg", "p");
    scanVideo();
    scanPic();
    EXPECT_FALSE(exists(video + "/cam/a.mp4"));
    EXPECT_FALSE(exists(pic + "/p_QK.jpeg"));
    EXPECT_EQ(store.keys("zv-clips"), (std::vector<std::string>{"cam/a.mp4", "p_QK.jpeg"}));
    // Checked once, not before every file; nothing created.
    EXPECT_EQ(store.stat("acl_forbidden"), 1);
    EXPECT_EQ(store.stat("create_bucket"), 0);
    std::string log = testutil::readFile(dir.file("log/ZvmgOssServer.log"));
    EXPECT_NE(log.find("refused the bucket check (GET /zv-clips/?acl: AccessDenied"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("refused the access key"), std::string::npos) << log;
}

TEST_F(ManagerTest, HostileRepliesKeepTheirFileWhileOtherFilesGoOn) {
    // A manager of its own with one attempt per upload, so each faulted file fails at once instead
    // of being retried.
    oss::OssManagerOptions o = quickOptions();
    o.client.maxAttempts = 1;
    oss::OSSManager m(o);
    m.SetOssInfo(store.options().keyId, store.options().secret, store.endpoint(), "zv-clips");
    ASSERT_EQ(m.InitOptions(o.client), 0);
    // A body that never ends, and one that crawls; the walk goes on to the files after them.
    for (const char* mode : {"endless", "trickle"}) {
        std::string name = std::string(mode) + "_a.mp4";
        put(video, name, osstest::body(name, 500));
        store.fault(mode, 1, name);
    }
    put(video, "other_b.mp4", "b");
    put(video, "other_c.mp4", "c");
    m.BroseAllFiles(video, "");
    EXPECT_EQ(m.lastVideoScan().uploaded, 2);
    EXPECT_EQ(m.lastVideoScan().failed, 2);
    EXPECT_EQ(store.stat("endless"), 1);
    EXPECT_EQ(store.stat("trickle"), 1);
    EXPECT_EQ(store.keys("zv-clips"), (std::vector<std::string>{"other_b.mp4", "other_c.mp4"}));
    // Kept, and sent by a later walk.
    std::this_thread::sleep_for(5ms);  // past the files' back-off
    m.BroseAllFiles(video, "");
    for (const char* name : {"endless_a.mp4", "trickle_a.mp4"}) {
        EXPECT_FALSE(exists(video + "/" + name)) << name;
        EXPECT_EQ(store.object("zv-clips", name), osstest::body(name, 500)) << name;
    }
}

TEST_F(ManagerTest, AStalledVideoUploadDoesNotHoldThePictures) {
    oss::OssManagerOptions o = quickOptions();
    // A 60 s low-speed limit keeps the client from giving up on the stall during the test.
    o.client.lowSpeedTime = 60s;
    oss::OSSManager m(o);
    m.SetOssInfo(store.options().keyId, store.options().secret, store.endpoint(), "zv-clips");
    ASSERT_EQ(m.InitOptions(o.client), 0);
    put(video, "stuck.mp4", osstest::body("stuck", 300000));
    store.fault("stall", 1, "stuck");
    std::atomic<bool> videoDone{false};
    std::thread video_([&] {
        m.BroseAllFiles(video, "");
        videoDone = true;
    });
    // Pictures are added only once the video upload is stalled, so their scan runs while the video
    // walk is blocked.
    ASSERT_TRUE(testutil::waitFor([&] { return store.stat("stalled") == 1; }));
    for (int i = 0; i < 3; ++i) put(pic, "p" + std::to_string(i) + "_QK.jpeg", "picture");
    m.BroseImageAllFiles(pic, "");
    EXPECT_EQ(m.lastPicScan().uploaded, 3);
    EXPECT_FALSE(videoDone);
    // Stop ends the held video walk so the thread can be joined, and the stuck file stays.
    m.Stop();
    video_.join();
    EXPECT_TRUE(exists(video + "/stuck.mp4"));
}

TEST_F(ManagerTest, StopEndsAStalledUploadWithinASecond) {
    FakeOss::Options o;
    oss::OssManagerOptions opts;
    opts.client.lowSpeedTime = 60s;
    oss::OSSManager m(opts);
    // Start takes its settings from the OssSettings singleton, since SetOssInfo is never called on
    // m.
    OssSettings::getInstance().SetOssInfo(store.endpoint(), store.options().keyId, store.options().secret,
                                          "zv-clips", dir.path() + "/");
    m.setVideoInterval(3600);
    m.setPicInterval(10);
    // An interval of 10 reads back as a 50 ms picture period, while 3600 for video reads back as
    // 3600000 ms.
    EXPECT_EQ(m.picPeriodMs(), 50);
    put(pic, "stuck_QK.jpeg", osstest::body("stuck", 200000));
    store.fault("stall", 1);
    ASSERT_EQ(m.Start(), 0);
    EXPECT_EQ(m.videoPeriodMs(), 3600000);
    ASSERT_TRUE(testutil::waitFor([&] { return store.stat("stalled") == 1; }));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Stop(), 0);
    // Stop must return long before the 60 s low-speed limit would end the upload.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(exists(pic + "/stuck_QK.jpeg"));
    EXPECT_EQ(m.Stop(), 0);  // a second stop does nothing
}

TEST(OssManagerStart, MissingSettingStartsNothing) {
    oss::OSSManager m;
    // An empty secret is a missing setting: Start returns 0 but runs nothing, and the periods stay
    // at 30000 ms and 50 ms.
    OssSettings::getInstance().SetOssInfo("http://127.0.0.1:9", "id", "", "zv-clips", "/tmp/");
    EXPECT_EQ(m.Start(), 0);
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.videoPeriodMs(), 30000);
    EXPECT_EQ(m.picPeriodMs(), 50);
    // An endpoint that cannot be understood is a failed set-up.
    OssSettings::getInstance().SetOssInfo("http://user@host", "id", "s", "zv-clips", "/tmp/");
    EXPECT_EQ(m.Start(), -1);
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.Stop(), 0);
}

TEST(PeriodicTimer, FirstRunAfterOnePeriodAndExpireEndsTheWaitAtOnce) {
    std::atomic<int> runs{0};
    PeriodicTimer t;
    // A 20 ms period; nothing runs at start, so expired is false and three runs take at least 60
    // ms.
    t.StartTimer(20, [&] { ++runs; });
    EXPECT_FALSE(t.expired());
    ASSERT_TRUE(testutil::waitFor([&] { return runs >= 3; }));
    t.Expire();
    EXPECT_TRUE(t.expired());
    int after = runs;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs, after);

    PeriodicTimer slow;
    // An hour-long period. The second StartTimer is ignored, so Expire must end the wait with
    // neither callback run, leaving runs unchanged.
    slow.StartTimer(3600 * 1000LL, [&] { ++runs; });
    slow.StartTimer(1, [&] { runs += 100; });  // already running: ignored
    auto begin = std::chrono::steady_clock::now();
    slow.Expire();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(runs, after);
    slow.Expire();  // again: returns at once
}

}  // namespace
