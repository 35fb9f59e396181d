// The object-storage client against the fake object store, which checks every signature itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fixtures/fake_oss.h"
#include "fixtures/forward_proxy.h"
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

// The proxy variables of the environment (all of them unset first) for one scope; restored after it.
class ProxyEnvironment {
  public:
    using Vars = std::vector<std::pair<std::string, std::string>>;
    explicit ProxyEnvironment(const Vars& vars) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The requests `proxy` forwarded for the object `key` of bucket zv-clips at `store`.
long forwardedPuts(const fixtures::ForwardProxy& proxy, const FakeOss& store, const std::string& key) {
    const std::string line = "PUT " + store.endpoint() + "/zv-clips/" + key + " ";
    const auto seen = proxy.requests();
    return std::count_if(seen.begin(), seen.end(),
                         [&](const std::string& l) { return l.rfind(line, 0) == 0; });
}

// The proxy variables work as libcurl 7.88 reads them: which variable names the proxy for the store's
// scheme, which one wins, and which hosts no_proxy (or NO_PROXY) keeps off the proxy. The one difference
// (the README says it): an IPv6 store is also matched as an address or network, where libcurl compares its
// text only, so it goes direct in more cases, never fewer.
TEST_F(ClientTest, ProxyNamedByTheEnvironmentCarriesRequestsAsLibcurlChoosesIt) {
    fixtures::ForwardProxy proxy;
    FakeOss::Options v6;
    v6.ipv6 = true;
    FakeOss store6(v6);
    osssdk::OssClient client6(store6.endpoint(), v6.keyId, v6.secret, quick());
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string p = "http://" + at;
    const std::string nothing = "http://127.0.0.1:9";  // a proxy that would fail the request
    struct Case {
        const char* what;
        ProxyEnvironment::Vars env;
        bool viaProxy;
        bool ipv6Store = false;  // the store at [::1], else at 127.0.0.1
    } cases[] = {
        {"none", {}, false},
        {"http_proxy", {{"http_proxy", p}}, true},
        {"http_proxy without a scheme", {{"http_proxy", at}}, true},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", nothing}}, false},
        {"https_proxy is for https stores", {{"https_proxy", nothing}, {"HTTPS_PROXY", nothing}}, false},
        {"ALL_PROXY", {{"ALL_PROXY", p}}, true},
        {"all_proxy before ALL_PROXY", {{"all_proxy", p}, {"ALL_PROXY", nothing}}, true},
        {"http_proxy before all_proxy", {{"http_proxy", p}, {"all_proxy", nothing}}, true},
        {"empty http_proxy is unset", {{"http_proxy", ""}, {"all_proxy", p}}, true},
        {"no_proxy names the store",
         {{"http_proxy", nothing}, {"no_proxy", "oss.example, 127.0.0.1"}},
         false},
        {"NO_PROXY names its network",
         {{"all_proxy", nothing}, {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}},
         false},
        {"no_proxy *", {{"http_proxy", nothing}, {"no_proxy", "*"}}, false},
        {"no_proxy before NO_PROXY", {{"http_proxy", p}, {"no_proxy", "127.0.0.2"}, {"NO_PROXY", "*"}}, true},
        {"no_proxy naming others",
         {{"http_proxy", p}, {"no_proxy", ".oss.example,127.0.0.10,127.1.0.0/16"}},
         true},
        // libcurl separates entries by blanks as well as by commas.
        {"no_proxy separated by blanks",
         {{"http_proxy", nothing}, {"no_proxy", "oss.example 127.0.0.1"}},
         false},
        {"no_proxy separated by tabs and commas",
         {{"http_proxy", nothing}, {"no_proxy", "oss.example\t,, 127.0.0.0/8"}},
         false},
        {"no_proxy separated by blanks naming others",
         {{"http_proxy", p}, {"no_proxy", "oss.example 127.0.0.10"}},
         true},
        // libcurl takes socks:// for SOCKS4 (the store's address sent, looked up here).
        {"socks:// is SOCKS4", {{"http_proxy", "socks://" + at}}, true},
        // An IPv6 store: libcurl compares its text (dots at an entry's ends ignored) ...
        {"no_proxy names the IPv6 store", {{"http_proxy", nothing}, {"no_proxy", "x ::1"}}, false, true},
        {"no_proxy names the IPv6 store with a dot",
         {{"http_proxy", nothing}, {"no_proxy", "::1."}},
         false,
         true},
        {"no_proxy naming other IPv6 hosts", {{"http_proxy", p}, {"no_proxy", "::2,[::1]"}}, true, true},
        // ... and sends these through the proxy; the client goes direct.
        {"no_proxy names the IPv6 store's network",
         {{"http_proxy", nothing}, {"no_proxy", "::1/128"}},
         false,
         true},
        {"no_proxy names the IPv6 store in another form",
         {{"http_proxy", nothing}, {"no_proxy", "0:0::1"}},
         false,
         true},
        {"no_proxy naming another IPv6 network", {{"http_proxy", p}, {"no_proxy", "fd00::/8"}}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string key = "p" + std::to_string(n++) + ".jpeg";
        FakeOss& target = c.ipv6Store ? store6 : store;
        bool stored = false;
        {
            ProxyEnvironment env(c.env);
            stored =
                (c.ipv6Store ? client6 : client).putObject("zv-clips", key, file(key, c.what)).isSuccess();
        }
        EXPECT_TRUE(stored) << c.what;
        EXPECT_EQ(target.object("zv-clips", key), c.what);
        EXPECT_EQ(forwardedPuts(proxy, target, key), c.viaProxy ? 1 : 0) << c.what;
    }
}

std::mutex g_logMutex;
std::string g_log;
void keepLog(osssdk::LogLevel, const std::string& text) {
    std::lock_guard lock(g_logMutex);
    g_log += text + "\n";
}

// Credentials in the proxy's URL reach the proxy, never a log line nor an error, also when the value is
// not understood.
TEST_F(ClientTest, ProxyCredentialsReachTheProxyAndNoLog) {
    fixtures::ForwardProxy proxy;
    osssdk::setLogCallback(&keepLog);
    osssdk::setLogLevel(osssdk::LogLevel::Debug);
    const std::string secret = "s3cret%3Apw";  // "s3cret:pw"
    std::vector<std::string> messages;
    {
        ProxyEnvironment env({{"http_proxy", "http://zv%40op:" + secret +
                                                 "@127.0.0.1:" + std::to_string(proxy.port()) + "/"}});
        EXPECT_TRUE(client.putObject("zv-clips", "a.jpeg", file("a.jpeg", "a")).isSuccess());
    }
    for (const char* bad :
         {"ftp://op:s3cret@127.0.0.1:21", "http://op:s3cret@[::1", "http://op:s3cret@host:x"}) {
        ProxyEnvironment env(ProxyEnvironment::Vars{{"http_proxy", bad}});
        auto out = client.putObject("zv-clips", "b.jpeg", file("b.jpeg", "b"));
        ASSERT_FALSE(out.isSuccess()) << bad;
        EXPECT_EQ(out.error().code, osssdk::kErrTransport) << bad;
        EXPECT_NE(out.error().message.find("http_proxy"), std::string::npos) << out.error().message;
        messages.push_back(out.error().message);
    }
    osssdk::setLogLevel(osssdk::LogLevel::Off);
    osssdk::setLogCallback(nullptr);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Basic base64("zv@op:s3cret:pw")
    EXPECT_NE(seen[0].find(" Basic enZAb3A6czNjcmV0OnB3"), std::string::npos) << seen[0];
    std::lock_guard lock(g_logMutex);
    EXPECT_NE(g_log.find("via http://127.0.0.1:" + std::to_string(proxy.port())), std::string::npos) << g_log;
    for (const std::string& text : messages) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(g_log.find("s3cret"), std::string::npos) << g_log;
    EXPECT_EQ(store.keys("zv-clips"), std::vector<std::string>{"a.jpeg"});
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

// A store reached through a proxy that the hosts file names: the proxy's name is looked up here, the
// store's name (known only to the proxy) never is, so the name server is never asked.
TEST(ClientNames, StoreBehindAProxyIsLookedUpByTheProxyOnly) {
    if (!childrenCanRunThreads()) GTEST_SKIP() << "needs root and threads in a forked child";
    testutil::TempDir dir;
    testutil::writeFile(dir.file("c.mp4"), "clip through the proxy");
    // 0 shown; 3 not stored; 4 the proxy did not carry it; 5 the name server was asked.
    const int rc = fixtures::inChild([&] {
        if (!fixtures::ownNetworkAndMounts() ||
            !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 proxy.zvmg-test\n"))
            return fixtures::kChildSkipped;
        fixtures::SilentNameServer dns;
        if (!dns.ok()) return fixtures::kChildSkipped;
        FakeOss::Options o;
        o.domain = "oss.zvmg-test";
        FakeOss store(o);
        fixtures::ForwardProxy proxy({"zv-clips.oss.zvmg-test=127.0.0.1"});
        setenv("http_proxy", ("http://proxy.zvmg-test:" + std::to_string(proxy.port())).c_str(), 1);
        osssdk::ClientConfiguration once = quick();
        once.connectTimeout = 2s;
        once.maxAttempts = 1;
        osssdk::OssClient c("http://oss.zvmg-test:" + std::to_string(store.port()), o.keyId, o.secret, once);
        const bool stored = c.putObject("zv-clips", "cam1/c.mp4", dir.file("c.mp4")).isSuccess();
        unsetenv("http_proxy");
        if (!stored || store.object("zv-clips", "cam1/c.mp4") != "clip through the proxy") return 3;
        const auto seen = proxy.requests();
        const std::string line =
            "PUT http://zv-clips.oss.zvmg-test:" + std::to_string(store.port()) + "/cam1/c.mp4 ";
        if (seen.size() != 1 || seen[0].rfind(line, 0) != 0) return 4;
        return dns.asked(0ms) ? 5 : 0;
    });
    if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(rc, 0);
}

// A name server that never answers, asked for the store's name or for the proxy's: abort ends a request
// waiting for the look-up at once, and without abort the request gives up at the connect time-out.
// (libcurl's own look-up held both until the name service gave up: minutes here.) A request that overruns
// ends the child at once.
struct SilentCase {
    const char* what;
    const char* endpoint;
    const char* proxy;   // http_proxy, or null
    const char* looked;  // the name whose look-up hangs
};

int silentNameServerChild(const SilentCase& k) {
    if (!fixtures::ownNetworkAndMounts() || !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n"))
        return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;
    if (k.proxy) setenv("http_proxy", k.proxy, 1);
    using Clock = std::chrono::steady_clock;
    auto aside = [](osssdk::OssClient& c) {
        auto done = std::make_shared<std::promise<osssdk::OssError>>();
        auto result = done->get_future();
        std::thread([&c, done] { done->set_value(c.doesBucketExist("zv-clips").error()); }).detach();
        return result;
    };

    osssdk::ClientConfiguration patient = quick();
    patient.connectTimeout = 60s;
    osssdk::OssClient a(k.endpoint, "LTAItestkey0001", "secret", patient);
    auto request = aside(a);
    if (!dns.asked(10s)) return 3;
    auto begin = Clock::now();
    a.abort();
    if (request.wait_for(5s) != std::future_status::ready) _exit(4);
    if (Clock::now() - begin > 2s || request.get().code != osssdk::kErrAborted) return 5;

    osssdk::ClientConfiguration once = quick();
    once.connectTimeout = 1s;
    once.maxAttempts = 1;
    osssdk::OssClient b(k.endpoint, "LTAItestkey0001", "secret", once);
    begin = Clock::now();
    request = aside(b);
    if (request.wait_for(10s) != std::future_status::ready) _exit(6);
    const auto took = Clock::now() - begin;
    const osssdk::OssError e = request.get();
    if (e.code != osssdk::kErrTransport || e.message.find(std::string("name look-up of ") + k.looked) != 0)
        return 7;
    return took >= 900ms && took < 5s ? 0 : 8;
}

TEST(ClientNames, NameServiceThatNeverAnswersHoldsNeitherAbortNorTheConnectTimeOut) {
    if (!childrenCanRunThreads()) GTEST_SKIP() << "needs root and threads in a forked child";
    for (const SilentCase& k :
         {SilentCase{"store's name", "http://oss.zvmg-test", nullptr, "zv-clips.oss.zvmg-test"},
          SilentCase{"proxy's name", "http://127.0.0.1:9", "http://proxy.zvmg-test:3128",
                     "proxy.zvmg-test"}}) {
        const int rc = fixtures::inChild([&] { return silentNameServerChild(k); });
        if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no namespaces here";
        EXPECT_EQ(rc, 0) << k.what;
    }
}

}  // namespace
