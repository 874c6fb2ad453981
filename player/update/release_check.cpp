/*
 * Decides whether an unpacked release fits a platform, and copies files so that success means the
 * data was synced. validateRelease opens the executable only once release.json matches, then
 * judges it by its ELF header alone. Failed opens and copies report the path and errno.
 */
#include "update/release_check.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_store.h"

namespace velkor {

namespace {

Error osError(const std::string& what, const std::string& path, int code) {
    return Error{what + " " + path + ": " + std::strerror(code), code};
}

// The file descriptor closes with the guard unless released to an explicit close.
struct fdGuard {
    int fd = -1;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

ojson toJSON(const ReleaseInfo& r) { return ObjectWriter().field("os", r.os).field("arch", r.arch).field("version", r.version).done(); }

Status fromJSON(const json& j, ReleaseInfo& r) {
    ObjectReader reader(j);
    reader.field("os", r.os).field("arch", r.arch).field("version", r.version);
    return reader.status();
}

Status readReleaseInfo(const std::string& dir, ReleaseInfo& info) {
    return readJSON(dir + "/release.json", info, kReleaseInfoLimit);
}

Status validateRelease(const std::string& dir, const std::string& os, const std::string& arch) {
    ReleaseInfo info;
    if (auto st = readReleaseInfo(dir, info); !st) return st;
    if (info.os != os || info.arch != arch || info.version.empty()) return fail("release is for a different platform");

    const std::string exe = dir + "/velkor";
    fdGuard f{::open(exe.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(osError("open", exe, errno));
    // The identification bytes and e_machine sit in the first 20 bytes of every ELF header.
    Elf64_Ehdr header{};
    ssize_t got = ::pread(f.fd, &header, sizeof header, 0);
    // Those 20 bytes are 16 of identification, 2 of e_type and 2 of e_machine; a shorter file is
    // refused. A failed read gives -1 and ends in the same architecture error.
    bool elf = got >= static_cast<ssize_t>(EI_NIDENT + 4) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
    if (!elf || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64)
        return fail("wrong Linux binary architecture");
    return ok();
}

Status copyFile(const std::string& source, const std::string& destination) {
    fdGuard in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail(osError("open", source, errno));
    // Not held in a guard, because the result of its close is reported below. The mode applies
    // only to a newly created file.
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (out < 0) return fail(osError("open", destination, errno));
    Status result = ok();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = fail(osError("read", source, errno));
            break;
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked, so done advances until the chunk is out. The
        // break on error leaves only this loop; the check after it ends the outer one.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result = fail(osError("write", destination, errno));
                break;
            }
            done += w;
        }
        if (!result) break;
    }
    if (result && ::fsync(out) != 0) result = fail(osError("sync", destination, errno));
    // The close runs even after a failure, but its error counts only when nothing failed earlier.
    // A failed copy may leave a partial destination.
    if (::close(out) != 0 && result) result = fail(osError("close", destination, errno));
    return result;
}

}  // namespace velkor
