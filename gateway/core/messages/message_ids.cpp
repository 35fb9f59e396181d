/*
 * Rejects ids longer than kMaxIdBytes or holding any byte below 0x20, or DEL.
 */
#include "core/messages/message_ids.h"

namespace zvmg {

bool isAcceptableId(std::string_view id) {
    if (id.size() > kMaxIdBytes) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace zvmg
