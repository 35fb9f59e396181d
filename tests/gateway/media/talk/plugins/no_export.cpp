// A plug-in file without the factory export.
#include "talk/talk_render.h"

TALK_PLUGIN_EXPORT int NotTheFactory() {
    return 0;
}
