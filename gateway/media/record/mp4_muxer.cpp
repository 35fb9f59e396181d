/*
 * Stores H.264 access units in an MP4 without decoding them, through FFmpeg writing into a
 * recfiles::PartFile by its descriptor. startMuxter makes the part file and an output context with
 * one video stream and custom I/O; writeFrame writes the header once a frame carries both SPS and
 * PPS (the avcC comes from makeAvcC), then converts every unit with annexBToLengths and stamps it
 * by its index. stopMuxter writes the trailer, flushes, releases every FFmpeg object and only then
 * commits the part file under its final name, or removes it. failed_ is shared by all steps: once
 * set, writeFrame refuses frames and stopMuxter cannot complete the clip.
 */
#include "media/record/mp4_muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "media/record/record_monitor.h"
#include "media/record/sps_parser.h"
#include "platform/log.h"

namespace zvmg {

namespace {

constexpr int64_t kFrameMicros = 40000;  // 25 frames per second
constexpr int kIoBuffer = 1 << 16;

// The clip's own I/O: FFmpeg writes and seeks through the descriptor of the part file.
int writeFd(void* opaque, uint8_t* buf, int size) {
    // The opaque value is the address of Mp4Muxer::fdForIo_, so it stays valid as long as the
    // muxer does; a short write becomes a negative FFmpeg error built from errno.
    const int fd = *static_cast<int*>(opaque);
    return recfiles::writeAll(fd, reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size))
               ? size
               : AVERROR(errno);
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // FFmpeg asks for the file size through AVSEEK_SIZE; AVSEEK_FORCE is a hint bit that must be
    // cleared before whence reaches lseek.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Calls f(nal, size) for every NAL unit behind a 3- or 4-byte start code.
template <class F>
void forEachNal(const char* data, int len, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    int i = 0;
    auto nextStart = [&](int from, int& codeLen) {
        for (int j = from; j + 2 < len; ++j) {
            if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) {
                // A zero just before 00 00 01 makes it a 4-byte code, but only when that zero lies
                // at or after `from`, so it cannot belong to the previous unit's payload.
                codeLen = (j > from && p[j - 1] == 0) ? 4 : 3;
                return j + 3;
            }
        }
        codeLen = 0;
        return -1;
    };
    int codeLen = 0;
    // Bytes before the first start code are skipped. Example: 00 00 00 01 67 AA 00 00 01 68 BB
    // gives the first code at 1 (4 bytes, next i 4); the next at 6 (3 bytes), so end 6 and unit 67
    // AA; then no code, so 68 BB runs to the end.
    int start = nextStart(0, codeLen);
    i = start;
    while (i >= 0 && i < len) {
        int nextCode = 0;
        int next = nextStart(i, nextCode);
        int end = next < 0 ? len : next - nextCode;
        // Trailing zero bytes belong to the next start code, not to this unit.
        while (end > i && p[end - 1] == 0) --end;
        if (end > i) f(p + i, end - i);
        i = next;
    }
}

}  // namespace

void annexBToLengths(const char* data, int len, std::vector<unsigned char>& out) {
    out.clear();
    forEachNal(data, len, [&](const unsigned char* nal, int size) {
        // The NAL type is the low five bits of the first byte.
        const int type = nal[0] & 0x1f;
        if (type == 9 || type == 12) return;  // access unit delimiter, filler
        const auto n = static_cast<std::uint32_t>(size);
        // Big-endian length first: a unit of 2 bytes becomes 00 00 00 02 followed by its bytes.
        out.push_back(static_cast<unsigned char>(n >> 24));
        out.push_back(static_cast<unsigned char>(n >> 16));
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
        out.insert(out.end(), nal, nal + size);
    });
}

std::vector<unsigned char> makeAvcC(const char* data, int len) {
    const unsigned char* sps = nullptr;
    const unsigned char* pps = nullptr;
    int spsLen = 0, ppsLen = 0;
    forEachNal(data, len, [&](const unsigned char* nal, int size) {
        const int type = nal[0] & 0x1f;
        // Only the first SPS and PPS are kept; an SPS needs 4 bytes because its bytes 1 to 3
        // (profile, constraint flags, level) are copied into the record, and both lengths must fit
        // the 16-bit fields.
        if (type == 7 && !sps && size >= 4 && size <= 0xffff) {
            sps = nal;
            spsLen = size;
        } else if (type == 8 && !pps && size >= 1 && size <= 0xffff) {
            pps = nal;
            ppsLen = size;
        }
    });
    std::vector<unsigned char> c;
    if (!sps || !pps) return c;
    c = {1,
         sps[1],
         sps[2],
         sps[3],
         0xff /* 4-byte lengths */,
         0xe1 /* one SPS */,
         static_cast<unsigned char>(spsLen >> 8),
         static_cast<unsigned char>(spsLen)};
    c.insert(c.end(), sps, sps + spsLen);
    c.push_back(1);  // one PPS
    c.push_back(static_cast<unsigned char>(ppsLen >> 8));
    c.push_back(static_cast<unsigned char>(ppsLen));
    c.insert(c.end(), pps, pps + ppsLen);
    // High profiles carry the chroma format and bit depths as well.
    const int profile = sps[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        // These values are fixed here, not read from the SPS.
        c.insert(c.end(), {0xfd /* 4:2:0 */, 0xf8 /* 8 bit luma */, 0xf8 /* 8 bit chroma */, 0});
    }
    return c;
}

Mp4Muxer::~Mp4Muxer() {
    if (out_) stopMuxter();
    release();
}

void Mp4Muxer::release() {
    if (out_) {
        // The I/O context belongs to this object and is freed below on its own.
        out_->pb = nullptr;
        avformat_free_context(out_);
        out_ = nullptr;
    }
    if (io_) {
        // avio_context_free leaves the buffer alone, and FFmpeg may have replaced the one given at
        // allocation, so the current buffer is freed first.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    stream_ = nullptr;
    av_packet_free(&packet_);
}

int Mp4Muxer::startMuxter(const char* fileName, int width, int height) {
    if (!fileName) return -1;
    const std::string path = fileName;
    const std::size_t slash = path.rfind('/');
    recfiles::Target target;
    // "/a/clip.mp4" gives root "/a" and name "clip.mp4"; "/clip.mp4" gives root "/"; a bare
    // "clip.mp4" gives root ".".
    target.root = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    target.name = slash == std::string::npos ? path : path.substr(slash + 1);
    const AVOutputFormat* format = av_guess_format(nullptr, target.name.c_str(), nullptr);
    // Checked before any file exists, so a wrong name leaves nothing on disk.
    if (!format || std::strcmp(format->name, "mp4") != 0) {
        ZV_LOG_ERROR("no MP4 format for the clip name %s", fileName);
        return -6;
    }
    recfiles::PartFile file;
    if (file.create(target) != 0) {
        ZV_LOG_ERROR("cannot create the clip file %s (errno %d)", fileName, errno);
        return -1;
    }
    return startMuxter(std::move(file), width, height);
}

int Mp4Muxer::startMuxter(recfiles::PartFile file, int width, int height) {
    // A clip still running is finished (and committed if complete) before this one replaces its
    // file.
    if (out_) stopMuxter();
    release();
    file_ = std::move(file);
    fileName_ = file_.finalPath();
    ZV_LOG_INFO("startMuxter. fileName = %s.", fileName_.c_str());
    width_ = width;
    height_ = height;
    frameIndex_ = 0;
    headerWritten_ = false;
    failed_ = false;
    const int rc = open(width, height);
    if (rc != 0) {
        // Nothing of a clip that did not start is left behind.
        failed_ = true;
        file_.abort();
    }
    return rc;
}

int Mp4Muxer::open(int width, int height) {
    if (!file_.isOpen()) return -1;
    const AVOutputFormat* format = av_guess_format(nullptr, fileName_.c_str(), nullptr);
    if (!format || std::strcmp(format->name, "mp4") != 0) {
        ZV_LOG_ERROR("no MP4 format for the clip name %s", fileName_.c_str());
        return -6;
    }
    if (avformat_alloc_output_context2(&out_, format, nullptr, nullptr) < 0 || !out_) return -5;
    stream_ = avformat_new_stream(out_, nullptr);
    if (!stream_) return -6;
    AVCodecParameters* par = stream_->codecpar;
    if (!par) return -5;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->codec_tag = 0;
    par->format = AV_PIX_FMT_YUV420P;
    par->width = width;
    par->height = height;
    par->bit_rate = 409600;
    // A wish: the muxer may choose another time base when the header is written.
    stream_->time_base = AVRational{1, RecordMonitor::kFps};
    packet_ = av_packet_alloc();
    if (!packet_) return -5;

    // The part file's own descriptor: no file opener of FFmpeg is handed a path.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer) return -5;
    fdForIo_ = file_.fd();
    // Write-only context (flag 1) with no read callback.
    io_ = avio_alloc_context(buffer, kIoBuffer, 1, &fdForIo_, nullptr, &writeFd, &seekFd);
    if (!io_) {
        av_free(buffer);
        return -5;
    }
    out_->pb = io_;
    // Tells libavformat that pb is the caller's, so it neither opens nor closes it.
    out_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return 0;
}

int Mp4Muxer::writeHeader(const char* data, int len) {
    std::vector<unsigned char> avcC = makeAvcC(data, len);
    if (avcC.empty()) return -1;
    AVCodecParameters* par = stream_->codecpar;
    // Zeroed padding as FFmpeg requires; the buffer then belongs to the stream parameters and is
    // freed with the output context.
    par->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return -1;
    std::memcpy(par->extradata, avcC.data(), avcC.size());
    par->extradata_size = static_cast<int>(avcC.size());
    // The picture size of the parameter set wins over the one given at start.
    const int sps = findSps(data, len);
    SpsSize size;
    if (sps >= 0 && parseSps(data + sps, len - sps, size) == 0) {
        par->width = size.width;
        par->height = size.height;
    }
    if (avformat_write_header(out_, nullptr) < 0) {
        ZV_LOG_ERROR("cannot write the header of %s", fileName_.c_str());
        failed_ = true;
        return -1;
    }
    headerWritten_ = true;
    ZV_LOG_INFO("write mp4 header, FileName = %s.", fileName_.c_str());
    return 0;
}

int Mp4Muxer::writeFrame(const char* data, int len) {
    if (!data || len <= 0 || !out_ || !out_->pb || failed_) return -1;
    // The header is tried again with every frame until one carries SPS and PPS; frames before that
    // are refused without using an index, so the first stored frame gets time 0.
    if (!headerWritten_ && writeHeader(data, len) != 0) return -1;
    annexBToLengths(data, len, sample_);
    if (sample_.empty()) return -1;
    av_packet_unref(packet_);
    packet_->data = sample_.data();
    packet_->size = static_cast<int>(sample_.size());
    packet_->stream_index = stream_->index;
    packet_->pos = -1;
    if (hasIdr(data, len)) packet_->flags |= AV_PKT_FLAG_KEY;
    // Read after the header: the muxer picks the stream's time base there.
    const AVRational micros{1, 1000000};
    // Example at a time base of 1/25: frame 3 is 120000 µs, giving pts 3 and a duration of 1.
    const int64_t t = static_cast<int64_t>(frameIndex_) * kFrameMicros;
    packet_->pts = av_rescale_q_rnd(t, micros, stream_->time_base,
                                    static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    packet_->dts = packet_->pts;
    packet_->duration = av_rescale_q(kFrameMicros, micros, stream_->time_base);
    // Counted before the write, so the error line shows how many frames were attempted.
    ++frameIndex_;
    // av_write_frame: the one stream needs no interleaving, and the packet stays ours.
    if (av_write_frame(out_, packet_) < 0) {
        ZV_LOG_ERROR("write of frame %d to %s failed", frameIndex_, fileName_.c_str());
        failed_ = true;
    }
    // The packet only borrowed sample_'s bytes; clearing them keeps the next unref from touching
    // them. A failed write still returns 0, and failed_ refuses the frames after it.
    packet_->data = nullptr;
    packet_->size = 0;
    return 0;
}

int Mp4Muxer::stopMuxter() {
    ZV_LOG_INFO("write mp4 trailer");
    if (!out_) return -1;
    bool ok = headerWritten_ && !failed_;
    // The trailer is written only after a header, even when a frame failed, but then the clip is
    // still not committed.
    if (headerWritten_ && av_write_trailer(out_) < 0) ok = false;
    if (io_) {
        avio_flush(io_);
        if (io_->error < 0) ok = false;
    }
    // Every FFmpeg object is gone before the file takes its name, so nothing writes to it
    // afterwards.
    release();
    if (ok && file_.commit() == 0) return 0;
    ZV_LOG_ERROR("clip %s not completed (%d frames)%s, its partial file is removed", fileName_.c_str(),
                 frameIndex_, errno == EEXIST && ok ? ": a clip of that name is kept" : "");
    file_.abort();
    return -2;
}

}  // namespace zvmg
