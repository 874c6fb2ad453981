#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velkor {

Error osError(const std::string& phrase, int code) {
    std::string text = phrase;
    if (!text.empty()) text += ": ";
    text += std::strerror(code);
    // strerror is capitalised ("No such file or directory"); our phrases are lower case.
    if (!text.empty()) {
        size_t at = phrase.empty() ? 0 : phrase.size() + 2;
        if (at < text.size() && text[at] >= 'A' && text[at] <= 'Z') text[at] = char(text[at] - 'A' + 'a');
    }
    return Error{text, code};
}

Error wrap(const std::string& phrase, const Error& err) { return Error{phrase + ": " + err.message, err.code}; }

bool isNotFound(const Error& err) { return err.code == ENOENT; }

}  // namespace velkor
