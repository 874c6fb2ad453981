#include "base/raw_json.h"

#include <algorithm>
#include <functional>
#include <map>

namespace velkor {


namespace {

constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
    while (i < t.size() && isSpace(t[i])) ++i;
    return i;
}

// One past the closing quote of the string that opens at t[i]; npos when unterminated.
size_t stringEnd(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return npos;
}

// One past the end of the value that starts at t[i]; npos when there is none. Containers are
// walked without recursion, so any nesting the parser accepted is fine here too.
size_t valueEnd(std::string_view t, size_t i) {
    if (i >= t.size()) return npos;
    char c = t[i];
    if (c == '"') return stringEnd(t, i);
    if (c == '{' || c == '[') {
        size_t depth = 0;
        for (; i < t.size(); ++i) {
            char d = t[i];
            if (d == '"') {
                size_t e = stringEnd(t, i);
                if (e == npos) return npos;
                i = e - 1;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return npos;
    }
    size_t start = i;
    while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ':' && t[i] != '"' &&
           t[i] != '{' && t[i] != '[')
        ++i;
    return i == start ? npos : i;
}

// The text of a quoted key (with its quotes) as the parser decodes it.
std::optional<std::string> keyText(std::string_view quoted) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == npos) return std::string(inner);
    json v = json::parse(quoted, nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace

std::string_view rawTrim(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    size_t b = skipSpace(text, 0);
    size_t e = text.size();
    while (e > b && isSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::optional<std::string_view> rawMember(std::string_view object, std::string_view key) {
    object = rawTrim(object);
    if (object.empty() || object[0] != '{') return std::nullopt;
    std::optional<std::string_view> exact;
    std::optional<std::string_view> folded;
    std::string foldedKey;
    size_t i = skipSpace(object, 1);
    if (i < object.size() && object[i] == '}') return std::nullopt;
    for (;;) {
        if (i >= object.size() || object[i] != '"') return std::nullopt;
        size_t keyEnd = stringEnd(object, i);
        if (keyEnd == npos) return std::nullopt;
        auto name = keyText(object.substr(i, keyEnd - i));
        if (!name) return std::nullopt;
        i = skipSpace(object, keyEnd);
        if (i >= object.size() || object[i] != ':') return std::nullopt;
        i = skipSpace(object, i + 1);
        size_t end = valueEnd(object, i);
        if (end == npos) return std::nullopt;
        std::string_view value = object.substr(i, end - i);
        // The parsed tree keeps the last of repeated keys, and findKey takes the exact key, else
        // the first case-insensitive match in the tree's (sorted) key order.
        if (*name == key) {
            exact = value;
        } else if (name->size() == key.size() && strncasecmp(name->data(), key.data(), key.size()) == 0 &&
                   (!folded || *name <= foldedKey)) {
            folded = value;
            foldedKey = std::move(*name);
        }
        i = skipSpace(object, end);
        if (i < object.size() && object[i] == ',') {
            i = skipSpace(object, i + 1);
            continue;
        }
        if (i < object.size() && object[i] == '}') break;
        return std::nullopt;
    }
    return exact ? exact : folded;
}

std::optional<std::vector<std::string_view>> rawElements(std::string_view array) {
    array = rawTrim(array);
    if (array.empty() || array[0] != '[') return std::nullopt;
    std::vector<std::string_view> elements;
    size_t i = skipSpace(array, 1);
    if (i < array.size() && array[i] == ']') return elements;
    for (;;) {
        size_t end = valueEnd(array, i);
        if (end == npos) return std::nullopt;
        elements.push_back(array.substr(i, end - i));
        i = skipSpace(array, end);
        if (i < array.size() && array[i] == ',') {
            i = skipSpace(array, i + 1);
            continue;
        }
        if (i < array.size() && array[i] == ']') break;
        return std::nullopt;
    }
    return elements;
}

size_t rawDepth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            size_t e = stringEnd(text, i);
            if (e == npos) break;
            i = e - 1;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::string dumpWithRaw(ojson value, const std::vector<RawValue>& raws, int indent) {
    auto dump = [indent](const ojson& v) { return v.dump(indent, ' ', false, ojson::error_handler_t::replace); };

    // First the values to replace become null, so that the encoding below never spends time or
    // space on them (indenting a deeply nested value takes quadratic space).
    std::vector<std::pair<ojson::json_pointer, const std::string*>> targets;
    for (const RawValue& raw : raws) {
        if (raw.text.empty() || !json::accept(raw.text)) continue;
        try {
            ojson::json_pointer ptr(raw.pointer);
            if (!value.contains(ptr)) continue;
            value.at(ptr) = nullptr;
            targets.emplace_back(std::move(ptr), &raw.text);
        } catch (const ojson::exception&) {
            continue;
        }
    }
    if (targets.empty()) return dump(value);

    // Then each stands in as a unique text, swapped for the raw text after encoding. The marker
    // occurs nowhere in the encoding with nulls; putting quoted stand-ins (which hold no quote
    // themselves) in place of nulls cannot make it occur elsewhere, so each stand-in is found
    // exactly once.
    std::string plain = dump(value);
    std::string marker = "velkor-raw";
    for (int n = 1; plain.find(marker) != std::string::npos; ++n) marker = "velkor-raw" + std::to_string(n);
    std::vector<std::string> standIns;
    for (size_t k = 0; k < targets.size(); ++k) {
        std::string standIn = marker + ":" + std::to_string(k);
        value.at(targets[k].first) = standIn;
        standIns.push_back("\"" + standIn + "\"");
    }
    std::string encoded = dump(value);

    std::vector<std::pair<size_t, size_t>> at;  // position in `encoded`, index into targets
    for (size_t k = 0; k < targets.size(); ++k) {
        size_t pos = encoded.find(standIns[k]);
        if (pos == std::string::npos) continue;  // a later pointer replaced an earlier target
        at.emplace_back(pos, k);
    }
    std::sort(at.begin(), at.end());
    std::string out;
    out.reserve(encoded.size());
    size_t from = 0;
    for (auto [pos, k] : at) {
        out.append(encoded, from, pos - from);
        out += *targets[k].second;
        from = pos + standIns[k].size();
    }
    out.append(encoded, from, std::string::npos);
    return out;
}

}  // namespace velkor
