// RTP sent through the local peer engine is decoded by a real viewer: ffmpeg reading an SDP that
// names the client's port on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "media/peer/local_peer_engine.h"
#include "platform/process.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// NAL units of an Annex-B stream (start codes removed).
std::vector<std::string> splitNals(const std::string& s) {
    // Scans for 00 00 01; each start code closes the NAL before it, and zeros just before the code
    // are trimmed so a 4-byte code leaves no stray byte. Bytes before the first code are dropped.
    // Example: 00 00 00 01 67 AA 00 00 01 68 finds a code at 1 (start 4), then at 6, giving "67
    // AA", and the tail gives "68".
    std::vector<std::string> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        bool sc3 = s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1;
        if (sc3) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;  // a 4-byte start code's leading zero
                nals.push_back(s.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last NAL runs to the end of the stream; an empty tail after a final start code is
    // skipped.
    if (start != std::string::npos && start < s.size()) nals.push_back(s.substr(start));
    return nals;
}

// RTP packets of one access unit, RFC 6184 packetization-mode 1: single NAL units up to 1200 bytes,
// FU-A above; marker on the last packet.
std::vector<std::string> packetize(const std::vector<std::string>& au, uint16_t& seq, uint32_t ts) {
    // 1188 is 1200 minus the 12-byte RTP header, so a single-NAL packet never exceeds 1200 bytes;
    // FU-A fragments carry 1186 bytes plus 2 FU bytes, also 1200. Example: a 2000-byte NAL sends
    // its bytes 1..1999 as fragments of 1186 and 813 bytes.
    std::vector<std::string> out;
    auto header = [&](bool marker) {
        std::string h(12, '\0');
        h[0] = static_cast<char>(0x80);
        // The marker bit goes with payload type 96, the type the viewer's SDP maps to H264/90000.
        h[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
        h[2] = static_cast<char>(seq >> 8);
        h[3] = static_cast<char>(seq & 0xff);
        // The timestamp is written big-endian into bytes 4 to 7.
        for (int b = 0; b < 4; ++b) h[4 + b] = static_cast<char>((ts >> (24 - 8 * b)) & 0xff);
        h[8] = 0x12, h[9] = 0x34, h[10] = 0x56, h[11] = 0x78;
        // seq is taken by reference, so numbering keeps going across access units and calls.
        ++seq;
        return h;
    };
    for (size_t n = 0; n < au.size(); ++n) {
        const std::string& nal = au[n];
        bool lastNal = n + 1 == au.size();
        if (nal.size() <= 1188) {
            out.push_back(header(lastNal) + nal);
            continue;
        }
        // The NAL header byte is not copied into fragments (off starts at 1); its NRI and type
        // move into the FU indicator and FU header.
        char nri = static_cast<char>(nal[0] & 0x60), type = static_cast<char>(nal[0] & 0x1f);
        for (size_t off = 1; off < nal.size(); off += 1186) {
            size_t len = std::min<size_t>(1186, nal.size() - off);
            bool first = off == 1, last = off + len == nal.size();
            std::string p = header(lastNal && last);
            // FU indicator: the original NRI with type 28; the FU header below sets the start bit
            // on the first fragment, the end bit on the last, and keeps the original type.
            p += static_cast<char>(nri | 28);
            p += static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
            p += nal.substr(off, len);
            out.push_back(p);
        }
    }
    return out;
}

// Looks for a local port in the IPv4 table /proc/net/udp, whose second column is hex IP:PORT; the
// port is printed as four uppercase hex digits to match it.
bool udpPortBound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local;
        ls >> sl >> local;
        if (local.size() > 5 && local.substr(local.size() - 5) == hex) return true;
    }
    return false;
}

}  // namespace

TEST(LocalPeerEngineViewer, FfmpegDecodesTheVideoSentThroughTheEngine) {
    testutil::TempDir dir;
    // A short clip: one slice per frame, SPS and PPS before every key frame.
    std::string h264 = dir.file("clip.h264");
    // -g 5 with repeat-headers=1 puts SPS and PPS before a key frame every 5 frames, and -bf 0
    // disables B-frames so frames can be sent in file order; any 10 consecutive frames then
    // include a key frame with its headers.
    ASSERT_EQ(platform::runAndWait({"ffmpeg",
                                    "-hide_banner",
                                    "-nostdin",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=160x120:rate=25",
                                    "-frames:v",
                                    "25",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-threads",
                                    "1",
                                    "-g",
                                    "5",
                                    "-bf",
                                    "0",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-x264-params",
                                    "repeat-headers=1",
                                    "-f",
                                    "h264",
                                    h264}),
              0);
    auto nals = splitNals(testutil::readFile(h264));
    // Each NAL joins the current frame and a slice (type 1 or 5) closes it, so SPS and PPS travel
    // with the key frame after them; this needs the one-slice-per-frame clip. The empty group left
    // after the last slice is popped.
    std::vector<std::vector<std::string>> frames(1);
    for (auto& nal : nals) {
        frames.back().push_back(nal);
        int type = nal[0] & 0x1f;
        if (type == 1 || type == 5) frames.emplace_back();
    }
    frames.pop_back();
    ASSERT_EQ(frames.size(), 25u);

    // The viewer: ffmpeg on an even port pair below the kernel's ephemeral range; another port when
    // someone took it first.
    std::string md5 = dir.file("frames.md5");
    std::string sdp = dir.file("viewer.sdp");
    platform::Child viewer;
    int port = 0;
    unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(dir.path()));
    for (int tries = 0; tries < 5 && port == 0; ++tries) {
        // Picks an even port from 20000 to 31998, seeded by the temp dir path so parallel runs
        // differ, stepping by 7919 on each retry. Example: a sum of 1234 modulo 6000 gives 22468.
        int p = 20000 + static_cast<int>((seed + static_cast<unsigned>(tries) * 7919u) % 6000u) * 2;
        // Both ports of the pair must be free before ffmpeg is tried on them.
        if (udpPortBound(p) || udpPortBound(p + 1)) continue;
        testutil::writeFile(sdp,
                            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=zvmg\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                std::to_string(p) +
                                " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
        platform::SpawnOptions quiet;
        quiet.quiet = true;
        viewer = platform::spawn({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist",
                                  "file,udp,rtp", "-i", sdp, "-frames:v", "10", "-f", "framemd5", md5},
                                 quiet);
        ASSERT_GT(viewer.pid, 0);
        int status;
        // Waits until ffmpeg binds the port or exits early; waitpid also reaps a child that died.
        bool up = testutil::waitFor(
            [&] { return udpPortBound(p) || waitpid(viewer.pid, &status, WNOHANG) == viewer.pid; }, 10s);
        // The port is checked again because waitFor may have ended on the child's exit rather than
        // on the bind.
        if (up && udpPortBound(p)) {
            port = p;
        } else {
            platform::terminateProcess(viewer.pid);
        }
    }
    ASSERT_NE(port, 0) << "ffmpeg did not start listening";

    zvmg::LocalPeerEngine engine;
    engine.setSessionId("viewer");
    engine.setRemoteIp("127.0.0.1");
    // The client SDP names the viewer's port, so the engine sends its video to ffmpeg there.
    std::string clientSdp = "m=video 127.0.0.1 " + std::to_string(port);
    ASSERT_EQ(engine.setRemoteSdp(clientSdp.c_str(), static_cast<int>(clientSdp.size())), 0);
    ASSERT_EQ(engine.reqVideoTalk(1), 0);

    uint16_t seq = 1000;
    int status = -1;
    bool exited = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Sends the 25-frame clip over and over with the timestamp stepping 3600 per frame (90000 Hz /
    // 25 fps) until ffmpeg exits after 10 decoded frames or 20 s pass.
    for (uint32_t n = 0; !exited && std::chrono::steady_clock::now() < deadline; ++n) {
        for (auto& p : packetize(frames[n % frames.size()], seq, n * 3600))
            ASSERT_EQ(engine.sendPacket(p.data(), static_cast<int>(p.size()), 4), 0);
        // The pause paces frames so the viewer's UDP socket is not flooded.
        std::this_thread::sleep_for(10ms);
        exited = waitpid(viewer.pid, &status, WNOHANG) == viewer.pid;
    }
    // A viewer still running at the deadline is killed before the failure is reported.
    if (!exited) platform::terminateProcess(viewer.pid);
    engine.stopVideoTalk();
    ASSERT_TRUE(exited) << "the viewer decoded nothing in time";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // framemd5: one line per decoded frame, each a 160x120 YUV 4:2:0 picture (28800 bytes).
    std::istringstream lines(testutil::readFile(md5));
    std::string line;
    int decoded = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++decoded;
        EXPECT_NE(line.find(" 28800,"), std::string::npos) << line;
    }
    EXPECT_EQ(decoded, 10);
}
