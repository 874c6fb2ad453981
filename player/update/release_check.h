// Checks of an unpacked release (its release.json and the executable's ELF header), used when
// a release is staged and again just before it is swapped in, and the durable file copy the
// update steps share.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json_record.h"

namespace velkor {

// release.json at a release's root; other keys are ignored.
struct ReleaseInfo {
    std::string os;       // "linux"
    std::string arch;     // "amd64"
    std::string version;  // MAJOR.MINOR.PATCH, never empty
};
ojson toJSON(const ReleaseInfo& r);
Status fromJSON(const json& j, ReleaseInfo& r);

// release.json holds three short texts; a larger one is refused before it is read into memory.
inline constexpr size_t kReleaseInfoLimit = 65536;
// release.json of the release in `dir`, read with that bound.
Status readReleaseInfo(const std::string& dir, ReleaseInfo& info);

// The platform this build runs on and accepts releases for.
inline constexpr const char* kReleaseOS = "linux";
inline constexpr const char* kReleaseArch = "amd64";

// dir/release.json must name `os` and `arch` with a version ("release is for a different
// platform"), and dir/velkor must be a 64-bit ELF file for x86-64 ("wrong Linux binary
// architecture"). Read, decode and open errors are returned unchanged; a release.json over
// kReleaseInfoLimit bytes is a read error ("file too large").
Status validateRelease(const std::string& dir, const std::string& os, const std::string& arch);

// Copies source over destination (created or truncated, mode 0700 before the umask), synced to
// disk. The first error of open, copy, sync or close is returned.
Status copyFile(const std::string& source, const std::string& destination);

}  // namespace velkor
