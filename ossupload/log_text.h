#pragma once
// Names and texts from disk, cfg.ini or the store are logged through this, so no value can forge a
// log line: control characters and DEL become \xNN.

#include <string>
#include <string_view>

namespace oss {

std::string printable(std::string_view text);

}  // namespace oss
