// Small text helpers shared by the layers: trimming what a person or a tool printed, and
// counting characters the way a person counts them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velkor {

// ASCII white space (space, tab, line ends, vertical tab, form feed) removed at both ends.
std::string_view trimSpace(std::string_view text);

// The fields of a line separated by runs of white space (none for a blank line).
std::vector<std::string_view> textFields(std::string_view line);

// Calls f(line) for each line of `text` (split at line feeds; a last line without one counts)
// until f returns false.
template <class F>
void forEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!f(line)) return;
    }
}

// Characters (Unicode code points of UTF-8 text): the unit names are limited in.
size_t characterCount(std::string_view text);

}  // namespace velkor
