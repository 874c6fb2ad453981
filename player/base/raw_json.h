// Raw JSON text: helpers to keep a member's original bytes where a record must pass them on
// byte for byte. They work on text that a JSON parser has already accepted; on anything else
// they find nothing rather than misread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace velkor {

// One value to write as given JSON text (see dumpWithRaw): `pointer` is a JSON pointer into the
// encoded value.
struct RawValue {
    std::string pointer;
    std::string text;
};

// The deepest nesting of objects and arrays accepted in a manifest or layout document; deeper
// ones are refused ("invalid JSON: exceeded max depth"). Copying, comparing and writing a parsed
// JSON tree recurse once per level, so this bound keeps them far from the end of the stack (also
// in sanitizer builds and on task threads); real manifests nest about a dozen levels.
constexpr size_t maxJSONDepth = 1000;

// Strips a leading byte order mark and surrounding white space, as the parser does.
std::string_view rawTrim(std::string_view text);

// The text of the member `key` of the object `object`, chosen exactly like findKey chooses it in
// the parsed tree (an exact key first, else the key that differs only in letter case and sorts
// first; of repeated keys the last). nullopt when absent or when `object` is not an object.
std::optional<std::string_view> rawMember(std::string_view object, std::string_view key);

// The texts of the elements of the array `array`; nullopt when it is not an array.
std::optional<std::vector<std::string_view>> rawElements(std::string_view array);

// The deepest nesting of objects and arrays in a JSON text (strings skipped).
size_t rawDepth(std::string_view text);

// Serialises `value` like ojson::dump(indent) (indent -1: compact) with the value at each
// pointer replaced by its raw text, verbatim. A raw text that is empty or not valid JSON, or a
// pointer that does not exist, leaves the encoded value there as it is. Entries are not meant to
// overlap (one pointer twice, or a value inside another); if they do, one of them is kept.
std::string dumpWithRaw(ojson value, const std::vector<RawValue>& raws, int indent);

}  // namespace velkor
