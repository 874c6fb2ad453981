/*
 * Files are replaced as a whole: atomicWrite fills a temporary file beside the destination, syncs
 * it, renames it over the target and syncs the directory, so a reader finds the old content or the
 * new. JSON values take the same path once they are encoded. File failures come back as an Error
 * that carries errno, while a failing random source aborts the process.
 */
#include "base/file_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velkor {

namespace {

std::string dirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void fillRandom(unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the buffer is full.
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("velkor: random source failed");
            std::abort();
        }
        got += size_t(r);
    }
}

uint64_t randomNumber() {
    uint64_t v;
    fillRandom(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open " + path, errno));
    std::string data;
    char buf[65536];
    while (true) {
        // Checked before each read, so a file of exactly `limit` bytes passes: with a limit of 10,
        // 10 bytes reach end of file, while 11 fail here on the next round with EFBIG.
        if (data.size() > limit) {
            ::close(fd);
            return fail(osError("read " + path, EFBIG));
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail(osError("read " + path, e));
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
    }
    ::close(fd);
    return data;
}

Result<json> readJSONValue(const std::string& path, size_t limit) {
    auto text = readFile(path, limit);
    if (!text) return fail(text.error());
    return parseJSON(*text);
}

Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return ok();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return fail(osError("mkdir " + path, ENOTDIR));
    }
    std::string parent = dirOf(path);
    // The recursion stops at "/" or ".": for "/a/b/c" it makes "/a", then "/a/b", and the mkdir
    // below adds the last level.
    if (parent != path && parent != "." && parent != "/") {
        if (auto s = makeDirs(parent, mode); !s) return s;
    }
    // EEXIST counts as success because another process may create the directory between the stat
    // and this call.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir " + path, errno));
    return ok();
}

Status replaceFile(const std::string& source, const std::string& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0)
        return fail(osError("rename " + source + " " + destination, errno));
    // The rename itself is durable only once the directory is synced. If that sync fails, an error
    // is returned although the destination already has the new content.
    return syncDirectory(dirOf(destination));
}

Status syncDirectory(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(osError("open " + dir, errno));
    if (::fsync(dfd) != 0) {
        int e = errno;
        ::close(dfd);
        return fail(osError("sync " + dir, e));
    }
    ::close(dfd);
    return ok();
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        // A file that is already absent counts as removed, so the call can be repeated.
        if (errno == ENOENT) return ok();
        return fail(osError("remove " + path, errno));
    }
    return syncDirectory(dirOf(path));
}

Status atomicWrite(const std::string& path, std::string_view bytes) {
    std::string dir = dirOf(path);
    if (auto s = makeDirs(dir, 0700); !s) return s;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 10000 && fd < 0; attempt++) {
        // The temporary file shares the destination's directory because rename cannot cross file
        // systems.
        tmp = dir + "/.write-" + std::to_string(randomNumber() % 10000000000ULL);
        // O_EXCL refuses a name that exists, so another writer's temporary file is not opened; on
        // EEXIST the loop draws a new number.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(osError("create temporary file in " + dir, errno));
    }
    if (fd < 0) return fail(osError("create temporary file in " + dir, EEXIST));

    auto cleanup = [&](Error err) -> Status {
        ::unlink(tmp.c_str());
        return fail(std::move(err));
    };

    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return cleanup(osError("write " + tmp, e));
        }
        off += size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return cleanup(osError("sync " + tmp, e));
    }
    if (::close(fd) != 0) return cleanup(osError("close " + tmp, errno));
    auto st = replaceFile(tmp, path);
    // After a successful rename the temporary name is gone and this does nothing.
    ::unlink(tmp.c_str());
    return st;
}

Status atomicJSONValue(const std::string& path, const ojson& value) {
    std::string text;
    try {
        text = encodeIndented(value);
    } catch (const std::exception& e) {
        // An encoder exception becomes an Error here, before anything is written, so the existing
        // file stays as it was.
        return fail(std::string("json encode: ") + e.what());
    }
    return atomicWrite(path, text);
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    fillRandom(buf.data(), bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string randomID() { return randomHex(32); }

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, which keeps the loop from spinning. On false,
        // part of the data may already have been written.
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace velkor
