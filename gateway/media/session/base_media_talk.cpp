/*
 * Sets up an RTP helper for a talk session and registers the class's callbacks with this object as
 * their user data. It keeps the outgoing cloud and UDP senders in a MediaSenders object that
 * sessions can share. senderMutex_ guards which MediaSenders the session uses, and each
 * MediaSenders guards its own two senders with its own mutex. The default peer port is held once
 * for the whole process.
 */
#include "media/session/base_media_talk.h"

#include <cctype>

namespace zvmg {
namespace {

// A single atomic for every instance: setDefaultPeerPort changes it for all of them.
std::atomic<int> g_defaultPeerPort{LocalPeerEngine::DEFAULT_PEER_PORT};

}  // namespace

// Takes an optional sign, then digits, and ignores whatever follows. It returns 0 only when at
// least one digit was read and all of them are zero. So "0", "-00" and "0x" give 0, while "",
// "abc" and "5" give 1.
int readLinkMode(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits = i;
    bool nonZero = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        nonZero = nonZero || text[i] != '0';
        ++i;
    }
    if (i == digits) return 1;
    return nonZero ? 1 : 0;
}

BaseMediaTalk::BaseMediaTalk() : rtp_(std::make_unique<RtpHelper>()) {
    // Its result is not checked. Each registration below returns without doing anything when the
    // handle it needs is missing.
    rtp_->init();
    rtp_->setRtpPacketCallBack(&BaseMediaTalk::onRtpPacket, this);
    rtp_->setRtpUnpacketCallBack(&BaseMediaTalk::onRtpUnpacked, MEDIA_VIDEO, this);
    rtp_->setRtpUnpacketCallBack(&BaseMediaTalk::onRtpUnpacked, MEDIA_AUDIO, this);
}

BaseMediaTalk::~BaseMediaTalk() {
    // Engines first, so that no engine callback reaches a released helper.
    stopAllEngines();
    clearRequests();
    rtp_.reset();
}

void BaseMediaTalk::onRtpPayload(const char*, int, int) {}

void MediaSenders::setCloud(std::shared_ptr<ISend> sender) {
    platform::MutexLock lock(mutex_);
    cloud_ = std::move(sender);
}

void MediaSenders::setUdp(std::shared_ptr<ISend> sender) {
    platform::MutexLock lock(mutex_);
    udp_ = std::move(sender);
}

std::shared_ptr<ISend> MediaSenders::cloud() {
    platform::MutexLock lock(mutex_);
    return cloud_;
}

std::shared_ptr<ISend> MediaSenders::udp() {
    platform::MutexLock lock(mutex_);
    return udp_;
}

std::shared_ptr<MediaSenders> BaseMediaTalk::senders() {
    // Returns a copy, so the caller keeps that object even if shareSenders replaces it afterwards.
    platform::MutexLock lock(senderMutex_);
    return senders_;
}

void BaseMediaTalk::setCloudSender(std::shared_ptr<ISend> sender) {
    // Set on the object currently in use, so every session sharing it sees the new sender.
    senders()->setCloud(std::move(sender));
}

void BaseMediaTalk::setUdpSender(std::shared_ptr<ISend> sender) {
    senders()->setUdp(std::move(sender));
}

void BaseMediaTalk::shareSenders(std::shared_ptr<MediaSenders> senders) {
    // A null pointer is ignored and the current object stays.
    if (!senders) return;
    platform::MutexLock lock(senderMutex_);
    senders_ = std::move(senders);
}

std::shared_ptr<ISend> BaseMediaTalk::cloudSender() {
    return senders()->cloud();
}

std::shared_ptr<ISend> BaseMediaTalk::udpSender() {
    return senders()->udp();
}

void BaseMediaTalk::setDefaultPeerPort(int port) {
    g_defaultPeerPort = port;
}

int BaseMediaTalk::defaultPeerPort() {
    return g_defaultPeerPort.load();
}

}  // namespace zvmg
