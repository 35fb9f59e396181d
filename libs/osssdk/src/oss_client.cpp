#include "osssdk/oss_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "osssdk/signer.h"
#include "platform/name_lookup.h"
#include "platform/sync/mutex.h"
#include "platform/time.h"

namespace osssdk {
namespace {

std::once_flag g_initOnce;
std::atomic<bool> g_initialized{false};
std::atomic<int> g_logLevel{static_cast<int>(LogLevel::Off)};
std::atomic<LogCallback> g_logCallback{nullptr};

void sdkLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sdkLog(LogLevel level, const char* format, ...) {
    LogCallback cb = g_logCallback.load();
    if (!cb || static_cast<int>(level) > g_logLevel.load() || level == LogLevel::Off) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    cb(level, text);
}

// Text from a reply, safe for a log line: printable ASCII only, bounded.
std::string sanitize(std::string_view s, std::size_t max = 256) {
    std::string out;
    for (char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// `address` inside `network` ("a.b.c.d[/bits]", "v6[/bits]"); no bits, or bits of 0, compare whole
// addresses, as libcurl does.
bool inNetwork(int family, const std::string& address, std::string network) {
    const unsigned width = family == AF_INET ? 32 : 128;
    unsigned bits = 0;
    if (auto slash = network.find('/'); slash != std::string::npos) {
        bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
        network.resize(slash);
    }
    if (bits == 0) bits = width;
    unsigned char a[16], n[16];
    if (bits > width || inet_pton(family, address.c_str(), a) != 1 ||
        inet_pton(family, network.c_str(), n) != 1)
        return false;
    for (unsigned i = 0; i < bits / 8; ++i)
        if (a[i] != n[i]) return false;
    const unsigned rest = bits % 8;
    return rest == 0 || ((a[bits / 8] ^ n[bits / 8]) & (0xff << (8 - rest))) == 0;
}

// Whether `token` (a no_proxy entry) names `name` as a host name: itself or a domain above it; dots at the
// entry's ends are ignored, case too.
bool namesHost(std::string token, const std::string& name) {
    if (!token.empty() && token.back() == '.') token.pop_back();
    if (!token.empty() && token.front() == '.') token.erase(0, 1);
    token = lowerAscii(token);
    return !token.empty() && (token == name || (token.size() < name.size() && name.ends_with(token) &&
                                                name[name.size() - token.size() - 1] == '.'));
}

// Whether `list` (no_proxy) names `host` (the URL's host, an IPv6 address in brackets), matched as
// libcurl 7.88 matches it: "*" alone names every host; entries are separated by blanks or commas; a name
// matches itself and every name below it (a trailing dot of the name ignored); an IPv4 address matches an
// address or a network given with "/bits". libcurl compares an IPv6 address as text only, as a name (in
// its shortest form when the URL's is longer, without a zone); here it also matches as an address or a
// network, so such a store goes direct in more cases than with libcurl, never in fewer.
bool noProxyNames(std::string host, const std::string& list) {
    if (host.empty() || list.empty()) return false;
    if (list == "*") return true;
    int family = 0;
    std::string name;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, std::min(close, host.find('%')) - 1);
        family = AF_INET6;
        name = host;
        unsigned char a[16];
        char shortest[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, host.c_str(), a) == 1 && inet_ntop(AF_INET6, a, shortest, sizeof shortest) &&
            std::strlen(shortest) < host.size())
            name = shortest;
    } else {
        unsigned char probe[4];
        if (inet_pton(AF_INET, host.c_str(), probe) == 1)
            family = AF_INET;
        else if (host.back() == '.')
            host.pop_back();
        name = host;
    }
    name = lowerAscii(name);
    auto separates = [](char c) { return isBlank(c) || c == ','; };
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && separates(list[i])) ++i;
        const std::size_t start = i;
        while (i < list.size() && !separates(list[i])) ++i;
        const std::string token = list.substr(start, i - start);
        if (token.empty()) continue;
        if (family == AF_INET
                ? inNetwork(family, host, token)
                : namesHost(token, name) || (family == AF_INET6 && inNetwork(family, host, token)))
            return true;
    }
    return false;
}

// A variable of the environment, or empty when it is unset or empty (as libcurl reads them).
std::string envValue(const char* name, const char** found) {
    const char* v = std::getenv(name);
    if (!v || !*v) return {};
    *found = name;
    return v;
}

std::string percentDecoded(const std::string& s) {
    int length = 0;
    char* d = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &length);
    std::string out = d ? std::string(d, static_cast<std::size_t>(length)) : std::string();
    curl_free(d);
    return out;
}

// The proxy the environment names for a request, chosen as libcurl chooses it: none when no_proxy (else
// NO_PROXY) names the host; else <scheme>_proxy (for http only the lower-case http_proxy, for https
// https_proxy, then HTTPS_PROXY), else all_proxy, else ALL_PROXY.
struct Proxy {
    bool use = false;
    std::string error;   // the proxy named cannot be used
    std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
    std::string host;    // IPv6 without brackets
    std::string port;
    std::string user, password;
    bool credentials = false;
    // The proxy looks the store's name up itself; the other kinds (socks4, socks5) need its address.
    bool resolvesTarget() const { return scheme != "socks4" && scheme != "socks5"; }
    std::string hostInUrl() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }
    // Also what a log line may show: it never holds the credentials.
    std::string url() const { return scheme + "://" + hostInUrl() + ":" + port; }
};

Proxy proxyFor(const std::string& scheme, const std::string& host) {
    Proxy p;
    const char* noProxyVar = nullptr;
    std::string noProxy = envValue("no_proxy", &noProxyVar);
    if (noProxy.empty()) noProxy = envValue("NO_PROXY", &noProxyVar);
    if (noProxyNames(host, noProxy)) return p;
    const char* var = nullptr;
    std::string value = envValue(scheme == "https" ? "https_proxy" : "http_proxy", &var);
    if (value.empty() && scheme == "https") value = envValue("HTTPS_PROXY", &var);
    if (value.empty()) value = envValue("all_proxy", &var);
    if (value.empty()) value = envValue("ALL_PROXY", &var);
    if (value.empty()) return p;
    p.use = true;
    // The value may hold credentials: an error names the variable, never the value.
    const std::string bad = std::string("the proxy in ") + var + " is not understood";
    std::string rest = value;
    p.scheme = "http";
    if (auto sep = rest.find("://"); sep != std::string::npos) {
        p.scheme = lowerAscii(rest.substr(0, sep));
        rest.erase(0, sep + 3);
        if (p.scheme == "socks") p.scheme = "socks4";  // as libcurl takes it
        if (p.scheme != "http" && p.scheme != "https" && p.scheme != "socks4" && p.scheme != "socks4a" &&
            p.scheme != "socks5" && p.scheme != "socks5h") {
            p.error = std::string("the proxy scheme in ") + var + " is not supported";
            return p;
        }
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string login = rest.substr(0, at);
        rest.erase(0, at + 1);
        const auto colon = login.find(':');
        p.user = percentDecoded(login.substr(0, colon));
        if (colon != std::string::npos) p.password = percentDecoded(login.substr(colon + 1));
        p.credentials = true;
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            p.error = bad;
            return p;
        }
        p.host = rest.substr(1, close - 1);
        rest.erase(0, close + 1);
        if (!rest.empty() && rest.front() != ':') {
            p.error = bad;
            return p;
        }
        port = rest.empty() ? "" : rest.substr(1);
    } else {
        const auto colon = rest.find(':');
        p.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    const bool digits = port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (p.host.empty() || p.host.find_first_of(" \t\r\n") != std::string::npos || !digits ||
        (!port.empty() && (std::stoi(port) < 1 || std::stoi(port) > 65535))) {
        p.error = bad;
        return p;
    }
    // libcurl's defaults when the value names no port.
    p.port = !port.empty() ? port : p.scheme == "https" ? "443" : "1080";
    return p;
}

struct Endpoint {
    bool ok = false;
    std::string scheme;  // "http" or "https"
    std::string host;    // as written, IPv6 with brackets
    std::string port;    // empty: the scheme's
    bool pathStyle = false;
};

Endpoint parseEndpoint(std::string e) {
    Endpoint ep;
    while (!e.empty() && (e.back() == '/' || e.back() == ' ')) e.pop_back();
    while (!e.empty() && e.front() == ' ') e.erase(0, 1);
    std::string l = lowerAscii(e);
    if (l.rfind("https://", 0) == 0) {
        ep.scheme = "https";
        e.erase(0, 8);
    } else if (l.rfind("http://", 0) == 0) {
        ep.scheme = "http";
        e.erase(0, 7);
    } else {
        ep.scheme = "https";
    }
    if (e.empty() || e.find_first_of("/?#@ \\\t\r\n") != std::string::npos) return ep;
    std::string host = e;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return ep;
        ep.host = host.substr(0, close + 1);
        std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return ep;
            ep.port = rest.substr(1);
        }
        ep.pathStyle = true;
    } else {
        auto colon = host.find(':');
        ep.host = host.substr(0, colon);
        if (colon != std::string::npos) ep.port = host.substr(colon + 1);
        in_addr a{};
        ep.pathStyle = inet_pton(AF_INET, ep.host.c_str(), &a) == 1 || lowerAscii(ep.host) == "localhost";
    }
    if (ep.host.empty()) return ep;
    for (char c : ep.port)
        if (c < '0' || c > '9') return ep;
    if (!ep.port.empty() && (ep.port.size() > 5 || std::stoi(ep.port) < 1 || std::stoi(ep.port) > 65535))
        return ep;
    ep.ok = true;
    return ep;
}

const char* contentTypeFor(const std::string& key) {
    auto dot = key.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lowerAscii(key.substr(dot));
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".jpeg" || ext == ".jpg") return "image/jpeg";
    return "application/octet-stream";
}

std::string stripQuotes(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

std::int64_t mtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, mtimeNs(st)};
}

OssError clientError(const char* code, std::string message) {
    OssError e;
    e.code = code;
    e.message = std::move(message);
    return e;
}

}  // namespace

bool OssError::isAuthFailure() const {
    return code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "AccessDenied";
}

void initializeSdk() {
    std::call_once(g_initOnce, [] { g_initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

bool isSdkInitialized() {
    return g_initialized.load();
}

void setLogLevel(LogLevel level) {
    g_logLevel = static_cast<int>(level);
}

void setLogCallback(LogCallback callback) {
    g_logCallback = callback;
}

bool isValidBucketName(const std::string& b) {
    if (b.size() < 3 || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
    for (char c : b)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool isValidObjectKey(const std::string& key) {
    if (key.empty() || key.size() > 1023 || key.front() == '/' || key.front() == '\\') return false;
    return key.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
}

std::string encodeObjectKey(const std::string& key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct OssClient::Impl {
    struct Request {
        std::string verb;
        std::string bucket;
        std::string key;          // empty for bucket requests
        std::string subresource;  // e.g. "acl"
        std::string contentType;
        std::string contentMd5;
        bool hasBody = false;
        int fd = -1;                          // body from a file...
        const std::string* memory = nullptr;  // ...or from memory
        std::int64_t size = 0;
        // Filled while sending.
        std::int64_t offset = 0;
        std::unique_ptr<Md5> sentMd5;
    };

    struct Reply {
        CURLcode rc = CURLE_OK;
        bool aborted = false;
        bool tooLarge = false;
        std::size_t cap = 0;
        std::size_t headerBytes = 0;
        long status = 0;
        std::string body;
        std::string date;
        std::string etag;
        std::string requestId;
        std::string curlError;
    };

    // One connection: an easy handle on a multi handle of its own, so a wait in it can be woken.
    struct Conn {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
        ~Conn() {
            if (multi) curl_multi_cleanup(multi);
            if (easy) curl_easy_cleanup(easy);
        }
    };

    Endpoint ep;
    std::string keyId;
    std::string secret;
    ClientConfiguration conf;
    platform::Mutex poolMutex;
    // Every connection made; kept until the client ends, so abort() can wake any of them.
    std::vector<std::unique_ptr<Conn>> conns GUARDED_BY(poolMutex);
    std::vector<Conn*> idle GUARDED_BY(poolMutex);
    // Host names (the store's, a proxy's) are looked up aside, never by libcurl: its resolver thread
    // makes curl_multi_remove_handle wait for the name service, which would hold a stop for as long as
    // that takes. One look-up per name at a time; an answer serves for a minute, as libcurl's cache did.
    platform::NameCache names;
    // The look-ups waited for now, so abort can end their waits.
    platform::Mutex waitMutex;
    std::set<platform::NameLookup*> waits GUARDED_BY(waitMutex);
    platform::StopSignal aborted;
    std::atomic<std::int64_t> clockOffset{0};

    // A connection for one request: an idle one (kept alive) or a new one; null when curl cannot make one.
    Conn* takeConn() EXCLUDES(poolMutex) {
        platform::MutexLock lock(poolMutex);
        if (!idle.empty()) {
            Conn* c = idle.back();
            idle.pop_back();
            return c;
        }
        auto c = std::make_unique<Conn>();
        c->easy = curl_easy_init();
        c->multi = curl_multi_init();
        if (!c->easy || !c->multi) return nullptr;
        conns.push_back(std::move(c));
        return conns.back().get();
    }

    void giveBack(Conn* c) EXCLUDES(poolMutex) {
        platform::MutexLock lock(poolMutex);
        idle.push_back(c);
    }

    // Wakes every wait of a request: the connections' polls and the name look-ups (which go on aside).
    void wakeAll() EXCLUDES(poolMutex, waitMutex) {
        {
            platform::MutexLock lock(poolMutex);
            for (const auto& c : conns) curl_multi_wakeup(c->multi);
        }
        platform::MutexLock lock(waitMutex);
        for (platform::NameLookup* w : waits) w->cancel();
    }

    // The URL's host: the endpoint's, or the bucket's name below it (virtual-host style).
    std::string urlHost(const Request& r) const { return ep.pathStyle ? ep.host : r.bucket + "." + ep.host; }

    std::string url(const Request& r) const {
        std::string u = ep.scheme + "://" + urlHost(r) + (ep.port.empty() ? "" : ":" + ep.port) + "/";
        if (ep.pathStyle) u += r.bucket + "/";
        u += encodeObjectKey(r.key);
        if (!r.subresource.empty()) u += "?" + r.subresource;
        return u;
    }

    static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
        auto* r = static_cast<Request*>(user);
        std::size_t want = size * n;
        std::int64_t left = r->size - r->offset;
        if (static_cast<std::int64_t>(want) > left) want = static_cast<std::size_t>(left);
        if (want == 0) return 0;
        std::size_t got = 0;
        if (r->memory) {
            std::memcpy(buf, r->memory->data() + r->offset, want);
            got = want;
        } else {
            ssize_t k = ::pread(r->fd, buf, want, r->offset);
            // A file that shrank or cannot be read ends the transfer; the store never sees a short body.
            if (k <= 0) return CURL_READFUNC_ABORT;
            got = static_cast<std::size_t>(k);
        }
        r->sentMd5->update(buf, got);
        r->offset += static_cast<std::int64_t>(got);
        return got;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
        auto* reply = static_cast<Reply*>(user);
        std::size_t len = size * n;
        // Only small documents are read; a longer (or endless) body ends the transfer at once.
        if (reply->body.size() + len > reply->cap) {
            reply->tooLarge = true;
            return 0;
        }
        reply->body.append(data, len);
        return len;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
        auto* reply = static_cast<Reply*>(user);
        std::size_t len = size * n;
        reply->headerBytes += len;
        if (reply->headerBytes > reply->cap) {
            reply->tooLarge = true;
            return 0;
        }
        std::string line(data, len);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = lowerAscii(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
                value.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "date") reply->date = value;
            if (name == "etag") reply->etag = value;
            if (name == "x-oss-request-id") reply->requestId = value;
        }
        return len;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Impl*>(user)->aborted.stopped() ? 1 : 0;
    }

    // Adds the CURLOPT_RESOLVE entry ("host:port:address,...") for `host` (as in a URL: IPv6 in brackets)
    // looked up aside by `deadline`; nothing when the host is numeric (libcurl needs no look-up then).
    // False, with the reply filled, when the look-up failed, took too long or abort came.
    bool lookUp(const std::string& host, const std::string& port, platform::SteadyClock::time_point deadline,
                curl_slist** entries, Reply& reply) EXCLUDES(waitMutex) {
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        if (platform::isNumericAddress(bracketed ? host.substr(1, host.size() - 2) : host)) return true;
        platform::NameLookup lookup = names.lookup(host, SOCK_STREAM);
        bool ended = false;
        {
            // Checked under the lock abort cancels under: an abort before this is seen here, one after it
            // cancels the wait.
            platform::MutexLock lock(waitMutex);
            if (!aborted.stopped()) waits.insert(&lookup);
        }
        if (!aborted.stopped()) ended = lookup.wait(deadline);
        {
            platform::MutexLock lock(waitMutex);
            waits.erase(&lookup);
        }
        if (aborted.stopped() || !ended) {
            reply.aborted = aborted.stopped();
            reply.rc = reply.aborted ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT;
            reply.curlError = "name look-up of " + host + " took longer than " +
                              std::to_string(conf.connectTimeout.count()) + " ms";
            return false;
        }
        std::string why;
        std::vector<std::string> addresses = lookup.addresses(&why);
        // libcurl refuses a whole entry that holds an address with a zone ("fe80::1%eth0") and would
        // then look the name up itself.
        std::erase_if(addresses, [](const std::string& a) { return a.find('%') != std::string::npos; });
        if (addresses.empty()) {
            if (why.empty()) why = "name look-up found only link-local addresses";
            reply.rc = CURLE_COULDNT_RESOLVE_HOST;
            reply.curlError = why + " (" + host + ")";
            return false;
        }
        std::string entry = host + ":" + port + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const bool v6 = addresses[i].find(':') != std::string::npos;
            entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
        }
        *entries = curl_slist_append(*entries, entry.c_str());
        return true;
    }

    // One attempt.
    Reply perform(Request& r) {
        Reply reply;
        reply.cap = conf.maxReplyBytes;
        // The connect time-out covers the look-ups and the connect, as it did inside libcurl.
        const auto deadline = platform::SteadyClock::now() + conf.connectTimeout;
        const Proxy proxy = proxyFor(ep.scheme, urlHost(r));
        const std::string via = proxy.use && proxy.error.empty() ? " via " + proxy.url() : "";
        // libcurl connects to the addresses found, while the URL's host name stays what the Host header,
        // the signature and the TLS name check use. Behind a proxy that looks names up itself the
        // store's name is never looked up here (it may be known only beyond the proxy).
        curl_slist* resolveList = nullptr;
        bool found = proxy.error.empty();
        if (!found) {
            reply.rc = CURLE_COULDNT_CONNECT;
            reply.curlError = proxy.error;
        }
        if (found && proxy.use) found = lookUp(proxy.hostInUrl(), proxy.port, deadline, &resolveList, reply);
        if (found && (!proxy.use || !proxy.resolvesTarget()))
            found = lookUp(urlHost(r),
                           !ep.port.empty()       ? ep.port
                           : ep.scheme == "https" ? "443"
                                                  : "80",
                           deadline, &resolveList, reply);
        if (!found) {
            curl_slist_free_all(resolveList);
            sdkLog(LogLevel::Debug, "%s %s%s: %s", r.verb.c_str(), sanitize(url(r), 512).c_str(),
                   sanitize(via).c_str(), sanitize(reply.curlError).c_str());
            return reply;
        }
        Conn* conn = takeConn();
        if (!conn) {
            curl_slist_free_all(resolveList);
            reply.rc = CURLE_OUT_OF_MEMORY;
            reply.curlError = "no connection handle";
            return reply;
        }
        CURL* easy = conn->easy;
        CURLM* multi = conn->multi;
        r.offset = 0;
        r.sentMd5 = std::make_unique<Md5>();
        std::time_t now = std::time(nullptr) + static_cast<std::time_t>(clockOffset.load());
        SignInput sign{r.verb, r.contentMd5, r.contentType, httpDate(now), {}, "/" + r.bucket + "/" + r.key};
        if (!r.subresource.empty()) sign.resource += "?" + r.subresource;

        curl_slist* headers = nullptr;
        auto add = [&](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };
        add("Date: " + sign.date);
        add("Content-Type: " + r.contentType);  // an empty value makes curl send none
        if (!r.contentMd5.empty()) add("Content-MD5: " + r.contentMd5);
        add("Authorization: " + authorizationV1(keyId, secret, sign));
        add("Expect:");

        curl_easy_reset(easy);
        std::string u = url(r);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(easy, CURLOPT_URL, u.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        if (resolveList) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);
        // The proxy chosen above, by the name looked up above; none when the environment names none.
        const std::string proxyUrl = proxy.use ? proxy.url() : "";
        curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        if (proxy.credentials) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::SteadyClock::now());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, conf.lowSpeedLimit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(conf.lowSpeedTime.count()));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, conf.verifyTls ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, conf.verifyTls ? 2L : 0L);
        if (!conf.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, conf.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        if (r.verb == "PUT") {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.size));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onRead);
            curl_easy_setopt(easy, CURLOPT_READDATA, &r);
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }

        curl_multi_add_handle(multi, easy);
        int running = 1;
        for (;;) {
            if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
            if (aborted.stopped()) {
                reply.aborted = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int queued = 0;
        reply.rc = reply.aborted ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued))
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy) reply.rc = m->data.result;
        curl_multi_remove_handle(multi, easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolveList);
        if (aborted.stopped()) reply.aborted = true;
        if (reply.rc == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.curlError = errbuf[0] ? errbuf : curl_easy_strerror(reply.rc);
        // The options point into this call's frame; the kept-alive connection stays. A connection left
        // in the middle of a reply is closed by curl, not used again.
        curl_easy_reset(easy);
        giveBack(conn);
        sdkLog(LogLevel::Debug, "%s %s%s -> %ld (%s)", r.verb.c_str(), sanitize(u, 512).c_str(),
               sanitize(via).c_str(), reply.status,
               reply.rc == CURLE_OK ? "ok"
               : reply.tooLarge     ? "reply too large"
                                    : sanitize(reply.curlError).c_str());
        return reply;
    }

    static OssError errorOf(const Reply& reply) {
        OssError e;
        e.httpStatus = static_cast<int>(reply.status);
        e.requestId = sanitize(reply.requestId, 64);
        tinyxml2::XMLDocument doc;
        if (!reply.body.empty() && doc.Parse(reply.body.data(), reply.body.size()) == tinyxml2::XML_SUCCESS) {
            if (auto* root = doc.FirstChildElement("Error")) {
                auto text = [&](const char* name) {
                    auto* el = root->FirstChildElement(name);
                    return el && el->GetText() ? sanitize(el->GetText()) : std::string();
                };
                e.code = text("Code");
                e.message = text("Message");
                if (e.requestId.empty()) e.requestId = text("RequestId");
            }
        }
        if (e.code.empty()) e.code = "HttpStatus" + std::to_string(reply.status);
        return e;
    }

    // Runs a request with the retries: 5xx and transport errors up to maxAttempts, a clock skew
    // corrected once from the store's Date.
    Outcome<Reply> execute(Request& r) {
        bool skewCorrected = false;
        int attempt = 0;
        for (;;) {
            if (aborted.stopped()) return clientError(kErrAborted, "the client was stopped");
            Reply reply = perform(r);
            if (reply.aborted) return clientError(kErrAborted, "the client was stopped");
            // Not tried again: a store that answered this once will do so again.
            if (reply.tooLarge)
                return clientError(kErrReplyTooLarge,
                                   "reply beyond " + std::to_string(conf.maxReplyBytes) + " bytes abandoned");
            bool retry = false;
            OssError err;
            if (reply.rc != CURLE_OK) {
                err = clientError(kErrTransport, sanitize(reply.curlError));
                retry = true;
            } else if (reply.status >= 200 && reply.status < 300) {
                return reply;
            } else {
                err = errorOf(reply);
                std::time_t serverTime = 0;
                if (reply.status == 403 && err.code == "RequestTimeTooSkewed" && !skewCorrected &&
                    parseHttpDate(reply.date, serverTime)) {
                    skewCorrected = true;
                    clockOffset = static_cast<std::int64_t>(serverTime - std::time(nullptr));
                    sdkLog(LogLevel::Warn, "clock differs from the store's by %lld s; corrected",
                           static_cast<long long>(clockOffset.load()));
                    continue;
                }
                retry = reply.status >= 500;
                if (!retry) return err;
            }
            if (++attempt >= conf.maxAttempts) return err;
            sdkLog(LogLevel::Info, "%s /%s/%s failed (%s), attempt %d of %d", r.verb.c_str(),
                   r.bucket.c_str(), sanitize(r.key).c_str(), err.code.c_str(), attempt, conf.maxAttempts);
            if (aborted.waitFor(conf.retryBase * (1 << (attempt - 1))))
                return clientError(kErrAborted, "the client was stopped");
        }
    }
};

OssClient::OssClient(const std::string& endpoint, std::string keyId, std::string secret,
                     const ClientConfiguration& conf)
    : impl_(std::make_unique<Impl>()) {
    initializeSdk();
    impl_->ep = parseEndpoint(endpoint);
    impl_->keyId = std::move(keyId);
    impl_->secret = std::move(secret);
    impl_->conf = conf;
    // One connection up front: valid() then also tells whether curl can make handles at all.
    if (Impl::Conn* c = impl_->takeConn()) impl_->giveBack(c);
    if (!impl_->ep.ok) sdkLog(LogLevel::Error, "endpoint not understood: %s", sanitize(endpoint).c_str());
}

OssClient::~OssClient() = default;

bool OssClient::valid() const {
    if (!impl_->ep.ok) return false;
    platform::MutexLock lock(impl_->poolMutex);
    return !impl_->conns.empty();
}

void OssClient::abort() {
    impl_->aborted.stop();
    impl_->wakeAll();
}

void OssClient::resume() {
    impl_->aborted.reset();
}

std::int64_t OssClient::clockOffset() const {
    return impl_->clockOffset.load();
}

Outcome<bool> OssClient::doesBucketExist(const std::string& bucket) {
    if (!valid() || !isValidBucketName(bucket))
        return clientError(kErrInvalidArgument, "bad endpoint or bucket");
    Impl::Request r;
    r.verb = "GET";
    r.bucket = bucket;
    r.subresource = "acl";
    auto out = impl_->execute(r);
    if (out.isSuccess()) return true;
    if (out.error().isNoSuchBucket()) return false;
    return out.error();
}

Outcome<Empty> OssClient::createBucket(const CreateBucketRequest& request) {
    if (!valid() || !isValidBucketName(request.bucket))
        return clientError(kErrInvalidArgument, "bad endpoint or bucket");
    const char* cls = request.storageClass == StorageClass::IA        ? "IA"
                      : request.storageClass == StorageClass::Archive ? "Archive"
                                                                      : "Standard";
    std::string body =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CreateBucketConfiguration>") +
        "<StorageClass>" + cls + "</StorageClass></CreateBucketConfiguration>";
    std::string md5 = md5Bytes(body);
    Impl::Request r;
    r.verb = "PUT";
    r.bucket = request.bucket;
    r.contentType = "application/xml";
    r.contentMd5 = base64(reinterpret_cast<const unsigned char*>(md5.data()), md5.size());
    r.memory = &body;
    r.size = static_cast<std::int64_t>(body.size());
    auto out = impl_->execute(r);
    if (!out.isSuccess()) return out.error();
    return Empty{};
}

Outcome<PutObjectResult> OssClient::putObject(const std::string& bucket, const std::string& key,
                                              const std::string& filePath) {
    if (!valid() || !isValidBucketName(bucket) || !isValidObjectKey(key))
        return clientError(kErrInvalidArgument, "bad endpoint, bucket or object key");
    // O_NONBLOCK: a FIFO put in place of a file must not block the open.
    int fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return clientError(kErrFile, std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    return putObject(bucket, key, fd);
}

Outcome<PutObjectResult> OssClient::putObject(const std::string& bucket, const std::string& key, int fd) {
    if (!valid() || !isValidBucketName(bucket) || !isValidObjectKey(key))
        return clientError(kErrInvalidArgument, "bad endpoint, bucket or object key");
    struct stat before {};
    if (fd < 0 || fstat(fd, &before) != 0 || !S_ISREG(before.st_mode))
        return clientError(kErrFile, "not a regular file");

    // The digest goes into Content-MD5, so the store refuses a body that differs from what was read here.
    Md5 digest;
    std::vector<char> buf(256 * 1024);
    std::int64_t total = 0;
    for (;;) {
        // A large clip takes seconds to read; a stop must not wait for it.
        if (impl_->aborted.stopped()) return clientError(kErrAborted, "the client was stopped");
        ssize_t k = ::pread(fd, buf.data(), buf.size(), total);
        if (k < 0) return clientError(kErrFile, std::strerror(errno));
        if (k == 0) break;
        digest.update(buf.data(), static_cast<std::size_t>(k));
        total += k;
    }
    if (total != before.st_size) return clientError(kErrFileChanged, "size changed while reading");
    std::string md5 = digest.finish();

    Impl::Request r;
    r.verb = "PUT";
    r.bucket = bucket;
    r.key = key;
    r.contentType = contentTypeFor(key);
    r.contentMd5 = base64(reinterpret_cast<const unsigned char*>(md5.data()), md5.size());
    r.fd = fd;
    r.size = total;
    auto out = impl_->execute(r);
    if (!out.isSuccess()) return out.error();

    struct stat after {};
    if (r.sentMd5->finish() != md5 || fstat(fd, &after) != 0 || !(identityOf(after) == identityOf(before)))
        return clientError(kErrFileChanged, "the file changed while it was sent");
    std::string etag = stripQuotes(out.result().etag);
    if (lowerAscii(etag) != lowerAscii(toHex(md5))) {
        OssError e =
            clientError(kErrEtagMismatch, "stored ETag " + sanitize(etag, 64) + " is not the MD5 sent");
        e.httpStatus = static_cast<int>(out.result().status);
        e.requestId = sanitize(out.result().requestId, 64);
        return e;
    }
    return PutObjectResult{etag, identityOf(before)};
}

}  // namespace osssdk
