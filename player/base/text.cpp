/*
 * Trims, splits and counts text byte by byte, independent of the locale; the returned views point
 * into the caller's text, which must outlive them.
 */
#include "base/text.h"

namespace velkor {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> textFields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        // Trailing blanks bring the scan to the end with start equal to i; without this test "a "
        // would yield an extra empty field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

size_t characterCount(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) n++;
    return n;
}

}  // namespace velkor
