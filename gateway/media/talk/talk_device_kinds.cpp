#include "media/talk/talk_device_kinds.h"

#include <sys/stat.h>

#include "core/database/param_manager.h"
#include "media/talk/talk_device_stream.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/time.h"

namespace zvmg {
namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The relay server as RelayTalk takes it: "ip:port". -3 no parameters; -4 no usable server.
int relayServerAddr(std::string& addr) {
    auto params = ParamManager::getInstance().getParams();
    if (!params) return -3;
    if (params->getPeerServerIp().empty() || params->getPeerServerPort() <= 0) return -4;
    addr = params->getPeerServerIp() + ":" + std::to_string(params->getPeerServerPort());
    return 0;
}

// A loaded plug-in object gets init and the sink.
int startPlugin(TalkDevice& device, ITalkRender* render) {
    render->init();
    device.setTalkCallBack(&TalkDeviceStream::getInstance());
    return 0;
}

void pauseAfterLogin() {
    platform::sleepFor(TalkDevice::loginPause());
}

}  // namespace

std::string getExeDir() {
    return platform::programDirNoSlash();
}

std::string relayTalkPath() {
    const std::string dir = getExeDir();
    return dir.empty() ? dir : dir + "/RelayTalk/libRelayTalk.so";
}

std::string intercomTalkPath() {
    const std::string dir = getExeDir();
    return dir.empty() ? dir : dir + "/libIntercomTalk.so";
}

int loadTalkPlugin(const std::string& path, const char* exportName, platform::DynamicLibrary& lib,
                   ITalkRender** render) {
    *render = nullptr;
    if (path.empty()) {
        ZV_LOG_ERROR("no program directory: talk plug-in %s not loaded", exportName);
        return -1;
    }
    if (!isRegularFile(path)) {
        ZV_LOG_ERROR("Load Dll Library, Path = %s, Error code = not a regular file", path.c_str());
        return -1;
    }
    if (lib.open(path) != 0) {
        ZV_LOG_ERROR("Load Dll Library, Path = %s, Error code = %s", path.c_str(), lib.error().c_str());
        return -1;
    }
    auto factory = lib.function<TalkRenderFactory>(exportName);
    if (!factory) {
        ZV_LOG_ERROR("%s not exported by %s", exportName, path.c_str());
        return -2;
    }
    *render = factory();
    if (!*render) {
        ZV_LOG_ERROR("%s of %s returned no object", exportName, path.c_str());
        return -3;
    }
    return 0;
}

bool isTalkKind(const std::string& pluginName) {
    return pluginName == kZvorLinuxSdk || pluginName == kPeerTechSdk || pluginName == kWinSdk;
}

std::shared_ptr<TalkDevice> makeTalkDevice(const std::string& pluginName) {
    if (pluginName == kZvorLinuxSdk) return std::make_shared<ZvorTalkDevice>();
    if (pluginName == kPeerTechSdk) return std::make_shared<PeerTechTalkDevice>();
    if (pluginName == kWinSdk) return std::make_shared<ComputerTalkDevice>();
    return nullptr;
}

int PeerTechTalkDevice::init() {
    const std::string path = relayTalkPath();
    ZV_LOG_INFO("Load Dll Library, Path = %s", path.c_str());
    ITalkRender* render = nullptr;
    int r = loadTalkPlugin(path, TALK_CREATE_RELAY, relayLib_, &render);
    if (r == -2) ZV_LOG_INFO("PeerTechTalkDevice fCreateRelayTalk == NULL");
    if (r == -3) ZV_LOG_INFO("PeerTechTalkDevice m_pTalkRenderPeer == NULL");
    if (r != 0) return r;
    setPeer(render);
    return startPlugin(*this, render);
}

int ZvorTalkDevice::init() {
    const std::string path = intercomTalkPath();
    ZV_LOG_INFO("Load Dll Library, Path = %s", path.c_str());
    ITalkRender* render = nullptr;
    int r = loadTalkPlugin(path, TALK_CREATE_INTERCOM, intercomLib_, &render);
    if (r != 0) return r;
    setIntercom(render);
    return startPlugin(*this, render);
}

int ComputerTalkDevice::init() {
    int peerResult = initPeerTech();
    int zvorResult = initZvor();
    ZV_LOG_INFO("Computer talk device %s: RelayTalk %d, IntercomTalk %d", getTalkId().c_str(), peerResult,
                zvorResult);
    return 0;
}

int ComputerTalkDevice::initPeerTech() {
    const std::string path = relayTalkPath();
    ZV_LOG_INFO("Load Peer Tech Library Path = %s", path.c_str());
    ITalkRender* render = nullptr;
    int r = loadTalkPlugin(path, TALK_CREATE_RELAY, relayLib_, &render);
    if (r != 0) return r;
    setPeer(render);
    return startPlugin(*this, render);
}

int ComputerTalkDevice::initZvor() {
    const std::string path = intercomTalkPath();
    ZV_LOG_INFO("Load Zvor Library Path = %s", path.c_str());
    ITalkRender* render = nullptr;
    int r = loadTalkPlugin(path, TALK_CREATE_INTERCOM, intercomLib_, &render);
    if (r != 0) return r;
    setIntercom(render);
    return startPlugin(*this, render);
}

int PeerTechTalkDevice::login() {
    ITalkRender* p = peer();
    if (!p) return -1;
    if (!getTableRow() || devId().empty()) return -2;
    const std::string renderId = peerRenderId();
    std::string addr;
    if (int r = relayServerAddr(addr); r != 0) return r;
    if (p->login(renderId.c_str(), addr.c_str()) == -1) {
        ZV_LOG_INFO("Login Peer Tech Server Failed. RenderId = %s, ServerAddr = %s", renderId.c_str(),
                    addr.c_str());
        return -3;
    }
    ZV_LOG_INFO("Login Peer Tech Server Success. RenderId = %s, ServerAddr = %s", renderId.c_str(),
                addr.c_str());
    pauseAfterLogin();
    return 0;
}

int ZvorTalkDevice::login() {
    ITalkRender* i = intercom();
    if (!i) return -1;
    auto row = getTableRow();
    if (!row || row->getDevId().empty()) return -2;
    const std::string renderId = intercomRenderId();
    // The intercom plug-in reaches the device at the address of its row.
    if (i->login(renderId.c_str(), row->getDevIp().c_str()) == -1) {
        ZV_LOG_INFO("Login Zvor Server Failed. RenderId = %s", renderId.c_str());
        return -3;
    }
    ZV_LOG_INFO("Login Zvor Server Success. RenderId = %s", renderId.c_str());
    pauseAfterLogin();
    return 0;
}

int ComputerTalkDevice::login() {
    loginPeerTech();
    loginZvor();
    return 0;
}

int ComputerTalkDevice::loginPeerTech() {
    ITalkRender* p = peer();
    if (!p) return -1;
    if (!getTableRow() || devId().empty()) return -2;
    const std::string renderId = peerRenderId();
    std::string addr;
    if (int r = relayServerAddr(addr); r != 0) return r;
    if (p->login(renderId.c_str(), addr.c_str()) != 0) {
        ZV_LOG_INFO("Login Peer Tech Server Error. TalkId = %s, ServerAddr = %s", renderId.c_str(),
                    addr.c_str());
        return -3;
    }
    ZV_LOG_INFO("Login Peer Tech Server Success. TalkId = %s, ServerAddr = %s", renderId.c_str(),
                addr.c_str());
    return 0;
}

int ComputerTalkDevice::loginZvor() {
    ITalkRender* i = intercom();
    if (!i) return -1;
    auto row = getTableRow();
    if (!row || row->getDevId().empty()) return -2;
    const std::string renderId = intercomRenderId();
    if (i->login(renderId.c_str(), row->getDevIp().c_str()) != 0) {
        ZV_LOG_INFO("Login Zvor Server Error. TalkId = %s", renderId.c_str());
        return -3;
    }
    ZV_LOG_INFO("Login Zvor Server Success. TalkId = %s", renderId.c_str());
    return 0;
}

}  // namespace zvmg
