#include "rtsp_reader.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "camera/rtsp_url.h"
#include "platform/log.h"
#include "platform/time.h"

namespace camera {
namespace {

// rtspsrc's lower transport flag for RTP interleaved on the RTSP connection (GST_RTSP_LOWER_TRANS_TCP).
constexpr guint kLowerTransTcp = 4;
// TEARDOWN gets this long once the reader is stopped; a silent camera must not hold up a stop.
constexpr std::int64_t kTeardownMs = 300;
// How often the watcher and an open look at the stop counter and the stall deadline.
constexpr std::int64_t kPollMs = 50;

// Only this thread's own frame or stream-lost callback sets it: a stop from inside one cannot wait
// for the stream's threads.
thread_local const RtspReader* tl_delivering = nullptr;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// GStreamer's warnings and errors go into our log with addresses' credentials blanked.
void gstreamerLogLine(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                      GObject*, GstDebugMessage* message, gpointer) {
    if (level > GST_LEVEL_WARNING || level == GST_LEVEL_NONE) return;
    const gchar* text = gst_debug_message_get(message);
    std::string line = redactUrlCredentials(text ? text : "");
    const char* name = category ? gst_debug_category_get_name(category) : "";
    // GStreamer's errors are faults; its warnings are notices.
    if (level == GST_LEVEL_ERROR)
        ZV_LOG_ERROR("gstreamer: %s: %s", name, line.c_str());
    else
        ZV_LOG_INFO("gstreamer: %s: %s", name, line.c_str());
}

bool initGstreamer() {
    static const bool ok = [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            ZV_LOG_ERROR("GStreamer cannot be set up: %s", err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return false;
        }
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(gstreamerLogLine, nullptr, nullptr);
        // GST_DEBUG, when set, says how much; otherwise warnings and errors.
        if (!g_getenv("GST_DEBUG")) {
            gst_debug_set_active(TRUE);
            gst_debug_set_default_threshold(GST_LEVEL_WARNING);
        }
        return true;
    }();
    return ok;
}

}  // namespace

// GStreamer's C callbacks, with access to the reader.
struct RtspReaderGlue {
    // Takes the first H.264 video stream; remembers another video codec so the open can say so.
    static gboolean selectStream(GstElement*, guint, GstCaps* caps, gpointer user) {
        auto* self = static_cast<RtspReader*>(user);
        const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
        if (!s) return FALSE;
        const gchar* media = gst_structure_get_string(s, "media");
        if (!media || std::strcmp(media, "video") != 0) return FALSE;
        const gchar* codec = gst_structure_get_string(s, "encoding-name");
        platform::MutexLock lock(self->infoMutex_);
        if (self->info_.video) return FALSE;
        if (!codec || g_ascii_strcasecmp(codec, "H264") != 0) {
            self->info_.refusedCodec = codec ? codec : "unnamed";
            return FALSE;
        }
        self->info_.video = true;
        if (const gchar* sets = gst_structure_get_string(s, "sprop-parameter-sets"))
            self->info_.parameterSets = sets;
        return TRUE;
    }

    static void padAdded(GstElement*, GstPad* pad, gpointer user) {
        auto* self = static_cast<RtspReader*>(user);
        GstPad* sinkPad = gst_element_get_static_pad(self->sink_, "sink");
        if (!sinkPad) return;
        if (!gst_pad_is_linked(sinkPad) && gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
            ZV_LOG_ERROR("camera stream %s: the video stream cannot be taken", self->redactedUrl_.c_str());
        gst_object_unref(sinkPad);
    }

    static GstFlowReturn sample(GstAppSink* sink, gpointer user) {
        auto* self = static_cast<RtspReader*>(user);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_EOS;
        if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
            GstMapInfo map;
            if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
                self->packet(map.data, map.size);
                gst_buffer_unmap(buf, &map);
            }
        } else if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
            for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
                GstMapInfo map;
                GstBuffer* b = gst_buffer_list_get(list, i);
                if (!gst_buffer_map(b, &map, GST_MAP_READ)) continue;
                self->packet(map.data, map.size);
                gst_buffer_unmap(b, &map);
            }
        }
        gst_sample_unref(sample);
        return self->stop_.load(std::memory_order_relaxed) ? GST_FLOW_EOS : GST_FLOW_OK;
    }

    static void unit(const char* data, int len, int, void* user) {
        static_cast<RtspReader*>(user)->deliver(reinterpret_cast<const std::uint8_t*>(data),
                                                static_cast<std::size_t>(len));
    }
};

RtspReader::RtspReader(std::shared_ptr<CallbackSlot> slot, const Timings& timings,
                       std::shared_ptr<std::atomic<std::uint64_t>> cancel, std::uint64_t generation)
    : slot_(std::move(slot)), timings_(timings), cancel_(std::move(cancel)), generation_(generation) {}

RtspReader::~RtspReader() {
    stop();
    // The watcher, when it ran, has closed already; this covers a failed open and a reader never started.
    close();
    if (bus_) gst_object_unref(bus_);
}

bool RtspReader::cancelled() const {
    return stop_.load(std::memory_order_relaxed) || cancel_->load(std::memory_order_relaxed) != generation_;
}

int RtspReader::open(const std::string& url, const std::string& redactedUrl) {
    redactedUrl_ = redactedUrl;
    if (!initGstreamer()) return -6;
    Credentials cred = splitCredentials(url);
    password_ = cred.password;

    unpacker_ = initRtpUnpacketizer(RTP_VIDEO);
    if (!unpacker_ || setRtpUnpacketCallBack(unpacker_, RTP_VIDEO, &RtspReaderGlue::unit, this) != 0) {
        ZV_LOG_ERROR("camera stream %s: no RTP unpacketizer", redactedUrl_.c_str());
        return -6;
    }

    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("rtspsrc", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    if (!pipeline_ || !src || !sink_) {
        ZV_LOG_ERROR("camera stream %s: GStreamer's RTSP client (rtspsrc, appsink) is missing",
                     redactedUrl_.c_str());
        if (src) gst_object_unref(src);
        if (sink_) gst_object_unref(sink_);
        sink_ = nullptr;
        return -6;
    }
    gst_bin_add_many(GST_BIN(pipeline_), src, sink_, nullptr);
    bus_ = gst_element_get_bus(pipeline_);

    const guint64 openUs = static_cast<guint64>(timings_.openTimeout.count()) * 1000u;
    // RTP interleaved on the RTSP connection only (no UDP, no HTTP tunnel); packets are passed on as
    // they come (no jitter buffering, TCP keeps them in order). Camera certificates are taken as they
    // are, as the cameras' own self-signed ones are the rule.
    g_object_set(src, "location", cred.address.c_str(), "protocols", kLowerTransTcp, "latency", 0u,
                 "tcp-timeout", openUs, "teardown-timeout", static_cast<guint64>(kTeardownMs) * GST_MSECOND,
                 "do-retransmission", FALSE, "tls-validation-flags", static_cast<GTlsCertificateFlags>(0),
                 nullptr);
    if (!cred.user.empty())
        g_object_set(src, "user-id", cred.user.c_str(), "user-pw", cred.password.c_str(), nullptr);
    g_signal_connect(src, "select-stream", G_CALLBACK(&RtspReaderGlue::selectStream), this);
    g_signal_connect(src, "pad-added", G_CALLBACK(&RtspReaderGlue::padAdded), this);

    GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
    g_object_set(sink_, "caps", caps, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
                 "buffer-list", TRUE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &RtspReaderGlue::sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);

    const std::int64_t deadline = platform::steadyMs() + timings_.openTimeout.count();
    std::string why;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        why = "the client does not start";
    while (why.empty() && !gotPacket_.load()) {
        const std::int64_t now = platform::steadyMs();
        if (cancelled() || now > deadline) {
            why = "interrupted or timed out";
            break;
        }
        const std::int64_t waitMs = std::min(kPollMs, deadline - now);
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus_, static_cast<GstClockTime>(waitMs) * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION));
        if (!msg) continue;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
            why = errorText(msg);
        else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS)
            why = "the stream ended";
        gst_message_unref(msg);
    }
    if (why.empty()) return 0;

    StreamInfo info;
    {
        platform::MutexLock lock(infoMutex_);
        info = info_;
    }
    close();
    if (!info.video && !info.refusedCodec.empty()) {
        ZV_LOG_ERROR("camera stream %s carries %s video; only H.264 is taken", redactedUrl_.c_str(),
                     info.refusedCodec.c_str());
        return -5;
    }
    ZV_LOG_ERROR("camera stream %s cannot be opened: %s", redactedUrl_.c_str(), why.c_str());
    return -3;
}

std::string RtspReader::errorText(GstMessage* msg) const {
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    std::string text = err && err->message ? err->message : "unknown error";
    if (debug) {
        // The last line of the details holds the server's answer; the lines before it, source places.
        std::string_view d(debug);
        while (!d.empty() && d.back() == '\n') d.remove_suffix(1);
        std::size_t nl = d.rfind('\n');
        std::string_view last = nl == std::string_view::npos ? std::string_view{} : d.substr(nl + 1);
        if (!last.empty() && last != text) text += std::string(" (") + std::string(last) + ")";
    }
    if (err) g_error_free(err);
    g_free(debug);
    return maskSecret(redactUrlCredentials(text), password_);
}

int RtspReader::start() {
    if (!pipeline_) return -1;
    lastPacketMs_ = platform::steadyMs();
    try {
        // The thread keeps the reader alive, so a stop from inside a callback can let it finish alone.
        thread_ = platform::Thread([self = shared_from_this()] { self->run(); });
    } catch (const std::exception& e) {
        ZV_LOG_ERROR("camera reader thread cannot be started: %s", e.what());
        return -1;
    }
    return 0;
}

void RtspReader::wake() {
    if (!bus_) return;
    gst_bus_post(bus_, gst_message_new_application(nullptr, gst_structure_new_empty("wake")));
}

void RtspReader::stop() {
    stop_ = true;
    // Waits for a frame callback running on another thread; none starts after this.
    gate_.close();
    wake();
    // Inside our own callback: the watcher tears down on its own once the callback returns.
    if (tl_delivering == this) return;
    thread_.join();
}

void RtspReader::close() {
    if (pipeline_) {
        // Stops the client's threads; no packet arrives after this.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        sink_ = nullptr;
    }
    if (unpacker_) {
        unInitRtpUnpacketizer(unpacker_, RTP_VIDEO);
        unpacker_ = 0;
    }
}

void RtspReader::run() {
    ZV_LOG_INFO("camera reader thread %d started for %s", platform::getCurrentThreadId(),
                redactedUrl_.c_str());
    std::string lost;
    while (!cancelled()) {
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus_, static_cast<GstClockTime>(kPollMs) * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION));
        if (msg) {
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
                lost = errorText(msg);
            else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS)
                lost = "the stream ended";
            gst_message_unref(msg);
        }
        if (cancelled()) break;
        if (lost.empty() && platform::steadyMs() - lastPacketMs_.load() > timings_.stallTimeout.count())
            lost = "no packet for " + std::to_string(timings_.stallTimeout.count()) + " ms";
        if (!lost.empty()) {
            ZV_LOG_ERROR("camera stream %s lost: %s", redactedUrl_.c_str(), lost.c_str());
            deliverLost();
            break;
        }
    }
    close();
    ZV_LOG_INFO("camera reader thread %d ends", platform::getCurrentThreadId());
}

void RtspReader::packet(const std::uint8_t* data, std::size_t len) {
    lastPacketMs_.store(platform::steadyMs(), std::memory_order_relaxed);
    if (!gotPacket_.exchange(true)) wake();
    if (cancelled()) return;
    rtpUnpacketizer(unpacker_, RTP_VIDEO, reinterpret_cast<const char*>(data), static_cast<int>(len));
}

void RtspReader::seedParameterSets() {
    seeded_ = true;
    std::string sets;
    {
        platform::MutexLock lock(infoMutex_);
        sets = info_.parameterSets;
    }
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

void RtspReader::deliver(const std::uint8_t* data, std::size_t size) {
    if (gate_.enter() != platform::CallGate::Entry::Ok) return;
    struct Leave {
        platform::CallGate& gate;
        ~Leave() { gate.leave(); }
    } leave{gate_};
    if (ended_ || cancelled() || size == 0) return;
    if (!seeded_) seedParameterSets();

    AccessUnitFixer::Result r = fixer_.process(data, size, fixed_);
    const std::uint8_t* out = r.rewritten ? fixed_.data() : data;
    std::size_t len = r.rewritten ? fixed_.size() : size;
    if (len > static_cast<std::size_t>(kMaxFrameBytes)) {
        if (dropped_++ % 100 == 0)
            ZV_LOG_ERROR("camera stream %s: frame of %zu bytes dropped (limit %d, %llu dropped so far)",
                         redactedUrl_.c_str(), len, kMaxFrameBytes,
                         static_cast<unsigned long long>(dropped_));
        return;
    }
    const bool key = r.idr && r.paramSets;

    auto [fn, user] = slot_->get();
    if (!fn) return;
    // Receivers cannot decode from the middle of a group of pictures: start at a key frame.
    if (!sawKeyFrame_) {
        if (!key) return;
        sawKeyFrame_ = true;
    }
    tl_delivering = this;
    try {
        fn(reinterpret_cast<char*>(const_cast<std::uint8_t*>(out)), static_cast<int>(len), user,
           key ? CAMERA_KEY_FRAME : CAMERA_FRAME, 0);
    } catch (...) {
        ZV_LOG_ERROR("camera frame receiver threw; frame skipped");
    }
    tl_delivering = nullptr;
}

void RtspReader::deliverLost() {
    if (gate_.enter() != platform::CallGate::Entry::Ok) return;
    struct Leave {
        platform::CallGate& gate;
        ~Leave() { gate.leave(); }
    } leave{gate_};
    if (ended_) return;
    // Frames still on the way are not handed out after the report.
    ended_ = true;
    auto [fn, user] = slot_->get();
    if (!fn || cancelled()) return;
    tl_delivering = this;
    try {
        fn(nullptr, 0, user, READ_FRAME_TIMEOUT, 0);
    } catch (...) {
        ZV_LOG_ERROR("camera frame receiver threw on the stream-lost report");
    }
    tl_delivering = nullptr;
}

}  // namespace camera
