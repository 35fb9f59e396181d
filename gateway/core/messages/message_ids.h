#pragma once
// The ids peers send (device, camera, session and node ids) key the device tables and the managers'
// maps, and are logged and stored as text: one rule, checked where each message enters.

#include <cstddef>
#include <string_view>

namespace zvmg {

// The longest id the tables hold.
inline constexpr std::size_t kMaxIdBytes = 64;

// True for at most kMaxIdBytes bytes without a control character (a NUL would cut the id where it is
// read back as C text, so "cam\0x" would become "cam"). An empty id passes: callers tell a missing one.
bool isAcceptableId(std::string_view id);

}  // namespace zvmg
