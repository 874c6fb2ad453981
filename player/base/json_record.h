// Helpers for JSON records: each record T has `Status fromJSON(const json&, T&)` and
// `ojson toJSON(const T&)` beside it, written with ObjectReader and ObjectWriter below.
//
// Reading: keys match exactly first, then without regard to letter case; unknown keys are
// ignored; a missing key or a null leaves the zero value; a value of the wrong JSON type is an
// error. Writing: fields in declared order, optional "omit when empty" fields, maps in
// ascending byte order of the key, 64-bit integers exactly, integral doubles without ".0".
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velkor {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Parses one JSON document; a syntax error becomes an Error ("invalid JSON: ...", made valid
// UTF-8: the parser's message quotes the bytes it stopped at).
Result<json> parseJSON(std::string_view text);

// Encoders never throw: text that is not valid UTF-8 is written with U+FFFD in its place.
// Serialises with two-space indentation and no final line end (the stored file form).
std::string encodeIndented(const ojson& value);
// Compact form (request bodies, settings keys).
std::string encodeCompact(const ojson& value);

// The member named `key`: an exact match first, then one that differs only in letter case.
// nullptr when absent or when `obj` is not an object.
const json* findKey(const json& obj, std::string_view key);

// Name of a JSON value's type as used in decode errors ("string", "number", "object", ...).
const char* jsonTypeName(const json& v);

Error typeError(const json& v, std::string_view field, std::string_view want);

// ---- decoding single values ----------------------------------------------------------------

Status decodeValue(const json& v, std::string& out, std::string_view field);
Status decodeValue(const json& v, bool& out, std::string_view field);
Status decodeValue(const json& v, double& out, std::string_view field);
Status decodeValue(const json& v, json& out, std::string_view field);

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status decodeValue(const json& v, T& out, std::string_view field) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(typeError(v, field, "integer in range"));
        out = static_cast<T>(u);
        return ok();
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) || i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                return fail(typeError(v, field, "integer in range"));
        } else {
            if (i < 0) return fail(typeError(v, field, "non-negative integer"));
        }
        out = static_cast<T>(i);
        return ok();
    }
    return fail(typeError(v, field, "integer"));
}

template <class T>
    requires requires(const json& j, T& t) {
        { fromJSON(j, t) } -> std::same_as<Status>;
    }
Status decodeValue(const json& v, T& out, std::string_view field) {
    if (v.is_null()) return ok();
    if (!v.is_object()) return fail(typeError(v, field, "object"));
    return fromJSON(v, out);
}

template <class T>
Status decodeValue(const json& v, std::optional<T>& out, std::string_view field);
template <class T>
Status decodeValue(const json& v, std::vector<T>& out, std::string_view field);
template <class T>
Status decodeValue(const json& v, std::map<std::string, T>& out, std::string_view field);

template <class T>
Status decodeValue(const json& v, std::optional<T>& out, std::string_view field) {
    if (v.is_null()) {
        out.reset();
        return ok();
    }
    T value{};
    if (auto st = decodeValue(v, value, field); !st) return st;
    out = std::move(value);
    return ok();
}

template <class T>
Status decodeValue(const json& v, std::vector<T>& out, std::string_view field) {
    out.clear();
    if (v.is_null()) return ok();
    if (!v.is_array()) return fail(typeError(v, field, "array"));
    out.reserve(v.size());
    for (const auto& item : v) {
        T value{};
        if (auto st = decodeValue(item, value, field); !st) return st;
        out.push_back(std::move(value));
    }
    return ok();
}

template <class T>
Status decodeValue(const json& v, std::map<std::string, T>& out, std::string_view field) {
    out.clear();
    if (v.is_null()) return ok();
    if (!v.is_object()) return fail(typeError(v, field, "object"));
    for (const auto& [key, item] : v.items()) {
        T value{};
        if (auto st = decodeValue(item, value, field); !st) return st;
        out[key] = std::move(value);
    }
    return ok();
}

// Reads the fields of one JSON object; the first failure sticks and later fields are skipped.
//   ObjectReader r(j);
//   r.field("backend", c.backend);
//   return r.status();
class ObjectReader {
public:
    // A null `obj` reads as an empty object; anything else that is not an object is an error.
    explicit ObjectReader(const json& obj);

    template <class T>
    ObjectReader& field(std::string_view key, T& out) {
        if (!status_) return *this;
        const json* v = findKey(obj_, key);
        if (!v || v->is_null()) return *this;
        status_ = decodeValue(*v, out, key);
        return *this;
    }

    // Whether the key is present (exactly or in another letter case) with a non-null value.
    bool has(std::string_view key) const;
    const json* get(std::string_view key) const { return findKey(obj_, key); }

    Status status() const { return status_; }

private:
    const json& obj_;
    Status status_;
};

// ---- encoding ------------------------------------------------------------------------------

inline ojson encodeValue(const std::string& v) { return v; }
inline ojson encodeValue(const char* v) { return std::string(v); }
inline ojson encodeValue(bool v) { return v; }
ojson encodeValue(double v);
// Re-read through text; the replacing encoder keeps this from ever throwing.
inline ojson encodeValue(const json& v) { return ojson::parse(v.dump(-1, ' ', false, json::error_handler_t::replace)); }
inline ojson encodeValue(const ojson& v) { return v; }

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
ojson encodeValue(T v) {
    if constexpr (std::is_signed_v<T>) return static_cast<int64_t>(v);
    else return static_cast<uint64_t>(v);
}

template <class T>
    requires requires(const T& t) {
        { toJSON(t) } -> std::same_as<ojson>;
    }
ojson encodeValue(const T& v) {
    return toJSON(v);
}

template <class T>
ojson encodeValue(const std::optional<T>& v);
template <class T>
ojson encodeValue(const std::vector<T>& v);
template <class T>
ojson encodeValue(const std::map<std::string, T>& v);

template <class T>
ojson encodeValue(const std::optional<T>& v) {
    return v ? encodeValue(*v) : ojson(nullptr);
}

template <class T>
ojson encodeValue(const std::vector<T>& v) {
    ojson a = ojson::array();
    for (const auto& item : v) a.push_back(encodeValue(item));
    return a;
}

template <class T>
ojson encodeValue(const std::map<std::string, T>& v) {
    // std::map<std::string> iterates in ascending byte order (char_traits compares as unsigned).
    ojson o = ojson::object();
    for (const auto& [key, item] : v) o[key] = encodeValue(item);
    return o;
}

// Zero values, for fields left out when empty.
inline bool isEmptyValue(const std::string& v) { return v.empty(); }
inline bool isEmptyValue(bool v) { return !v; }
inline bool isEmptyValue(double v) { return v == 0; }
inline bool isEmptyValue(const json& v) { return v.is_null(); }
inline bool isEmptyValue(const ojson& v) { return v.is_null(); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool isEmptyValue(T v) {
    return v == 0;
}
template <class T>
bool isEmptyValue(const std::optional<T>& v) {
    return !v.has_value();
}
template <class T>
bool isEmptyValue(const std::vector<T>& v) {
    return v.empty();
}
template <class T>
bool isEmptyValue(const std::map<std::string, T>& v) {
    return v.empty();
}

// Writes the fields of one object in the order they are added.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& field(const std::string& key, const T& v) {
        obj_[key] = encodeValue(v);
        return *this;
    }
    // Left out when the value is its zero value.
    template <class T>
    ObjectWriter& omitEmpty(const std::string& key, const T& v) {
        if (!isEmptyValue(v)) obj_[key] = encodeValue(v);
        return *this;
    }
    ojson done() { return std::move(obj_); }

private:
    ojson obj_ = ojson::object();
};

// ---- field tables ----------------------------------------------------------------------------

// A record's fields listed once, read by both directions, so a field can never be written and
// not read back:
//   inline constexpr auto kThingFields = std::tuple{
//       recordField("id", &Thing::id), recordField("note", &Thing::note, omitWhenEmpty)};
//   ojson toJSON(const Thing& t) { return writeRecord(t, kThingFields); }
//   Status fromJSON(const json& j, Thing& t) { return readRecord(j, t, kThingFields); }
inline constexpr bool omitWhenEmpty = true;

template <class R, class T>
struct recordFieldOf {
    const char* key;
    T R::*member;
    bool omitEmpty;
};

template <class R, class T>
constexpr recordFieldOf<R, T> recordField(const char* key, T R::*member, bool omitEmpty = false) {
    return {key, member, omitEmpty};
}

template <class R, class Table>
Status readRecord(const json& j, R& record, const Table& table) {
    ObjectReader r(j);
    std::apply([&](const auto&... f) { (r.field(f.key, record.*(f.member)), ...); }, table);
    return r.status();
}

template <class R, class Table>
ojson writeRecord(const R& record, const Table& table) {
    ObjectWriter w;
    auto put = [&](const auto& f) {
        const auto& v = record.*(f.member);
        // Only values with a zero value can be left out; for records the flag means nothing.
        if constexpr (requires { isEmptyValue(v); }) {
            if (f.omitEmpty) {
                w.omitEmpty(f.key, v);
                return;
            }
        }
        w.field(f.key, v);
    };
    std::apply([&](const auto&... f) { (put(f), ...); }, table);
    return w.done();
}

}  // namespace velkor
