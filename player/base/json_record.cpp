/*
 * Converts between text and JSON values and decodes single fields. A reader finds a member with
 * findKey, hands it to the decodeValue overload for the target's type and keeps the first error,
 * worded by typeError. Parser exceptions end in parseJSON, so callers see failures only as Result
 * or Status.
 */
#include "base/json_record.h"

#include <strings.h>

#include "base/utf8.h"

namespace velkor {

Result<json> parseJSON(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(validUTF8(std::string("invalid JSON: ") + e.what()));
    }
}

std::string encodeIndented(const ojson& value) {
    return value.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::string encodeCompact(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

const json* findKey(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    // With both "ID" and "id" present, "id" gets its own value; the scan below runs only without
    // an exact match.
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i) {
        const std::string& k = i.key();
        // The size test comes first because a string_view need not end in NUL; it keeps
        // strncasecmp inside both buffers.
        if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
    }
    return nullptr;
}

const char* jsonTypeName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "bool";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        case json::value_t::number_float: return "number";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "number";
        default: return "value";
    }
}

Error typeError(const json& v, std::string_view field, std::string_view want) {
    std::string text = "json: cannot decode ";
    text += jsonTypeName(v);
    text += " into field ";
    text += field;
    text += " of type ";
    text += want;
    return Error{text};
}

// The target is written only after the type check, so a failure leaves it unchanged. Null fails
// here: ObjectReader::field skips nulls beforehand, but a null inside an array of strings is an
// error.
Status decodeValue(const json& v, std::string& out, std::string_view field) {
    if (!v.is_string()) return fail(typeError(v, field, "string"));
    out = v.get<std::string>();
    return ok();
}

Status decodeValue(const json& v, bool& out, std::string_view field) {
    if (!v.is_boolean()) return fail(typeError(v, field, "bool"));
    out = v.get<bool>();
    return ok();
}

Status decodeValue(const json& v, double& out, std::string_view field) {
    if (!v.is_number()) return fail(typeError(v, field, "number"));
    out = v.get<double>();
    return ok();
}

Status decodeValue(const json& v, json& out, std::string_view) {
    out = v;
    return ok();
}

// Only a reference is kept, so the JSON value must outlive the reader.
ObjectReader::ObjectReader(const json& obj) : obj_(obj) {
    if (!obj.is_null() && !obj.is_object()) status_ = fail(typeError(obj, "(record)", "object"));
}

bool ObjectReader::has(std::string_view key) const {
    const json* v = findKey(obj_, key);
    return v && !v->is_null();
}

// 60.0 becomes the integer 60 and 0.5 stays a double; NaN and infinities also stay doubles, which
// the encoders write as null.
ojson encodeValue(double v) {
    // Integral values are written without a fraction ("60", not "60.0"), like shortest-form
    // number encoders do; 2^53 keeps the conversion exact.
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
    return v;
}

}  // namespace velkor
