// libFuzzer target for the release entry checks: the input is read as a short run of archive
// entries (flags, declared size, name) and each goes through checkReleaseEntry in order, as
// staging does, while the invariants below are checked after every step.
//
// Input layout, repeated while bytes remain (at most 16 entries):
//   flags byte: bit 0 directory, bit 1 symbolic link, bits 2-3 how the size is given
//   size: 0 -> one byte; 1 -> 1 GiB minus one byte; 2 -> 1 GiB plus one byte; 3 -> eight bytes
//   name: one length byte (up to 63), then that many bytes
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update/stage.h"

using namespace velkor;

namespace {

constexpr uint64_t kGiB = 1073741824;

struct reader {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        size--;
        return *data++;
    }
    std::string bytes(size_t n) {
        n = n < size ? n : size;
        std::string s(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return s;
    }
};

bool knownError(const std::string& text) {
    return text == "unsafe release entry" || text == "release files must be at ZIP root" ||
           text == "unsupported release file" || text == "release expands beyond 1 GB";
}

// The extension (from the last "."), in upper case; empty when there is no ".".
std::string upperExtension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    uint64_t total = 0;
    for (int n = 0; n < 16 && !in.empty(); n++) {
        releaseEntry entry;
        uint8_t flags = in.byte();
        entry.directory = flags & 1;
        entry.symlink = flags & 2;
        switch ((flags >> 2) & 3) {
            case 0: entry.size = in.byte(); break;
            case 1: entry.size = kGiB - 1; break;
            case 2: entry.size = kGiB + 1; break;
            default: {
                std::string raw = in.bytes(8);
                raw.resize(8, '\0');
                std::memcpy(&entry.size, raw.data(), 8);
            }
        }
        entry.name = in.bytes(in.byte() & 63);

        const uint64_t before = total;
        bool skip = false;
        auto got = checkReleaseEntry(entry, total, skip);
        if (!got) {
            if (!knownError(got.error().text())) std::abort();
            if (total != before) std::abort();
            // Staging stops at the first refused entry.
            return 0;
        }
        if (entry.symlink) std::abort();
        if (skip) {
            if (total != before) std::abort();
            bool dirName = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
            if (!entry.directory && !dirName) std::abort();
            continue;
        }
        const std::string& name = *got;
        if (entry.directory) std::abort();
        if (name != entry.name) std::abort();
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) std::abort();
        if (name.find("..") != std::string::npos || name.find(':') != std::string::npos) std::abort();
        if (name.find('\0') != std::string::npos || name.empty()) std::abort();
        if (!allowedReleaseName(name)) std::abort();
        if (total != before + entry.size || total > kGiB) std::abort();
        // Text, Markdown and JSON files are told by their extension in any letter case.
        std::string ext = upperExtension(name);
        if (ext == ".TXT" || ext == ".MD" || ext == ".JSON") {
            if (!allowedReleaseName(name.substr(0, name.size() - ext.size()) + ext)) std::abort();
        }
    }
    return 0;
}
