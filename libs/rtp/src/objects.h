#pragma once
// The objects behind the handles: two packetizers and two unpacketizers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sync/callback.h"
#include "platform/sync/log_throttle.h"
#include "rtp/rtp.h"
#include "rtp_header.h"

namespace rtp {

class RtpObject {
  public:
    explicit RtpObject(int type) : type_(type) {}
    virtual ~RtpObject() = default;
    RtpObject(const RtpObject&) = delete;
    RtpObject& operator=(const RtpObject&) = delete;

    int type() const { return type_; }
    platform::CallGate& gate() { return gate_; }
    void setId(RtpHandle id) { id_ = id; }

  protected:
    RtpHandle id_ = 0;
    platform::CallGate gate_;

  private:
    int type_;
};

// Common part of both packetizers: random SSRC and first sequence number, one reused packet buffer.
class Packetizer : public RtpObject {
  public:
    Packetizer(int type, int payloadType, int packetType);

    void setCallback(RtpPacketCallBack callback, void* user) {
        callback_ = callback;
        user_ = user;
    }
    // Runs inside the gate. Returns the number of packets delivered.
    virtual int packetize(const std::uint8_t* data, std::size_t size) = 0;

    std::uint32_t ssrc() const { return ssrc_; }

  protected:
    static constexpr std::size_t kMaxPayload = kMaxPacketSize - kHeaderSize;

    // Writes the RTP header at `offset` in the buffer and delivers the packet of `packetSize` bytes that
    // begins there. False when the handle was released meanwhile (from inside the callback): the caller
    // stops.
    bool send(std::size_t offset, std::size_t packetSize, bool marker, std::uint32_t timestamp);

    std::uint32_t timestampBase_;
    // One packet, reused; room for where packets begin and for the copy's whole-block stores.
    std::array<std::uint8_t, kMaxPacketSize + 144> buffer_{};

  private:
    int payloadType_;
    int packetType_;
    std::uint32_t ssrc_;
    std::uint16_t sequence_;
    RtpPacketCallBack callback_ = nullptr;
    void* user_ = nullptr;
};

// H.264 (RFC 6184, packetization-mode 1): one timestamp per access unit, single NAL unit packets up to
// the size limit, FU-A above it, marker on the last packet of the access unit.
class H264Packetizer final : public Packetizer {
  public:
    H264Packetizer();
    int packetize(const std::uint8_t* data, std::size_t size) override;

  private:
    std::uint32_t nextTimestamp();
    bool sendSingle(std::size_t size, bool marker, std::uint32_t ts);
    bool sendFragment(std::uint8_t nalHeader, bool start, bool end, std::size_t size, bool marker,
                      std::uint32_t ts);

    std::int64_t startUs_;
    std::uint32_t lastTimestamp_ = 0;
    bool haveTimestamp_ = false;
};

// PCMA (RFC 3551): one byte per sample at 8 kHz; the timestamp advances by the sample count. The gateway
// sends audio without silence suppression, so the marker stays 0.
class PcmaPacketizer final : public Packetizer {
  public:
    PcmaPacketizer();
    int packetize(const std::uint8_t* data, std::size_t size) override;

  private:
    std::uint32_t nextTimestamp_;
};

// Sequence numbers of one source (RFC 3550 A.1 limits): tells the next packet from a gap, a repeat or
// late packet, and a jump large enough to mean the sender started again.
class SequenceTracker {
  public:
    enum class Step { First, Next, Gap, Old, Restart };
    Step update(std::uint16_t sequence);
    void reset() { started_ = false; }

  private:
    static constexpr int kMaxDropout = 3000;
    static constexpr int kMaxMisorder = 100;
    bool started_ = false;
    std::uint16_t last_ = 0;
};

class Unpacketizer : public RtpObject {
  public:
    using RtpObject::RtpObject;

    void setCallback(RtpPayloadCallBack callback, void* user) {
        callback_ = callback;
        user_ = user;
    }
    // Runs inside the gate.
    virtual void unpacketize(const std::uint8_t* data, std::size_t size) = 0;
    const RtpUnpacketizerStats& stats() const { return stats_; }

  protected:
    // Reads the header; counts and logs a packet it drops. False when dropped.
    bool accept(const std::uint8_t* data, std::size_t size, RtpPacketView& packet);
    // False when the handle was released meanwhile (from inside the callback).
    bool deliver(const std::uint8_t* data, std::size_t size, int mediaType);
    void malformed(const char* what);
    void droppedUnit(const char* what);

    RtpUnpacketizerStats stats_;
    bool haveSsrc_ = false;
    std::uint32_t ssrc_ = 0;

  private:
    RtpPayloadCallBack callback_ = nullptr;
    void* user_ = nullptr;
    // Each kind of drop at most once per interval, with how many went unlogged.
    platform::LogThrottle malformedLog_{std::chrono::seconds(10)};
    platform::LogThrottle droppedLog_{std::chrono::seconds(10)};
};

// Payload of each packet, in arrival order; repeats and late packets are dropped.
class AudioUnpacketizer final : public Unpacketizer {
  public:
    AudioUnpacketizer() : Unpacketizer(RTP_AUDIO) {}
    void unpacketize(const std::uint8_t* data, std::size_t size) override;

  private:
    SequenceTracker sequence_;
};

// Rebuilds Annex-B access units (4-byte start codes) from single NAL unit, STAP-A and FU-A packets. An
// access unit ends at the marker or when the timestamp changes. A FU-A unit with a sequence gap, a
// missing start or a missing end is dropped; the rest of its access unit is kept.
class H264Unpacketizer final : public Unpacketizer {
  public:
    H264Unpacketizer();
    void unpacketize(const std::uint8_t* data, std::size_t size) override;

  private:
    bool fits(std::size_t more);
    bool append(const std::uint8_t* data, std::size_t size);
    bool appendNal(const std::uint8_t* nal, std::size_t size);
    void dropFragment(const char* what);
    void resetUnit();
    bool flushUnit();
    void handlePayload(const RtpPacketView& packet);

    SequenceTracker sequence_;
    std::vector<std::uint8_t> unit_;
    bool haveTimestamp_ = false;
    std::uint32_t timestamp_ = 0;
    bool oversized_ = false;         // rest of this access unit is dropped
    bool inFragment_ = false;        // a FU-A unit is open
    bool skipFragments_ = false;     // fragments of a FU-A unit already dropped
    std::size_t fragmentStart_ = 0;  // where its start code begins in unit_
};

}  // namespace rtp
