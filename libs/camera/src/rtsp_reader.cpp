/*
 * Runs one RTSP session per reader on its own thread. open starts the thread, which connects
 * through GStreamer's RTSP library and walks OPTIONS, DESCRIBE, SETUP with TCP-interleaved
 * transport and PLAY, reporting the outcome through openState_ while open waits on changed_. After
 * PLAY the same thread reads interleaved RTP, through InterleavedReader on the raw socket or
 * through the library's message reader for TLS, and hands packets to the RTP unpacketizer, whose
 * callback passes access units through AccessUnitFixer to the shared FrameTarget from the first
 * key frame on. A stop flag and the shared cancel counter, compared with the reader's generation,
 * end both the open and the read loop, and mutex_ guards conn_ so a stop can flush a blocked
 * library call.
 */
#include "rtsp_reader.h"

#include <gio/gio.h>
#include <gst/rtsp/rtsp.h>
#include <gst/sdp/sdp.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "camera/rtsp_url.h"
#include "interleaved_reader.h"
#include "platform/log.h"
#include "platform/time.h"

namespace camera {
namespace {

// GLib registers GIO's socket types on first use. Two threads registering them while a third
// initialises a class can deadlock inside GLib's type system (a camera opening while an ICE session
// starts did), so they are registered at load, before any thread exists. The NAT-traversal library does the
// same.
[[maybe_unused]] const bool gioTypesRegistered = [] {
    for (GType t :
         {G_TYPE_SOCKET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS, G_TYPE_SOCKET,
          G_TYPE_SOCKET_CONNECTION, G_TYPE_TCP_CONNECTION, G_TYPE_SOCKET_CLIENT, G_TYPE_NETWORK_ADDRESS})
        g_type_ensure(t);
    return true;
}();

// TEARDOWN gets this long once the reader is stopped; a silent camera must not hold up a stop.
constexpr std::int64_t kTeardownMs = 300;
// How often an open in progress looks at the stop counter.
constexpr std::int64_t kPollMs = 50;

// Returns -1 for anything not a hex digit, which makes percentDecode copy the '%' as it stands.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: "p%40w" decodes to "p@w", while "50%" or "%zz" are copied unchanged because a '%' needs
// two hex digits after it.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
            (lo = hexValue(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The address without its user information, and the user name and password it held (decoded).
struct Credentials {
    std::string address;
    std::string user;
    std::string password;
};

Credentials splitCredentials(const std::string& url) {
    Credentials c;
    c.address = url;
    std::size_t start = url.find("://");
    if (start == std::string::npos) return c;
    start += 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start) return c;
    std::string_view info(url.data() + start, at - start);
    std::size_t colon = info.find(':');
    c.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) c.password = percentDecode(info.substr(colon + 1));
    c.address = url.substr(0, start) + url.substr(at + 1);
    return c;
}

// Interruption and timeout share one text because both come from a flush by stop or open's
// deadline; other results use the library's text, which is freed here.
std::string resultText(GstRTSPResult res) {
    if (res == GST_RTSP_EINTR || res == GST_RTSP_ETIMEOUT) return "interrupted or timed out";
    gchar* text = gst_rtsp_strresult(res);
    std::string out = text ? text : "error";
    g_free(text);
    return out;
}

// First value of the header, copied, or empty when the message lacks it.
std::string header(GstRTSPMessage* msg, GstRTSPHeaderField field) {
    gchar* value = nullptr;
    if (gst_rtsp_message_get_header(msg, field, &value, 0) != GST_RTSP_OK || !value) return {};
    return value;
}

// Whether a "Public" answer lists the method. The library splits that header's comma-separated list
// into one header per method, so every one of them is looked at.
bool offersMethod(GstRTSPMessage* msg, const char* method) {
    gchar* value = nullptr;
    for (gint i = 0; gst_rtsp_message_get_header(msg, GST_RTSP_HDR_PUBLIC, &value, i) == GST_RTSP_OK; ++i) {
        if (!value) continue;
        gchar** methods = g_strsplit(value, ",", -1);
        bool found = false;
        // Entries are trimmed and compared without case, so "OPTIONS, get_parameter" offers
        // GET_PARAMETER.
        for (gchar** m = methods; *m && !found; ++m) found = g_ascii_strcasecmp(g_strstrip(*m), method) == 0;
        g_strfreev(methods);
        if (found) return true;
    }
    return false;
}

// A stream's control attribute against the base address (absolute, "*" or relative).
std::string resolveControl(const std::string& base, const char* control) {
    if (!control || !*control || std::strcmp(control, "*") == 0) return base;
    if (g_ascii_strncasecmp(control, "rtsp://", 7) == 0 || g_ascii_strncasecmp(control, "rtsps://", 8) == 0)
        return control;
    if (!base.empty() && base.back() == '/') return base + control;
    return base + "/" + control;
}

// The payload type's encoding name from "a=rtpmap:<pt> <name>/<clock>".
std::string encodingName(const GstSDPMedia* media, int pt) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a->key || !a->value || std::strcmp(a->key, "rtpmap") != 0) continue;
        char* end = nullptr;
        if (std::strtol(a->value, &end, 10) != pt || end == a->value || *end != ' ') continue;
        std::string name(end + 1);
        return name.substr(0, name.find('/'));
    }
    return "payload type " + std::to_string(pt);
}

// sprop-parameter-sets from "a=fmtp:<pt> k=v;k=v".
std::string parameterSets(const GstSDPMedia* media, int pt) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a->key || !a->value || std::strcmp(a->key, "fmtp") != 0) continue;
        char* end = nullptr;
        if (std::strtol(a->value, &end, 10) != pt || end == a->value) continue;
        std::string_view params(end);
        std::size_t at = params.find("sprop-parameter-sets=");
        if (at == std::string_view::npos) return {};
        params.remove_prefix(at + std::strlen("sprop-parameter-sets="));
        return std::string(params.substr(0, params.find_first_of("; \t")));
    }
    return {};
}

}  // namespace

// The eventfd is non-blocking; if it cannot be made wake_ is -1 and readDirect then looks at the
// stop state every kPollMs instead.
RtspReader::RtspReader(std::shared_ptr<FrameTarget> target, const Timings& timings,
                       std::shared_ptr<std::atomic<std::uint64_t>> cancel, std::uint64_t generation)
    : target_(std::move(target)),
      timings_(timings),
      cancel_(std::move(cancel)),
      generation_(generation),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// stop ends the thread's work before the unpacketizer and the wake-up descriptor are released.
RtspReader::~RtspReader() {
    stop();
    if (unpacker_) unInitRtpUnpacketizer(unpacker_, RTP_VIDEO);
    if (wake_ >= 0) close(wake_);
}

// True after stop, or once stopRealPlay or any other holder of the counter has moved it past the
// value this reader was built with.
bool RtspReader::cancelled() const {
    return stop_.load(std::memory_order_relaxed) || cancel_->load(std::memory_order_relaxed) != generation_;
}

// Unpacketizer callback registered in open with this reader as user; the third argument is not
// used.
void RtspReader::onUnit(const char* data, int len, int, void* user) {
    static_cast<RtspReader*>(user)->deliver(reinterpret_cast<const std::uint8_t*>(data),
                                            static_cast<std::size_t>(len));
}

// Blocks until the thread reports Playing or Failed. Returns -6 without an unpacketizer, -7 when
// the thread cannot start, or the handshake's code. On cancellation or after openTimeout it
// flushes once and keeps waiting for the thread's verdict rather than returning early.
int RtspReader::open(const std::string& url, const std::string& redactedUrl) {
    redactedUrl_ = redactedUrl;
    Credentials cred = splitCredentials(url);
    address_ = cred.address;
    user_ = cred.user;
    password_ = cred.password;
    tls_ = g_ascii_strncasecmp(address_.c_str(), "rtsps://", 8) == 0;
    unpacker_ = initRtpUnpacketizer(RTP_VIDEO);
    if (!unpacker_ || setRtpUnpacketCallBack(unpacker_, RTP_VIDEO, &RtspReader::onUnit, this) != 0) {
        ZV_LOG_ERROR("camera stream %s: no RTP unpacketizer", redactedUrl_.c_str());
        return -6;
    }
    try {
        // The thread keeps the reader alive, so a stop from inside the callback can let it finish alone.
        thread_ = platform::Thread([self = shared_from_this()] { self->run(); });
    } catch (const std::exception& e) {
        ZV_LOG_ERROR("camera reader thread cannot be started: %s", e.what());
        return -7;
    }
    const std::int64_t deadline = platform::steadyMs() + timings_.openTimeout.count();
    int rc = 0;
    {
        platform::MutexLock lock(mutex_);
        bool flushed = false;
        while (openState_ == OpenState::Opening) {
            if (!flushed && (cancelled() || platform::steadyMs() > deadline)) {
                // Ends the step in progress at once; the reader then reports the failure.
                abandoned_ = true;
                // conn_ is still null when the thread has not made the connection yet; handshake
                // sees abandoned_ when it publishes conn_ and flushes then.
                if (conn_) gst_rtsp_connection_flush(conn_, TRUE);
                flushed = true;
            }
            // Nothing notifies changed_ on a stop, so the wait wakes every kPollMs to look at the
            // counter and the deadline again.
            changed_.waitFor(lock, std::chrono::milliseconds(kPollMs));
        }
        rc = openState_ == OpenState::Playing ? 0 : openResult_;
    }
    // On failure the thread has already reported and torn down, so the join only waits for run to
    // return.
    if (rc != 0) thread_.join();
    return rc;
}

// Only reports whether open reached Playing; reading already began on the thread.
int RtspReader::start() {
    platform::MutexLock lock(mutex_);
    return openState_ == OpenState::Playing ? 0 : -1;
}

// The flag is set first so the loops see it, the flush ends a blocked library call, and the
// eventfd write wakes readDirect's poll; the write's result does not matter since one pending
// count is enough.
void RtspReader::stop() {
    stop_ = true;
    {
        platform::MutexLock lock(mutex_);
        if (conn_) gst_rtsp_connection_flush(conn_, TRUE);
    }
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
    // Detaches instead when called on the reader thread (from inside a callback).
    thread_.join();
}

// State is written under mutex_ and waiters are woken after it is released.
void RtspReader::finishOpen(OpenState state, int rc) {
    {
        platform::MutexLock lock(mutex_);
        openState_ = state;
        openResult_ = rc;
    }
    changed_.notifyAll();
}

// Success is reported before readLoop so open returns while this thread keeps reading; both paths
// tear down the connection.
void RtspReader::run() {
    int rc = handshake();
    if (rc != 0) {
        teardown();
        finishOpen(OpenState::Failed, rc);
        return;
    }
    finishOpen(OpenState::Playing, 0);
    ZV_LOG_INFO("camera reader thread %d started for %s", platform::getCurrentThreadId(),
                redactedUrl_.c_str());
    readLoop();
    teardown();
    ZV_LOG_INFO("camera reader thread %d ends", platform::getCurrentThreadId());
}

// Returns the camera's status code, or 0 with why filled when sending or receiving fails or the
// reader is cancelled. Each attempt gets a fresh CSeq. A 401 is retried once with the configured
// credentials; a second 401, no user or no usable challenge returns the code.
int RtspReader::request(GstRTSPMessage* req, GstRTSPMessage* resp, std::int64_t deadlineMs,
                        std::string& why) {
    GstRTSPConnection* conn;
    {
        platform::MutexLock lock(mutex_);
        conn = conn_;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        gst_rtsp_message_remove_header(req, GST_RTSP_HDR_CSEQ, -1);
        gst_rtsp_message_add_header(req, GST_RTSP_HDR_CSEQ, std::to_string(++cseq_).c_str());
        // Whatever is left of the shared deadline, never below 1 ms, in microseconds.
        const std::int64_t leftUs = std::max<std::int64_t>(1, deadlineMs - platform::steadyMs()) * 1000;
        GstRTSPResult res = gst_rtsp_connection_send_usec(conn, req, leftUs);
        // Receives until a response arrives; interleaved data and camera requests in between are
        // dropped.
        for (; res == GST_RTSP_OK;) {
            gst_rtsp_message_unset(resp);
            res = gst_rtsp_connection_receive_usec(
                conn, resp, std::max<std::int64_t>(1, deadlineMs - platform::steadyMs()) * 1000);
            // Interleaved data or a request of the camera may come first.
            if (res == GST_RTSP_OK && gst_rtsp_message_get_type(resp) == GST_RTSP_MESSAGE_RESPONSE) break;
        }
        if (res != GST_RTSP_OK || cancelled()) {
            why = cancelled() ? "interrupted or timed out" : resultText(res);
            return 0;
        }
        const int code = resp->type_data.response.code;
        if (code != GST_RTSP_STS_UNAUTHORIZED || attempt > 0 || user_.empty()) return code;
        // The camera asks for a login: digest when it offers it, basic otherwise.
        GstRTSPAuthCredential** creds =
            gst_rtsp_message_parse_auth_credentials(resp, GST_RTSP_HDR_WWW_AUTHENTICATE);
        GstRTSPAuthCredential* chosen = nullptr;
        for (GstRTSPAuthCredential** c = creds; c && *c; ++c) {
            // Digest wins over basic whatever their order; with several digest challenges the last
            // one is used.
            if ((*c)->scheme == GST_RTSP_AUTH_DIGEST) chosen = *c;
            if ((*c)->scheme == GST_RTSP_AUTH_BASIC && !chosen) chosen = *c;
        }
        if (!chosen) {
            gst_rtsp_auth_credentials_free(creds);
            return code;
        }
        // The library adds the login to later requests; the challenge's parameters, such as realm
        // and nonce, feed the digest.
        gst_rtsp_connection_set_auth(conn, chosen->scheme, user_.c_str(), password_.c_str());
        for (GstRTSPAuthParam** p = chosen->params; p && *p; ++p)
            if ((*p)->name && (*p)->value) gst_rtsp_connection_set_auth_param(conn, (*p)->name, (*p)->value);
        gst_rtsp_auth_credentials_free(creds);
    }
    return GST_RTSP_STS_UNAUTHORIZED;
}

// One deadline covers every step from connect to PLAY. Returns -3 for connection, protocol or
// refused steps, -4 when the description has no video and -5 when its video is not H.264; logged
// reasons have credentials removed and the password masked.
int RtspReader::handshake() {
    const std::int64_t deadline = platform::steadyMs() + timings_.openTimeout.count();
    std::string why;
    auto fail = [&](int rc, const std::string& what) {
        ZV_LOG_ERROR("camera stream %s cannot be opened: %s", redactedUrl_.c_str(),
                     maskSecret(redactUrlCredentials(what), password_).c_str());
        return rc;
    };
    GstRTSPUrl* url = nullptr;
    // address_ carries no credentials; they reach the camera only through request's login
    // handling.
    if (gst_rtsp_url_parse(address_.c_str(), &url) != GST_RTSP_OK || !url) return fail(-3, "bad address");
    GstRTSPConnection* conn = nullptr;
    GstRTSPResult res = gst_rtsp_connection_create(url, &conn);
    gchar* requestUri = gst_rtsp_url_get_request_uri(url);
    requestUri_ = requestUri ? requestUri : address_;
    g_free(requestUri);
    gst_rtsp_url_free(url);
    if (res != GST_RTSP_OK || !conn) return fail(-3, resultText(res));
    // Camera certificates are taken as they are: self-signed ones are the rule on cameras.
    gst_rtsp_connection_set_tls_validation_flags(conn, static_cast<GTlsCertificateFlags>(0));
    {
        platform::MutexLock lock(mutex_);
        // Published under mutex_ so stop and open can flush it; if open gave up while the
        // connection was being made, it is flushed here.
        conn_ = conn;
        if (abandoned_) gst_rtsp_connection_flush(conn, TRUE);
    }
    res = gst_rtsp_connection_connect_usec(conn,
                                           std::max<std::int64_t>(1, deadline - platform::steadyMs()) * 1000);
    if (res != GST_RTSP_OK || cancelled())
        return fail(-3, cancelled() ? "interrupted or timed out" : resultText(res));

    GstRTSPMessage req{};
    GstRTSPMessage resp{};
    // finish frees both messages on every exit after the connect; step reuses req for the next
    // method and adds the Session header once SETUP gave one.
    auto finish = [&](int rc) {
        gst_rtsp_message_unset(&req);
        gst_rtsp_message_unset(&resp);
        return rc;
    };
    auto step = [&](GstRTSPMethod method, const std::string& uri) {
        gst_rtsp_message_unset(&req);
        gst_rtsp_message_init_request(&req, method, uri.c_str());
        if (!session_.empty()) gst_rtsp_message_add_header(&req, GST_RTSP_HDR_SESSION, session_.c_str());
    };

    // Sends the request in `req`; false (logged) unless the camera answered 200.
    auto answeredOk = [&](const char* method) {
        const int code = request(&req, &resp, deadline, why);
        if (code == GST_RTSP_STS_OK) return true;
        if (code == 0)
            fail(-3, why);
        else
            fail(-3, std::string(method) + " answered " + std::to_string(code) + " " +
                         gst_rtsp_status_as_text(static_cast<GstRTSPStatusCode>(code)));
        return false;
    };

    // OPTIONS tells whether the camera takes GET_PARAMETER as a keep-alive.
    step(GST_RTSP_OPTIONS, requestUri_);
    int code = request(&req, &resp, deadline, why);
    // A status other than 200 to OPTIONS is tolerated; only a failed exchange ends the handshake.
    if (code == 0) return finish(fail(-3, why));
    if (code == GST_RTSP_STS_OK) getParameter_ = offersMethod(&resp, "GET_PARAMETER");

    step(GST_RTSP_DESCRIBE, requestUri_);
    gst_rtsp_message_add_header(&req, GST_RTSP_HDR_ACCEPT, "application/sdp");
    if (!answeredOk("DESCRIBE")) return finish(-3);
    // The base for relative control addresses: Content-Base, else Content-Location, else the
    // request URI.
    std::string base = header(&resp, GST_RTSP_HDR_CONTENT_BASE);
    if (base.empty()) base = header(&resp, GST_RTSP_HDR_CONTENT_LOCATION);
    if (base.empty()) base = requestUri_;

    guint8* body = nullptr;
    guint bodySize = 0;
    gst_rtsp_message_get_body(&resp, &body, &bodySize);
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (!body || gst_sdp_message_parse_buffer(body, bodySize, sdp) != GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        return finish(fail(-3, "the session description cannot be read"));
    }
    std::string refused, control, sets;
    bool video = false;
    // The first H.264 format of the first video media is used; the first other encoding seen is
    // kept for the refusal log.
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp) && !video; ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        if (!media->media || std::strcmp(media->media, "video") != 0) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media) && !video; ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            std::string name = encodingName(media, pt);
            if (g_ascii_strcasecmp(name.c_str(), "H264") != 0) {
                if (refused.empty()) refused = name;
                continue;
            }
            video = true;
            control = resolveControl(base, gst_sdp_media_get_attribute_val(media, "control"));
            sets = parameterSets(media, pt);
        }
    }
    // The session-wide control serves PLAY, the keep-alives and TEARDOWN.
    std::string aggregate = resolveControl(base, gst_sdp_message_get_attribute_val(sdp, "control"));
    gst_sdp_message_free(sdp);
    if (!video && !refused.empty()) {
        ZV_LOG_ERROR("camera stream %s carries %s video; only H.264 is taken", redactedUrl_.c_str(),
                     refused.c_str());
        return finish(-5);
    }
    if (!video) {
        ZV_LOG_ERROR("camera stream %s has no video", redactedUrl_.c_str());
        return finish(-4);
    }

    step(GST_RTSP_SETUP, control);
    // Channels 0 and 1 are asked for; the camera may assign others, which the Transport answer
    // tells.
    gst_rtsp_message_add_header(&req, GST_RTSP_HDR_TRANSPORT, "RTP/AVP/TCP;unicast;interleaved=0-1");
    if (!answeredOk("SETUP")) return finish(-3);
    std::string session = header(&resp, GST_RTSP_HDR_SESSION);
    // "ABC;timeout=60" gives session_ "ABC" and sessionTimeoutS_ 60. The floor of 2 s keeps the
    // keep-alive interval, half of it, at 1 s or more: timeout=1 becomes 2, so a keep-alive every
    // 1000 ms.
    session_ = session.substr(0, session.find(';'));
    if (std::size_t t = session.find("timeout="); t != std::string::npos)
        sessionTimeoutS_ = std::max(2, std::atoi(session.c_str() + t + 8));
    GstRTSPTransport* transport = nullptr;
    gst_rtsp_transport_new(&transport);
    std::string tr = header(&resp, GST_RTSP_HDR_TRANSPORT);
    // rtpChannel_ keeps its earlier value unless the Transport answer parses with a non-negative
    // interleaved channel.
    if (!tr.empty() && gst_rtsp_transport_parse(tr.c_str(), transport) == GST_RTSP_OK &&
        transport->interleaved.min >= 0)
        rtpChannel_ = transport->interleaved.min;
    gst_rtsp_transport_free(transport);

    step(GST_RTSP_PLAY, aggregate);
    gst_rtsp_message_add_header(&req, GST_RTSP_HDR_RANGE, "npt=0.000-");
    if (!answeredOk("PLAY")) return finish(-3);
    keepAliveUri_ = aggregate;
    // Seeded once PLAY succeeded, before any frame reaches deliver.
    seedParameterSets(sets);
    return finish(0);
}

// Example: lastData_ 1000, stallTimeout 5000 ms and now 4000 leave 2000 ms; at 0 or below the
// stall text is filled in.
std::int64_t RtspReader::stallLeft(std::string& lost) const {
    const std::int64_t left = lastData_ + timings_.stallTimeout.count() - platform::steadyMs();
    if (left > 0) return left;
    lost = "no packet for " + std::to_string(timings_.stallTimeout.count()) + " ms";
    return 0;
}

// GET_PARAMETER when OPTIONS listed it, OPTIONS otherwise. The answer is not waited for here; the
// read loops consume it. A failed send is not retried early: the next one is due after half the
// session timeout, 30000 ms for timeout=60.
void RtspReader::keepAlive(GstRTSPConnection* conn, std::int64_t now, std::int64_t leftMs) {
    if (now < nextKeepAlive_) return;
    GstRTSPMessage ka{};
    gst_rtsp_message_init_request(&ka, getParameter_ ? GST_RTSP_GET_PARAMETER : GST_RTSP_OPTIONS,
                                  keepAliveUri_.c_str());
    gst_rtsp_message_add_header(&ka, GST_RTSP_HDR_CSEQ, std::to_string(++cseq_).c_str());
    gst_rtsp_message_add_header(&ka, GST_RTSP_HDR_SESSION, session_.c_str());
    gst_rtsp_connection_send_usec(conn, &ka, leftMs * 1000);
    gst_rtsp_message_unset(&ka);
    nextKeepAlive_ = now + sessionTimeoutS_ * 1000 / 2;
}

// TLS streams go through the library's reader because the socket carries encrypted bytes; the same
// path is used without a descriptor. A stream lost after cancellation is not reported, so a stop
// sends no timeout to the receiver.
void RtspReader::readLoop() {
    GstRTSPConnection* conn;
    {
        platform::MutexLock lock(mutex_);
        conn = conn_;
    }
    lastData_ = platform::steadyMs();
    nextKeepAlive_ = lastData_ + sessionTimeoutS_ * 1000 / 2;
    GSocket* sock = gst_rtsp_connection_get_read_socket(conn);
    const int fd = sock ? g_socket_get_fd(sock) : -1;
    std::string lost = tls_ || fd < 0 ? readMessages(conn, fd) : readDirect(conn, fd);
    if (!lost.empty() && !cancelled()) {
        ZV_LOG_ERROR("camera stream %s lost: %s", redactedUrl_.c_str(), lost.c_str());
        deliverLost();
    }
}

namespace {
// Acknowledged at once (the kernel drops back to delayed ACKs on its own): a camera whose stack holds a
// frame's small last segment until its earlier ones are acknowledged (Nagle) then sends it now instead of
// with the next frame.
void quickAck(int fd) {
    if (fd < 0) return;
    int one = 1;
    // The kernel clears TCP_QUICKACK again by itself, so it is set after every read.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}
}  // namespace

// A receive timeout loops back so stallLeft decides; only data on rtpChannel_ is passed on and
// counted as activity, so RTCP alone does not hold off a stall.
std::string RtspReader::readMessages(GstRTSPConnection* conn, int fd) {
    std::string lost;
    GstRTSPMessage msg{};
    while (!cancelled()) {
        const std::int64_t left = stallLeft(lost);
        if (left <= 0) break;
        keepAlive(conn, platform::steadyMs(), left);
        gst_rtsp_message_unset(&msg);
        GstRTSPResult res = gst_rtsp_connection_receive_usec(conn, &msg, left * 1000);
        if (res == GST_RTSP_ETIMEOUT) continue;
        if (res != GST_RTSP_OK) {
            if (!cancelled()) lost = res == GST_RTSP_EEOF ? "the stream ended" : resultText(res);
            break;
        }
        quickAck(fd);
        if (gst_rtsp_message_get_type(&msg) != GST_RTSP_MESSAGE_DATA) continue;
        guint8 channel = 0;
        gst_rtsp_message_parse_data(&msg, &channel);
        if (channel != rtpChannel_) continue;
        guint8* data = nullptr;
        guint size = 0;
        gst_rtsp_message_get_body(&msg, &data, &size);
        lastData_ = platform::steadyMs();
        // The library keeps a NUL after every body and counts it in the size.
        if (data && size > 1) packet(data, size - 1);
    }
    gst_rtsp_message_unset(&msg);
    return lost;
}

// gotData_ is set for any frame on the RTP channel, even an empty one, so readDirect counts it as
// activity.
void RtspReader::onFrame(void* user, int channel, const std::uint8_t* data, std::size_t size) {
    auto* self = static_cast<RtspReader*>(user);
    if (channel != self->rtpChannel_) return;
    self->gotData_ = true;
    if (size > 0) self->packet(data, size);
}

// Polls the socket and wake_ for at most the earlier of the stall deadline and the next
// keep-alive; keepAlive runs first, so that next time is still ahead of now.
std::string RtspReader::readDirect(GstRTSPConnection* conn, int fd) {
    InterleavedReader frames(fd);
    std::string lost;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!cancelled()) {
        const std::int64_t left = stallLeft(lost);
        if (left <= 0) break;
        const std::int64_t now = platform::steadyMs();
        keepAlive(conn, now, left);
        std::int64_t waitMs = std::min(left, nextKeepAlive_ - now);
        // Without a wake-up descriptor a stop is seen at the next look.
        if (wake_ < 0) waitMs = std::min(waitMs, kPollMs);
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(1, waitMs)));
        if (ready < 0 && errno != EINTR) {
            lost = std::string("waiting for the stream failed: ") + std::strerror(errno);
            break;
        }
        // Timeouts and wake-ups from stop loop back, where cancelled() or stallLeft ends the loop.
        if (ready <= 0 || fds[0].revents == 0) continue;
        gotData_ = false;
        InterleavedReader::Result r = frames.read(&RtspReader::onFrame, this);
        if (gotData_) lastData_ = platform::steadyMs();
        if (r == InterleavedReader::Result::Frames) {
            quickAck(fd);
        } else if (r == InterleavedReader::Result::Message) {
            // An answer to a keep-alive or a request of the camera: the library reads it whole.
            // Its time is the stall time left; running out is seen as a stall at the loop's top.
            GstRTSPMessage msg{};
            // Measured from the last RTP data, so a slow message cannot stretch the stall time.
            const std::int64_t msgLeft = lastData_ + timings_.stallTimeout.count() - platform::steadyMs();
            GstRTSPResult res =
                gst_rtsp_connection_receive_usec(conn, &msg, std::max<std::int64_t>(1, msgLeft) * 1000);
            gst_rtsp_message_unset(&msg);
            if (res != GST_RTSP_OK && res != GST_RTSP_ETIMEOUT) {
                if (!cancelled()) lost = res == GST_RTSP_EEOF ? "the stream ended" : resultText(res);
                break;
            }
        } else if (r == InterleavedReader::Result::Closed) {
            lost = "the stream ended";
            break;
        } else if (r == InterleavedReader::Result::Error) {
            lost = std::strerror(errno);
            break;
        }
    }
    return lost;
}

// conn_ is cleared under the lock so a later stop no longer flushes a freed connection. Flushing
// with FALSE lifts a flush set by stop so TEARDOWN can still be sent within kTeardownMs.
void RtspReader::teardown() {
    GstRTSPConnection* conn;
    {
        platform::MutexLock lock(mutex_);
        conn = conn_;
        conn_ = nullptr;
    }
    if (!conn) return;
    if (!session_.empty()) {
        // A courtesy to the camera; its answer is not waited for.
        gst_rtsp_connection_flush(conn, FALSE);
        GstRTSPMessage req{};
        gst_rtsp_message_init_request(&req, GST_RTSP_TEARDOWN, keepAliveUri_.c_str());
        gst_rtsp_message_add_header(&req, GST_RTSP_HDR_CSEQ, std::to_string(++cseq_).c_str());
        gst_rtsp_message_add_header(&req, GST_RTSP_HDR_SESSION, session_.c_str());
        gst_rtsp_connection_send_usec(conn, &req, kTeardownMs * 1000);
        gst_rtsp_message_unset(&req);
    }
    gst_rtsp_connection_close(conn);
    gst_rtsp_connection_free(conn);
}

// One RTP packet; complete units come back on this thread through onUnit to deliver.
void RtspReader::packet(const std::uint8_t* data, std::size_t len) {
    rtpUnpacketizer(unpacker_, RTP_VIDEO, reinterpret_cast<const char*>(data), static_cast<int>(len));
}

// Each comma-separated base64 unit gets a 4-byte start code, so "AAA,BBB" becomes two start code
// and unit pairs; the fixer's result here is not used.
void RtspReader::seedParameterSets(const std::string& sets) {
    // SPS and PPS from the session description, for cameras that send them nowhere else.
    std::vector<std::uint8_t> annexB;
    gchar** parts = g_strsplit(sets.c_str(), ",", 0);
    for (gchar** p = parts; p && *p; ++p) {
        gsize n = 0;
        guchar* nal = g_base64_decode(*p, &n);
        if (nal && n > 0) {
            annexB.insert(annexB.end(), {0, 0, 0, 1});
            annexB.insert(annexB.end(), nal, nal + n);
        }
        g_free(nal);
    }
    g_strfreev(parts);
    if (!annexB.empty()) fixer_.process(annexB.data(), annexB.size(), fixed_);
}

// Frames over kMaxFrameBytes are dropped and logged on the 1st, 101st, 201st drop and so on. A key
// frame is an IDR unit that also holds parameter sets. Without a callback nothing is consumed, so
// the wait for the first key frame starts once one is set. A throwing receiver only loses that
// frame.
void RtspReader::deliver(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || cancelled()) return;
    AccessUnitFixer::Result r = fixer_.process(data, size, fixed_);
    const std::uint8_t* out = r.rewritten ? fixed_.data() : data;
    const std::size_t len = r.rewritten ? fixed_.size() : size;
    if (len > static_cast<std::size_t>(kMaxFrameBytes)) {
        if (dropped_++ % 100 == 0)
            ZV_LOG_ERROR("camera stream %s: frame of %zu bytes dropped (limit %d, %llu dropped so far)",
                         redactedUrl_.c_str(), len, kMaxFrameBytes,
                         static_cast<unsigned long long>(dropped_));
        return;
    }
    const bool key = r.idr && r.paramSets;
    auto [fn, user] = target_->get();
    if (!fn) return;
    // Receivers cannot decode from the middle of a group of pictures: start at a key frame.
    if (!sawKeyFrame_) {
        if (!key) return;
        sawKeyFrame_ = true;
    }
    try {
        fn(reinterpret_cast<char*>(const_cast<std::uint8_t*>(out)), static_cast<int>(len), user,
           key ? CAMERA_KEY_FRAME : CAMERA_FRAME, 0);
    } catch (...) {
        ZV_LOG_ERROR("camera frame receiver threw; frame skipped");
    }
}

// Tells the receiver the stream stopped with a null frame of type READ_FRAME_TIMEOUT; nothing is
// sent after cancellation.
void RtspReader::deliverLost() {
    auto [fn, user] = target_->get();
    if (!fn || cancelled()) return;
    try {
        fn(nullptr, 0, user, READ_FRAME_TIMEOUT, 0);
    } catch (...) {
        ZV_LOG_ERROR("camera frame receiver threw on the stream-lost report");
    }
}

}  // namespace camera
