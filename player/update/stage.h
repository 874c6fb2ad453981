// Staging a release package: download it (streamed to disk and hashed in one pass), check the
// archive entry by entry, unpack it into next/, check it is built for this platform, and leave
// data/update-pending.json for the supervisor, which swaps it in once no player runs. The
// running release in app/ is never touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "commands/command.h"

namespace velkor {

// One archive entry as the checks see it: its name as stored, whether the archive marks it a
// directory or a symbolic link, and its declared uncompressed size.
struct releaseEntry {
    std::string name;
    bool directory = false;
    bool symlink = false;
    uint64_t size = 0;
};

// What the checks decide for one entry, in archive order: skip it (a directory), or unpack it
// under the returned file name. `total` is the running sum of declared sizes of the files so
// far and is advanced for a file. Errors: "unsafe release entry", "release files must be at ZIP
// root", "unsupported release file", "release expands beyond 1 GB".
Result<std::string> checkReleaseEntry(const releaseEntry& entry, uint64_t& total, bool& skip);

// Whether a file of this name may be part of a release (exact names, or .txt/.md/.json in any
// letter case).
bool allowedReleaseName(std::string_view name);

// Downloads command.payload's release into next/ and writes data/update-pending.json
// {id, sha256}. The error text is what the update command reports; release.zip is removed on
// every way out and the progress record ends with the postponed phase after a failure. The
// download ends early when `ctx` is done (a stop request).
Status stageUpdate(const std::string& root, const Command& command, const Context& ctx = Context());

}  // namespace velkor
