#pragma once
// Writes one MP4 file from H.264 access units as the camera sent them (Annex-B), without decoding:
// the header (with avcC from the first SPS/PPS) goes out with the first frame that carries them,
// every NAL unit is stored behind a 4-byte length, IDR units are marked as key frames, and time
// stamps follow a fixed 25 frames per second. The file is written under a temporary name of its own
// through its descriptor (FFmpeg's own file opener is never given a path) and takes its name once its
// trailer is written, so a reader of the folder never sees it half written.

#include <string>
#include <vector>

#include "media/record/record_files.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;
struct AVPacket;

namespace zvmg {

class Mp4Muxer {
  public:
    Mp4Muxer() = default;
    virtual ~Mp4Muxer();
    Mp4Muxer(const Mp4Muxer&) = delete;
    Mp4Muxer& operator=(const Mp4Muxer&) = delete;

    // Writes into a part file of `fileName` in the folder the name gives (that folder is the root).
    // 0; -1 null name or the file cannot be created; -5 no context or stream parameters; -6 no format
    // for the name (only ".mp4" is written) or no stream.
    int startMuxter(const char* fileName, int width, int height);
    // Writes into a part file created by the caller (below a root, level by level). Results as above.
    int startMuxter(recfiles::PartFile file, int width, int height);
    // One access unit. -1 when refused (not started, empty, or no SPS/PPS seen yet), else 0.
    int writeFrame(const char* data, int len);
    // Writes the trailer and gives the file its name, never replacing a file of that name. 0 when the
    // clip is complete; -1 when nothing was started; -2 when it could not be finished (the partial
    // file is removed).
    int stopMuxter();

    // A write failed (header or frame): nothing more is written and the clip cannot complete.
    bool failed() const { return failed_; }
    int framesWritten() const { return frameIndex_; }
    const std::string& fileName() const { return fileName_; }
    // The finished clip, readable for copies after a successful stop (even once another program
    // removed its name); -1 otherwise.
    int clipFd() const { return file_.isOpen() ? file_.fd() : -1; }

  private:
    int writeHeader(const char* data, int len);
    void release();

    int open(int width, int height);

    recfiles::PartFile file_;
    AVFormatContext* out_ = nullptr;
    AVIOContext* io_ = nullptr;
    int fdForIo_ = -1;  // the I/O callbacks' opaque value
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::string fileName_;
    int width_ = 0;
    int height_ = 0;
    int frameIndex_ = 0;
    bool headerWritten_ = false;
    bool failed_ = false;
    std::vector<unsigned char> sample_;
};

// Turns an Annex-B access unit into 4-byte length-prefixed NAL units (AUD and filler left out).
void annexBToLengths(const char* data, int len, std::vector<unsigned char>& out);
// avcC (ISO/IEC 14496-15) from the first SPS and PPS of an Annex-B unit; empty when either is missing.
std::vector<unsigned char> makeAvcC(const char* data, int len);

}  // namespace zvmg
