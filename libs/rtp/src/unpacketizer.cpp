/*
 * Turns received RTP packets back into media units for callback_. Each packet first goes through
 * accept, which parses and counts it, and then through a per-source SequenceTracker that flags
 * repeats and gaps. Audio payloads are passed on one per packet. H264Unpacketizer gathers the NAL
 * units of one timestamp into unit_ as a stream with 4-byte start codes, and delivers it at the
 * marker bit or when the timestamp changes. Faults are counted in stats_ and logged through
 * DropLog, at most one line per ten seconds per log.
 */
#include <cstring>

#include "objects.h"
#include "platform/log.h"
#include "platform/time.h"

namespace rtp {

// The first call always logs, because lastMs_ is negative until then; later calls within 10 s only
// count. Calls at 0, 3, 7 and 11 s log at 0 s and at 11 s, and the second line reports 2 more.
void DropLog::note(const char* what, std::uint64_t handleId) {
    constexpr std::int64_t kIntervalMs = 10000;
    const std::int64_t now = platform::steadyMs();
    if (lastMs_ >= 0 && now - lastMs_ < kIntervalMs) {
        ++unlogged_;
        return;
    }
    ZV_LOG_ERROR("rtp handle %llu dropped: %s (%llu more since the last line)",
                 static_cast<unsigned long long>(handleId), what, static_cast<unsigned long long>(unlogged_));
    lastMs_ = now;
    unlogged_ = 0;
}

// delta is the forward distance modulo 65536, so wrap-around reads as a step: last 65535 and
// sequence 2 give delta 3, a Gap. A sequence a little behind last_ gives a delta near 65536 and is
// Old, which leaves last_ unchanged. Any larger jump is a Restart and adopts the new number.
SequenceTracker::Step SequenceTracker::update(std::uint16_t sequence) {
    if (!started_) {
        started_ = true;
        last_ = sequence;
        return Step::First;
    }
    const auto delta = static_cast<std::uint16_t>(sequence - last_);
    if (delta == 1) {
        last_ = sequence;
        return Step::Next;
    }
    if (delta != 0 && delta < kMaxDropout) {
        last_ = sequence;
        return Step::Gap;
    }
    if (delta == 0 || delta > 65536 - kMaxMisorder) return Step::Old;
    last_ = sequence;
    return Step::Restart;
}

namespace {

// Returns nullptr for Ok only; the trailing return covers a value outside the enumerators.
const char* fault(ParseResult r) {
    switch (r) {
        case ParseResult::Ok:
            return nullptr;
        case ParseResult::TooShort:
            return "packet shorter than its header";
        case ParseResult::BadVersion:
            return "not RTP version 2";
        case ParseResult::BadPadding:
            return "bad padding length";
        case ParseResult::Rtcp:
            return "RTCP packet";
        case ParseResult::EmptyPayload:
            return "empty payload";
    }
    return "unreadable packet";
}

}  // namespace

// Every packet is counted, whether well formed or not. packet holds usable fields only when this
// returns true.
bool Unpacketizer::accept(const std::uint8_t* data, std::size_t size, RtpPacketView& packet) {
    ++stats_.packets;
    const char* what = fault(parseRtpPacket(data, size, packet));
    if (what) malformed(what);
    return what == nullptr;
}

// The callback may close the gate, so the gate is checked again afterwards; false tells the caller
// to stop delivering.
bool Unpacketizer::deliver(const std::uint8_t* data, std::size_t size, int mediaType) {
    if (gate_.closed()) return false;
    ++stats_.units;
    if (callback_) callback_(reinterpret_cast<const char*>(data), static_cast<int>(size), mediaType, user_);
    return !gate_.closed();
}

// Malformed packets and dropped units have separate logs, so a flood of one kind cannot silence
// the other.
void Unpacketizer::malformed(const char* what) {
    ++stats_.malformed;
    malformedLog_.note(what, static_cast<std::uint64_t>(id_));
}

void Unpacketizer::droppedUnit(const char* what) {
    ++stats_.dropped;
    droppedLog_.note(what, static_cast<std::uint64_t>(id_));
}

void AudioUnpacketizer::unpacketize(const std::uint8_t* data, std::size_t size) {
    RtpPacketView packet;
    if (!accept(data, size, packet)) return;
    // A new SSRC restarts sequence tracking, so its first packet counts as First and not as a
    // jump.
    if (!haveSsrc_ || packet.ssrc != ssrc_) {
        haveSsrc_ = true;
        ssrc_ = packet.ssrc;
        sequence_.reset();
    }
    // Gaps and restarts are still delivered; only Old packets are dropped.
    if (sequence_.update(packet.sequence) == SequenceTracker::Step::Old) {
        ++stats_.duplicate;
        return;
    }
    deliver(packet.payload, packet.payloadSize, MEDIA_AUDIO);
}

namespace {
// kStartCode is the prefix put before each NAL unit, and 24 and 28 are the STAP-A and FU-A NAL
// unit types.
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kStapA = 24;
constexpr int kFuA = 28;
}  // namespace

// unit_ grows to the largest access unit seen and keeps that room for the next ones.
H264Unpacketizer::H264Unpacketizer() : Unpacketizer(RTP_VIDEO) {}

// oversized_ stays set until flushUnit or a source change, so the rest of an oversized access unit
// is dropped without further counts. The check subtracts from the limit rather than adding to the
// size, which cannot overflow while unit_ stays within kMaxAccessUnit.
bool H264Unpacketizer::fits(std::size_t more) {
    if (oversized_) return false;
    if (more <= kMaxAccessUnit - unit_.size()) return true;
    droppedUnit("access unit larger than the limit");
    resetUnit();
    oversized_ = true;
    return false;
}

bool H264Unpacketizer::append(const std::uint8_t* data, std::size_t size) {
    if (!fits(size)) return false;
    unit_.insert(unit_.end(), data, data + size);
    return true;
}

bool H264Unpacketizer::appendNal(const std::uint8_t* nal, std::size_t size) {
    if (!fits(size + 4)) return false;
    unit_.insert(unit_.end(), kStartCode, kStartCode + 4);
    unit_.insert(unit_.end(), nal, nal + size);
    return true;
}

// Cuts unit_ back to where the unfinished NAL unit's start code began, keeping the complete units
// before it. skipFragments_ keeps that unit's remaining fragments from being counted again.
void H264Unpacketizer::dropFragment(const char* what) {
    unit_.resize(fragmentStart_);
    inFragment_ = false;
    skipFragments_ = true;
    droppedUnit(what);
}

// Leaves oversized_ alone; callers that start a fresh access unit clear it themselves.
void H264Unpacketizer::resetUnit() {
    unit_.clear();
    inFragment_ = false;
    skipFragments_ = false;
    fragmentStart_ = 0;
}

// Returns false only when deliver finds the gate closed. An empty or oversized unit is discarded
// and counts as open.
bool H264Unpacketizer::flushUnit() {
    if (inFragment_) dropFragment("FU-A unit without its end");
    bool open = true;
    if (!unit_.empty() && !oversized_) open = deliver(unit_.data(), unit_.size(), MEDIA_VIDEO);
    resetUnit();
    oversized_ = false;
    return open;
}

void H264Unpacketizer::unpacketize(const std::uint8_t* data, std::size_t size) {
    RtpPacketView packet;
    if (!accept(data, size, packet)) return;

    if (!haveSsrc_ || packet.ssrc != ssrc_) {
        // Another sender: what was half built belongs to the old one.
        if (haveSsrc_ && !unit_.empty()) droppedUnit("source changed inside an access unit");
        resetUnit();
        oversized_ = false;
        haveTimestamp_ = false;
        haveSsrc_ = true;
        ssrc_ = packet.ssrc;
        sequence_.reset();
    }

    switch (sequence_.update(packet.sequence)) {
        case SequenceTracker::Step::Old:
            ++stats_.duplicate;
            return;
        // A gap drops only an FU-A unit in progress; complete NAL units already in unit_ stay.
        case SequenceTracker::Step::Gap:
        case SequenceTracker::Step::Restart:
            if (inFragment_) dropFragment("FU-A unit with a sequence gap");
            break;
        case SequenceTracker::Step::First:
        case SequenceTracker::Step::Next:
            break;
    }

    // For example, a unit at timestamp 1000 whose marker packet was lost is delivered when the
    // first packet stamped 4000 arrives, before that packet's payload is added.
    if (haveTimestamp_ && packet.timestamp != timestamp_) {
        // The marker of the previous access unit was lost: it ends here.
        if (!flushUnit()) return;
    }
    haveTimestamp_ = true;
    timestamp_ = packet.timestamp;

    handlePayload(packet);
    // Clearing haveTimestamp_ keeps the next packet's new timestamp from triggering a second
    // flush.
    if (packet.marker) {
        flushUnit();
        haveTimestamp_ = false;
    }
}

void H264Unpacketizer::handlePayload(const RtpPacketView& packet) {
    const std::uint8_t* p = packet.payload;
    const std::size_t n = packet.payloadSize;
    // p[0] exists because the parser rejects empty payloads.
    const int type = p[0] & 0x1F;
    if (oversized_) return;  // this access unit is already dropped
    // Any packet other than FU-A ends a run of orphan fragments, so a later orphan is counted
    // again.
    if (type != kFuA) skipFragments_ = false;

    if (type >= 1 && type <= 23) {
        if (inFragment_) dropFragment("FU-A unit without its end");
        appendNal(p, n);
        return;
    }
    if (type == kStapA) {
        if (inFragment_) dropFragment("FU-A unit without its end");
        // Check every size first so that a malformed packet adds nothing.
        std::size_t pos = 1;
        std::size_t count = 0;
        // For example, n 13 with sizes 5 and 3 walks pos 1, 8 and 13 and counts 2. If the second
        // size were 4 instead, it would exceed the 3 bytes left; the loop stops at pos 8 and the
        // packet is rejected.
        while (pos < n) {
            if (n - pos < 2) break;
            const std::size_t len = readBe16(p + pos);
            if (len == 0 || len > n - pos - 2) break;
            pos += 2 + len;
            ++count;
        }
        if (pos != n || count == 0) {
            malformed("STAP-A with bad sizes");
            return;
        }
        for (pos = 1; pos < n;) {
            const std::size_t len = readBe16(p + pos);
            // appendNal fails only when the unit went oversized, and by then the unit is already
            // dropped.
            if (!appendNal(p + pos + 2, len)) return;
            pos += 2 + len;
        }
        return;
    }
    if (type == kFuA) {
        // The indicator, the FU header and at least one data byte are needed.
        if (n < 3) {
            malformed("FU-A packet too short");
            if (inFragment_) dropFragment("FU-A unit with a malformed fragment");
            return;
        }
        const std::uint8_t indicator = p[0];
        const std::uint8_t header = p[1];
        const bool start = (header & 0x80) != 0;
        const bool end = (header & 0x40) != 0;
        if (start && end) {
            malformed("FU-A with start and end set");
            if (inFragment_) dropFragment("FU-A unit with a malformed fragment");
            return;
        }
        if (start) {
            if (inFragment_) dropFragment("FU-A unit without its end");
            skipFragments_ = false;
            // Recorded before the start code is appended, so dropFragment removes the start code
            // too.
            fragmentStart_ = unit_.size();
            // The original NAL header takes the F and NRI bits from the indicator and the type
            // bits from the FU header.
            const std::uint8_t nalHeader = static_cast<std::uint8_t>((indicator & 0xE0) | (header & 0x1F));
            if (!appendNal(&nalHeader, 1)) return;
            inFragment_ = true;
        } else if (!inFragment_) {
            // The rest of a unit already dropped is not counted again.
            if (!skipFragments_) droppedUnit("FU-A fragment without its start");
            skipFragments_ = true;
            return;
        }
        // Fragment data follows the two FU bytes.
        if (!append(p + 2, n - 2)) return;
        if (end) inFragment_ = false;
        return;
    }
    // Types 0, 25 to 27 and 29 to 31 end here.
    malformed("unsupported NAL unit type");
    if (inFragment_) dropFragment("FU-A unit interrupted");
}

}  // namespace rtp
