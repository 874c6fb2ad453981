// The file store: every file under data/ is read whole and replaced atomically and durably,
// because the player can lose power or be killed at any moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace velkor {

// Reads a whole file. The error keeps the OS code, so isNotFound tells a missing file apart.
// A file longer than `limit` bytes is not read on: "read <path>: file too large".
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

// Reads the file and decodes it as one JSON document.
Result<json> readJSONValue(const std::string& path, size_t limit = SIZE_MAX);

// Reads the file and decodes it into `out`. Errors: the file error unchanged, or the decode
// error. On a decode error `out` may be partly filled: callers must not rely on it.
template <class T>
Status readJSON(const std::string& path, T& out, size_t limit = SIZE_MAX) {
    auto v = readJSONValue(path, limit);
    if (!v) return fail(v.error());
    return decodeValue(*v, out, "(file)");
}

// Replaces the file's content atomically and durably: a ".write-<random>" file in the same
// directory (created 0600, directories 0700), written, fsynced, closed, renamed over `path`,
// then the directory fsynced. A failure leaves the old content in place.
Status atomicWrite(const std::string& path, std::string_view bytes);

// Writes all of `data` to the descriptor, going on after EINTR and short writes; false on
// any other failure (errno tells).
bool writeAll(int fd, std::string_view data);

// Writes the value as two-space indented JSON with no final line end, through atomicWrite.
Status atomicJSONValue(const std::string& path, const ojson& value);

template <class T>
Status atomicJSON(const std::string& path, const T& value) {
    ojson encoded;
    try {
        encoded = encodeValue(value);
    } catch (const std::exception& e) {
        return fail(std::string("json encode: ") + e.what());
    }
    return atomicJSONValue(path, encoded);
}

// Renames source over destination and fsyncs the destination's directory. A directory-sync
// error is returned although the rename has taken effect.
Status replaceFile(const std::string& source, const std::string& destination);

// Removes the file and fsyncs its directory, so the removal survives a power cut. A file that
// is already gone is no error.
Status removeFile(const std::string& path);

// Makes the directory's entries (creations, renames, removals) durable.
Status syncDirectory(const std::string& dir);

// Creates the directory and missing parents with the given mode (existing ones are left).
Status makeDirs(const std::string& path, unsigned mode = 0700);

// 64 lowercase hex digits from 32 bytes of getrandom(2). A failing random source ends the
// process: nothing we could fall back to would be safe.
std::string randomID();

// n random bytes as 2n lowercase hex digits (same source and failure rule as randomID).
std::string randomHex(size_t bytes);

}  // namespace velkor
