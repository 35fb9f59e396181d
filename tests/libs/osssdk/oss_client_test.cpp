// The object-storage client against the fake object store, which checks every signature itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixtures/fake_oss.h"
#include "fixtures/name_service.h"
#include "osssdk/oss_client.h"
#include "osssdk/signer.h"
#include "test_util.h"

namespace {

using fixtures::FakeOss;
using namespace std::chrono_literals;

osssdk::ClientConfiguration quick() {
    osssdk::ClientConfiguration c;
    c.retryBase = 20ms;
    c.lowSpeedTime = 2s;
    return c;
}

std::string bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
    return s;
}

struct ClientTest : ::testing::Test {
    FakeOss store;
    testutil::TempDir dir;
    osssdk::OssClient client{store.endpoint(), store.options().keyId, store.options().secret, quick()};
    std::string file(const std::string& name, const std::string& body) {
        testutil::writeFile(dir.file(name), body);
        return dir.file(name);
    }
};

TEST_F(ClientTest, PutsBytesUnderTheKeyWithTheirMd5AsETag) {
    std::string body = bytes(3 * 1024 * 1024 + 17, 1);
    auto out = client.putObject("zv-clips", "2021/06/cam 1+x.mp4", file("a.mp4", body));
    ASSERT_TRUE(out.isSuccess()) << out.error().code << " " << out.error().message;
    EXPECT_EQ(out.result().etag, osssdk::toHex(osssdk::md5Bytes(body)));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("a.mp4").c_str(), &st), 0);
    EXPECT_EQ(out.result().source.ino, st.st_ino);
    EXPECT_EQ(store.object("zv-clips", "2021/06/cam 1+x.mp4"), body);
    // An empty file is an object too.
    EXPECT_TRUE(client.putObject("zv-clips", "empty.jpeg", file("e.jpeg", "")).isSuccess());
    EXPECT_EQ(store.stat("error_SignatureDoesNotMatch"), 0);
}

TEST_F(ClientTest, RetriesServerErrorsAndResetsThenGivesUp) {
    std::string path = file("a.mp4", bytes(200000, 2));
    store.fault("500", 1);
    EXPECT_TRUE(client.putObject("zv-clips", "a.mp4", path).isSuccess());
    store.fault("reset", 1);
    EXPECT_TRUE(client.putObject("zv-clips", "b.mp4", path).isSuccess());
    EXPECT_EQ(store.stat("put_attempts"), 4);

    store.fault("500", 3);
    auto out = client.putObject("zv-clips", "c.mp4", path);
    ASSERT_FALSE(out.isSuccess());
    EXPECT_EQ(out.error().httpStatus, 500);
    EXPECT_EQ(out.error().code, "InternalError");
    EXPECT_FALSE(out.error().requestId.empty());
    EXPECT_EQ(store.stat("put_attempts"), 7);
}

TEST_F(ClientTest, ETagOtherThanTheSentMd5IsAFailure) {
    store.fault("wrong_etag", 1);
    auto out = client.putObject("zv-clips", "a.jpeg", file("a.jpeg", "jpeg bytes"));
    ASSERT_FALSE(out.isSuccess());
    EXPECT_EQ(out.error().code, osssdk::kErrEtagMismatch);
}

TEST_F(ClientTest, ClockSkewIsCorrectedOnceFromTheStoresDate) {
    store.skew(3600);
    auto out = client.putObject("zv-clips", "a.jpeg", file("a.jpeg", "x"));
    ASSERT_TRUE(out.isSuccess()) << out.error().code;
    EXPECT_NEAR(static_cast<double>(client.clockOffset()), 3600.0, 5.0);
    EXPECT_EQ(store.stat("error_RequestTimeTooSkewed"), 1);
    EXPECT_TRUE(client.putObject("zv-clips", "b.jpeg", dir.file("a.jpeg")).isSuccess());
    EXPECT_EQ(store.stat("error_RequestTimeTooSkewed"), 1);
}

TEST_F(ClientTest, WrongSecretOrKeyIsAnAuthenticationFailureNotRetried) {
    std::string path = file("a.jpeg", "x");
    osssdk::OssClient wrongSecret(store.endpoint(), store.options().keyId, "not-the-secret", quick());
    auto out = wrongSecret.putObject("zv-clips", "a.jpeg", path);
    ASSERT_FALSE(out.isSuccess());
    EXPECT_EQ(out.error().code, "SignatureDoesNotMatch");
    EXPECT_TRUE(out.error().isAuthFailure());
    osssdk::OssClient wrongKey(store.endpoint(), "nobody", store.options().secret, quick());
    EXPECT_EQ(wrongKey.putObject("zv-clips", "a.jpeg", path).error().code, "InvalidAccessKeyId");
    EXPECT_EQ(store.stat("put_attempts"), 2);
}

TEST_F(ClientTest, MissingBucketIsReportedAndCreated) {
    auto exists = client.doesBucketExist("zv-new");
    ASSERT_TRUE(exists.isSuccess());
    EXPECT_FALSE(exists.result());
    EXPECT_TRUE(client.putObject("zv-new", "a.jpeg", file("a.jpeg", "x")).error().isNoSuchBucket());
    ASSERT_TRUE(client.createBucket(osssdk::CreateBucketRequest("zv-new")).isSuccess());
    EXPECT_TRUE(client.doesBucketExist("zv-new").result());
    EXPECT_TRUE(client.putObject("zv-new", "a.jpeg", dir.file("a.jpeg")).isSuccess());
    EXPECT_EQ(store.stat("create_bucket"), 1);
}

TEST_F(ClientTest, OnlyRegularFilesAreSentAndNeverThroughALink) {
    std::string target = file("real.mp4", "clip");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link.mp4").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.mp4").c_str(), 0600), 0);
    for (const char* name : {"link.mp4", "fifo.mp4", "missing.mp4"}) {
        auto out = client.putObject("zv-clips", "x.mp4", dir.file(name));
        ASSERT_FALSE(out.isSuccess()) << name;
        EXPECT_EQ(out.error().code, osssdk::kErrFile) << name;
    }
    EXPECT_EQ(store.stat("put_attempts"), 0);
}

TEST_F(ClientTest, StalledStoreEndsAtTheLowSpeedLimitAndAbortEndsAtOnce) {
    std::string path = file("a.mp4", bytes(256 * 1024, 3));
    store.fault("stall", 3);
    auto out = client.putObject("zv-clips", "a.mp4", path);
    ASSERT_FALSE(out.isSuccess());
    EXPECT_EQ(out.error().code, osssdk::kErrTransport);

    osssdk::ClientConfiguration slow = quick();
    slow.lowSpeedTime = 60s;
    osssdk::OssClient patient(store.endpoint(), store.options().keyId, store.options().secret, slow);
    store.fault("stall", 1);
    std::thread aborter([&] {
        testutil::waitFor([&] { return store.stat("stalled") == 4; });
        patient.abort();
    });
    auto begin = std::chrono::steady_clock::now();
    out = patient.putObject("zv-clips", "a.mp4", path);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    ASSERT_FALSE(out.isSuccess());
    EXPECT_EQ(out.error().code, osssdk::kErrAborted);
    EXPECT_EQ(patient.putObject("zv-clips", "a.mp4", path).error().code, osssdk::kErrAborted);
    patient.resume();
    EXPECT_TRUE(patient.putObject("zv-clips", "a.mp4", path).isSuccess());
}

TEST_F(ClientTest, RepliesBeyondTheCapOrWithoutProgressAreAbandoned) {
    std::string path = file("a.mp4", bytes(100000, 4));
    osssdk::ClientConfiguration once = quick();
    once.maxAttempts = 1;
    once.lowSpeedTime = 1s;
    osssdk::OssClient c(store.endpoint(), store.options().keyId, store.options().secret, once);
    struct Case {
        const char* mode;
        const char* code;
    } cases[] = {
        {"endless", osssdk::kErrReplyTooLarge},  // a body that never ends: cut at the cap, not read on
        {"trickle", osssdk::kErrTransport},      // a byte now and then: below the low-speed limit
    };
    for (const Case& k : cases) {
        store.fault(k.mode, 1);
        auto out = c.putObject("zv-clips", "a.mp4", path);
        ASSERT_FALSE(out.isSuccess()) << k.mode;
        EXPECT_EQ(out.error().code, k.code) << k.mode;
        EXPECT_EQ(store.stat(k.mode), 1) << k.mode;
        // The connection left behind is not reused; the next request goes through.
        EXPECT_TRUE(c.putObject("zv-clips", "a.mp4", path).isSuccess()) << k.mode;
    }
    // The default client does not send the same request again after an endless reply either.
    store.acl("endless");
    auto exists = client.doesBucketExist("zv-clips");
    ASSERT_FALSE(exists.isSuccess());
    EXPECT_EQ(exists.error().code, osssdk::kErrReplyTooLarge);
    EXPECT_EQ(store.stat("acl_endless"), 1);
}

TEST_F(ClientTest, RequestsFromSeveralThreadsRunAtOnce) {
    osssdk::ClientConfiguration patient = quick();
    patient.lowSpeedTime = 60s;
    osssdk::OssClient c(store.endpoint(), store.options().keyId, store.options().secret, patient);
    std::string stuck = file("stuck.mp4", bytes(256 * 1024, 5));
    store.fault("stall", 1, "stuck");
    std::atomic<bool> stuckDone{false};
    std::thread t([&] {
        EXPECT_EQ(c.putObject("zv-clips", "stuck.mp4", stuck).error().code, osssdk::kErrAborted);
        stuckDone = true;
    });
    ASSERT_TRUE(testutil::waitFor([&] { return store.stat("stalled") == 1; }));
    // While one request hangs, another one is sent and answered.
    EXPECT_TRUE(c.putObject("zv-clips", "other.jpeg", file("o.jpeg", "other")).isSuccess());
    EXPECT_FALSE(stuckDone);
    c.abort();
    t.join();
}

TEST_F(ClientTest, AbortEndsTheDigestReadOfALargeFile) {
    // A sparse file of 8 GiB: reading it for its digest takes many seconds, no disk space.
    std::string path = dir.file("big.mp4");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
    osssdk::OssError error;
    std::thread t([&] { error = client.putObject("zv-clips", "big.mp4", path).error(); });
    std::this_thread::sleep_for(300ms);
    auto begin = std::chrono::steady_clock::now();
    client.abort();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(error.code, osssdk::kErrAborted);
    EXPECT_EQ(store.stat("put_attempts"), 0);
}

// An endpoint named localhost: its name is looked up aside once for requests from several threads, and
// every address of it is offered (the store listens on 127.0.0.1 only).
TEST_F(ClientTest, LocalhostEndpointServesRequestsFromSeveralThreads) {
    osssdk::OssClient named("http://localhost:" + std::to_string(store.port()), store.options().keyId,
                            store.options().secret, quick());
    std::vector<std::thread> senders;
    std::atomic<int> stored{0};
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            const std::string key = "l" + std::to_string(i) + ".jpeg";
            if (named.putObject("zv-clips", key, file(key, key)).isSuccess()) ++stored;
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(stored, 4);
    EXPECT_EQ(store.keys("zv-clips").size(), 4u);
}

// A proxy named by the environment is not used: libcurl would look its name up on a thread of its own,
// which an abort has to wait for. (Nothing listens on the proxy's port.)
TEST_F(ClientTest, ProxiesNamedByTheEnvironmentAreNotUsed) {
    const std::string path = file("p.jpeg", "direct");
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
    const bool stored = client.putObject("zv-clips", "p.jpeg", path).isSuccess();
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
    EXPECT_TRUE(stored);
    EXPECT_EQ(store.object("zv-clips", "p.jpeg"), "direct");
}

// The cases below run in a child of their own (fixtures/name_service.h): 0 shown, kChildSkipped no
// namespaces, other codes name the failed step.
bool childrenCanRunThreads() {
#if defined(__SANITIZE_THREAD__)
    return false;  // ThreadSanitizer cannot start threads in a child forked from threads
#else
    return geteuid() == 0;  // namespaces need root
#endif
}

// A store named by a host name, virtual-host style: the bucket's name below it is looked up, every
// address it has is offered to the connect (the first, ::1, has no store), and the Host header and the
// signature are those of the name.
TEST(ClientNames, StoreNamedByAHostNameIsReachedAtEveryAddressOfItsName) {
    if (!childrenCanRunThreads()) GTEST_SKIP() << "needs root and threads in a forked child";
    FakeOss::Options o;
    o.domain = "oss.zvmg-test";
    FakeOss store(o);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("c.mp4"), "clip over a name");
    const int rc = fixtures::inChild([&] {
        if (!fixtures::ownMounts() ||
            !fixtures::overlayFile("/etc/hosts",
                                   "::1 zv-clips.oss.zvmg-test\n127.0.0.1 zv-clips.oss.zvmg-test\n"))
            return fixtures::kChildSkipped;
        osssdk::OssClient c("http://oss.zvmg-test:" + std::to_string(store.port()), o.keyId, o.secret,
                            quick());
        auto exists = c.doesBucketExist("zv-clips");
        if (!exists.isSuccess() || !exists.result()) return 3;
        return c.putObject("zv-clips", "cam1/c.mp4", dir.file("c.mp4")).isSuccess() ? 0 : 4;
    });
    if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(store.object("zv-clips", "cam1/c.mp4"), "clip over a name");
    EXPECT_EQ(store.stat("virtual_host"), 2);
}

// A name server that never answers: abort ends a request waiting for the look-up at once, and without
// abort the request gives up at the connect time-out. (libcurl's own look-up held both until the name
// service gave up: minutes here.) A request that overruns ends the child at once.
int silentNameServerChild() {
    if (!fixtures::ownNetworkAndMounts() || !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n"))
        return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;
    using Clock = std::chrono::steady_clock;
    auto aside = [](osssdk::OssClient& c) {
        auto done = std::make_shared<std::promise<osssdk::OssError>>();
        auto result = done->get_future();
        std::thread([&c, done] { done->set_value(c.doesBucketExist("zv-clips").error()); }).detach();
        return result;
    };

    osssdk::ClientConfiguration patient = quick();
    patient.connectTimeout = 60s;
    osssdk::OssClient a("http://oss.zvmg-test", "LTAItestkey0001", "secret", patient);
    auto request = aside(a);
    if (!dns.asked(10s)) return 3;
    auto begin = Clock::now();
    a.abort();
    if (request.wait_for(5s) != std::future_status::ready) _exit(4);
    if (Clock::now() - begin > 2s || request.get().code != osssdk::kErrAborted) return 5;

    osssdk::ClientConfiguration once = quick();
    once.connectTimeout = 1s;
    once.maxAttempts = 1;
    osssdk::OssClient b("http://oss.zvmg-test", "LTAItestkey0001", "secret", once);
    begin = Clock::now();
    request = aside(b);
    if (request.wait_for(10s) != std::future_status::ready) _exit(6);
    const auto took = Clock::now() - begin;
    const osssdk::OssError e = request.get();
    if (e.code != osssdk::kErrTransport || e.message.find("name look-up") == std::string::npos) return 7;
    return took >= 900ms && took < 5s ? 0 : 8;
}

TEST(ClientNames, NameServiceThatNeverAnswersHoldsNeitherAbortNorTheConnectTimeOut) {
    if (!childrenCanRunThreads()) GTEST_SKIP() << "needs root and threads in a forked child";
    const int rc = fixtures::inChild(silentNameServerChild);
    if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
