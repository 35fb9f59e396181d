/*
 * Builds the three talk device kinds from a plugin name, then loads their plug-ins and logs them
 * in. Each kind's init loads one or both shared libraries from the program directory through
 * loadTalkPlugin, starts the created object and only then publishes it to the device. Each login
 * signs the plug-ins in under the device's render ids: the relay plug-in at the relay server from
 * the gateway parameters, the intercom plug-in at the row's device IP. "WIN_SDK" devices use both
 * plug-ins with strict checks whose outcome is ignored; the other two kinds use one plug-in each
 * and pause after login.
 */
#include "media/talk/talk_device_kinds.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include "core/database/param_manager.h"
#include "media/talk/talk_device_stream.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/time.h"

namespace zvmg {
namespace {

bool isRegularFile(const std::string& path) {
    // stat follows links, so a link to a library counts; a directory or a missing file is refused
    // before the library is opened.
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

void pauseAfterLogin() {
    platform::sleepFor(TalkDevice::loginPause());
}

// Loads a plug-in, gives its object init and the sink, then hands it to `keep`. The codes of
// loadTalkPlugin.
int loadAndStart(const std::string& path, const char* exportName, platform::DynamicLibrary& lib,
                 const std::function<void(ITalkRender*)>& keep) {
    ITalkRender* render = nullptr;
    if (int r = loadTalkPlugin(path, exportName, lib, &render); r != 0) return r;
    // init's own result is not checked.
    render->init();
    render->setCallBack(&TalkDeviceStream::getInstance());
    // Published only now: a worker that finds the device never calls a plug-in before its init.
    keep(render);
    return 0;
}

// `strict` ("WIN_SDK"): only 0 is success and there is no pause; otherwise anything but -1 is success
// (1: already logged in) and the worker pauses. 0; -1 no plug-in; -2 no row or dev_id; -3 no
// parameters or the login failed; -4 no usable relay server.
int loginRelay(ITalkRender* relay, const std::optional<DeviceTablePo>& row, const std::string& renderId,
               bool strict) {
    if (!relay) return -1;
    if (!row || row->getDevId().empty()) return -2;
    std::string addr;
    if (int r = relayServerAddr(addr); r != 0) return r;
    const int r = relay->login(renderId.c_str(), addr.c_str());
    // Example: a login result of 1 passes when not strict and fails with -3 when strict; -1 fails
    // either way. -3 is also returned above when parameters are missing.
    if (strict ? r != 0 : r == -1) {
        ZV_LOG_INFO("Login Peer Tech Server Error. TalkId = %s, ServerAddr = %s", renderId.c_str(),
                    addr.c_str());
        return -3;
    }
    ZV_LOG_INFO("Login Peer Tech Server Success. TalkId = %s, ServerAddr = %s", renderId.c_str(),
                addr.c_str());
    // Only the non-strict kinds pause, reading loginPause at each login, so their talk request
    // waits that long before placing the call.
    if (!strict) pauseAfterLogin();
    return 0;
}

// As loginRelay; the intercom plug-in reaches the device at the address of its row.
int loginIntercom(ITalkRender* intercom, const std::optional<DeviceTablePo>& row, const std::string& renderId,
                  bool strict) {
    if (!intercom) return -1;
    if (!row || row->getDevId().empty()) return -2;
    // No relay server is needed here; the row's device IP is handed to the plug-in unchecked.
    const int r = intercom->login(renderId.c_str(), row->getDevIp().c_str());
    if (strict ? r != 0 : r == -1) {
        ZV_LOG_INFO("Login Zvor Server Error. TalkId = %s", renderId.c_str());
        return -3;
    }
    ZV_LOG_INFO("Login Zvor Server Success. TalkId = %s", renderId.c_str());
    if (!strict) pauseAfterLogin();
    return 0;
}

}  // namespace

std::string getExeDir() {
    return platform::programDirNoSlash();
}

std::string relayTalkPath() {
    const std::string dir = getExeDir();
    // An empty program directory gives an empty path, which loadTalkPlugin refuses with -1.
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

// Accepts the same three names as isTalkKind, and any other name gives null. The device returned
// is not yet initialised.
std::shared_ptr<TalkDevice> makeTalkDevice(const std::string& pluginName) {
    if (pluginName == kZvorLinuxSdk) return std::make_shared<ZvorTalkDevice>();
    if (pluginName == kPeerTechSdk) return std::make_shared<PeerTechTalkDevice>();
    if (pluginName == kWinSdk) return std::make_shared<ComputerTalkDevice>();
    return nullptr;
}

int PeerTechTalkDevice::init() {
    const std::string path = relayTalkPath();
    ZV_LOG_INFO("Load Dll Library, Path = %s", path.c_str());
    // loadTalkPlugin already logs the -1 cases; these lines add the missing-export and null-object
    // cases.
    int r = loadAndStart(path, TALK_CREATE_RELAY, relayLib_, [this](ITalkRender* p) { setPeer(p); });
    if (r == -2) ZV_LOG_INFO("PeerTechTalkDevice fCreateRelayTalk == NULL");
    if (r == -3) ZV_LOG_INFO("PeerTechTalkDevice m_pTalkRenderPeer == NULL");
    return r;
}

int ZvorTalkDevice::init() {
    const std::string path = intercomTalkPath();
    ZV_LOG_INFO("Load Dll Library, Path = %s", path.c_str());
    return loadAndStart(path, TALK_CREATE_INTERCOM, intercomLib_, [this](ITalkRender* i) { setIntercom(i); });
}

int ComputerTalkDevice::init() {
    // Both plug-ins are tried independently and init returns 0 even when both fail. Such a device
    // may end up with one plug-in, both or none, and TalkDevice methods return -1 where neither is
    // present.
    int peerResult = initPeerTech();
    int zvorResult = initZvor();
    ZV_LOG_INFO("Computer talk device %s: RelayTalk %d, IntercomTalk %d", getTalkId().c_str(), peerResult,
                zvorResult);
    return 0;
}

int ComputerTalkDevice::initPeerTech() {
    const std::string path = relayTalkPath();
    ZV_LOG_INFO("Load Peer Tech Library Path = %s", path.c_str());
    return loadAndStart(path, TALK_CREATE_RELAY, relayLib_, [this](ITalkRender* p) { setPeer(p); });
}

int ComputerTalkDevice::initZvor() {
    const std::string path = intercomTalkPath();
    ZV_LOG_INFO("Load Zvor Library Path = %s", path.c_str());
    return loadAndStart(path, TALK_CREATE_INTERCOM, intercomLib_, [this](ITalkRender* i) { setIntercom(i); });
}

int PeerTechTalkDevice::login() {
    return loginRelay(peer(), getTableRow(), peerRenderId(), false);
}

int ZvorTalkDevice::login() {
    return loginIntercom(intercom(), getTableRow(), intercomRenderId(), false);
}

int ComputerTalkDevice::login() {
    // Results are ignored and 0 is returned, so reqTalk never sees a failed login for this kind;
    // the strict checks only change what is logged and skip the pause.
    loginPeerTech();
    loginZvor();
    return 0;
}

int ComputerTalkDevice::loginPeerTech() {
    return loginRelay(peer(), getTableRow(), peerRenderId(), true);
}

int ComputerTalkDevice::loginZvor() {
    return loginIntercom(intercom(), getTableRow(), intercomRenderId(), true);
}

}  // namespace zvmg
