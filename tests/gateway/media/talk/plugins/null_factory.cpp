// A plug-in whose factories give no object.
#include "talk/talk_render.h"

TALK_PLUGIN_EXPORT ITalkRender* CreateIntercomTalk() {
    return nullptr;
}

TALK_PLUGIN_EXPORT ITalkRender* CreateRelayTalk() {
    return nullptr;
}
