#pragma once
// The three kinds of talk device, by the plugin_name of their row:
//   "PEER_TECH_SDK"  PeerTechTalkDevice  RelayTalk    (<program dir>/RelayTalk/libRelayTalk.so)
//   "ZVOR_LINUX_SDK" ZvorTalkDevice      IntercomTalk (<program dir>/libIntercomTalk.so)
//   "WIN_SDK"        ComputerTalkDevice  both
// A plug-in is loaded by absolute path; the process's current directory and PATH stay as they are.

#include <memory>
#include <string>

#include "media/talk/talk_device.h"
#include "platform/dynlib.h"

namespace zvmg {

// The program directory without its trailing "/"; "" when it cannot be found.
std::string getExeDir();
std::string relayTalkPath();
std::string intercomTalkPath();

// Loads one plug-in and calls its factory. 0 with *render set; -1 not loaded (no program directory,
// no regular file, dlopen failed); -2 no factory export; -3 the factory returned null. A library that
// was loaded stays in `lib` also on -2 and -3.
int loadTalkPlugin(const std::string& path, const char* exportName, platform::DynamicLibrary& lib,
                   ITalkRender** render);

// The kind of a plugin_name, or null for a name that names no kind.
std::shared_ptr<TalkDevice> makeTalkDevice(const std::string& pluginName);
bool isTalkKind(const std::string& pluginName);

class PeerTechTalkDevice : public TalkDevice {
  public:
    int init() override;
    int login() override;

  private:
    platform::DynamicLibrary relayLib_;
};

class ZvorTalkDevice : public TalkDevice {
  public:
    int init() override;
    int login() override;

  private:
    platform::DynamicLibrary intercomLib_;
};

class ComputerTalkDevice : public TalkDevice {
  public:
    // Both plug-ins in turn; their results are logged, the result is 0.
    int init() override;
    int login() override;
    int initPeerTech();
    int initZvor();
    int loginPeerTech();
    int loginZvor();

  private:
    platform::DynamicLibrary relayLib_;
    platform::DynamicLibrary intercomLib_;
};

}  // namespace zvmg
