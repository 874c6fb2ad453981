/*
 * Checks length first, then each character, so an id holding "/", "." or a space is rejected.
 */
#include "base/ids.h"

namespace velkor {

bool validID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!okChar) return false;
    }
    return true;
}

}  // namespace velkor
