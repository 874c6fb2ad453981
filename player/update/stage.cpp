#include "update/stage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_store.h"
#include "base/paths.h"
#include "base/seams.h"
#include "base/system.h"
#include "content/config.h"
#include "content/http_client.h"
#include "content/url.h"
#include "update/progress.h"
#include "update/release_check.h"

namespace velkor {

namespace {

constexpr const char* kUpdaterAgent = "velkor-updater/0.7.16";
constexpr const char* kReleasePathPrefix = "/api/device/releases/";
constexpr uint64_t kNeededFreeSpace = 1073741824;  // 1 GiB
constexpr uint64_t kDownloadLimit = 536870912;     // 512 MiB
constexpr uint64_t kExpandLimit = 1073741824;      // 1 GiB of declared sizes
constexpr zip_int64_t kMaxEntries = 256;

constexpr const char* kDownloadFailed = "release download failed or exceeds 512 MB";
constexpr const char* kBadEntryLength = "invalid release entry length";
constexpr const char* kNoSpace = "update needs 1 GB of free disk space";

// The bearer credential goes only to the configured backend's own release path: a release
// hosted elsewhere never sees the device token.
std::optional<std::string> releaseAuthorization(const std::string& root, const urlParts& release) {
    Config config;
    if (!readJSON(configPath(root), config)) return std::nullopt;
    auto backend = splitUrl(config.backend);
    if (!backend || backend->scheme != release.scheme || backend->host != release.host) return std::nullopt;
    if (!release.path.starts_with(kReleasePathPrefix) || config.token.empty()) return std::nullopt;
    return "Bearer " + config.token;
}

void step(std::string_view name) {
    if (seams().updateStep) seams().updateStep(name);
}

Result<uint64_t> rootFreeSpace(const std::string& root) {
    const auto& fn = seams().freeSpace;
    return fn ? fn(root) : freeSpace(root);
}

class sha256Stream {
public:
    sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~sha256Stream() { EVP_MD_CTX_free(ctx_); }
    sha256Stream(const sha256Stream&) = delete;
    sha256Stream& operator=(const sha256Stream&) = delete;

    void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, digest, &n);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; i++) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Downloads the release into `fd` (already created and empty) and returns its SHA-256 in hex.
Result<std::string> download(const Context& ctx, const std::string& root, const std::string& url, const urlParts& parts, int fd) {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"User-Agent", kUpdaterAgent}};
    if (auto auth = releaseAuthorization(root, parts)) req.headers.push_back({"Authorization", *auth});

    sha256Stream digest;
    downloadProgress progress{root};
    uint64_t received = 0;
    bool writeFailed = false;
    HttpSink sink;
    sink.head = [&](const HttpResponse& resp) {
        progress.total = resp.contentLength;
        return resp.status == 200;
    };
    // One byte past the limit is enough to know the body is too large.
    sink.body = [&](std::string_view chunk) {
        chunk = chunk.substr(0, size_t(std::min<uint64_t>(chunk.size(), kDownloadLimit + 1 - received)));
        if (!writeAll(fd, chunk)) {
            writeFailed = true;
            return false;
        }
        digest.update(chunk);
        progress.write(chunk);
        received += chunk.size();
        return received <= kDownloadLimit;
    };

    auto resp = HttpClient::shared().exchange(ctx, req, sink);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail("release HTTP " + std::to_string(resp->status));
    if (resp->bodyError || writeFailed || received > kDownloadLimit) return fail(kDownloadFailed);
    return digest.hex();
}

std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

struct zipArchive {
    zip_t* za = nullptr;
    void close() {
        if (za) zip_discard(za);
        za = nullptr;
    }
};

Status openArchive(const std::string& path, zipArchive& archive) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
    if (!src) {
        Error e{zipErrorText(&err)};
        zip_error_fini(&err);
        return fail(std::move(e));
    }
    archive.za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!archive.za) {
        zip_source_free(src);
        Error e{zipErrorText(&err)};
        zip_error_fini(&err);
        return fail(std::move(e));
    }
    zip_error_fini(&err);
    return ok();
}

Result<releaseEntry> entryAt(zip_t* za, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return fail(zip_strerror(za));
    releaseEntry entry;
    entry.name = st.name ? st.name : "";
    std::string slashed = entry.name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    entry.directory = slashed.ends_with('/');
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX)
        entry.symlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    return entry;
}

struct zipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unpacks one checked file entry into `path`, reading at most its declared size plus one
// byte, so an entry that lies about its size cannot fill the disk.
Status unpackEntry(zip_t* za, zip_uint64_t index, const std::string& name, uint64_t size, const std::string& path) {
    std::unique_ptr<zip_file_t, zipFileCloser> in(zip_fopen_index(za, index, 0));
    if (!in) return fail(zip_strerror(za));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(osError("open " + path, errno));
    if (name == "velkor" && ::fchmod(fd, 0700) != 0) {
        int e = errno;
        ::close(fd);
        return fail(osError("chmod " + path, e));
    }
    const uint64_t budget = size + 1;
    uint64_t copied = 0;
    bool good = true;
    std::array<char, 65536> buffer;
    while (good && copied < budget) {
        zip_int64_t n = zip_fread(in.get(), buffer.data(), std::min<uint64_t>(buffer.size(), budget - copied));
        if (n < 0) good = false;  // includes the CRC check at the end of the entry
        if (n <= 0) break;
        good = writeAll(fd, std::string_view(buffer.data(), size_t(n)));
        copied += uint64_t(n);
    }
    // Synced now, so the marker written after the last entry never points at a half-written
    // release after a power cut.
    good = good && ::fsync(fd) == 0;
    good = ::close(fd) == 0 && good;
    if (!good || copied != size) return fail(kBadEntryLength);
    return ok();
}

Status unpack(zip_t* za, const std::string& dir) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; i++) {
        auto entry = entryAt(za, zip_uint64_t(i));
        if (!entry) return fail(entry.error());
        bool skip = false;
        auto name = checkReleaseEntry(*entry, total, skip);
        if (!name) return fail(name.error());
        if (skip) continue;
        if (auto st = unpackEntry(za, zip_uint64_t(i), *name, entry->size, dir + "/" + *name); !st) return st;
        step("entry-unpacked");
    }
    (void)syncDirectory(dir);
    return ok();
}

Status removeDir(const std::string& root, const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(osError("remove " + dir, ec.value()));
    return syncDirectory(root);
}

Status recreateDir(const std::string& root, const std::string& dir) {
    if (auto st = removeDir(root, dir); !st) return st;
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(osError("mkdir " + dir, errno));
    return syncDirectory(root);
}

uint64_t littleEndian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// The largest entry count that any end-of-central-directory record in the file's tail declares
// (the ZIP64 one included), or none when the file has no such record. Every candidate counts:
// a count hidden behind a decoy in the archive comment is found all the same.
std::optional<uint64_t> zipDeclaredEntries(const std::string& path) {
    constexpr size_t kRecord = 22, kMaxComment = 65535, kLocator = 20, kRecord64 = 56;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::vector<unsigned char> tail;
    if (::fstat(fd, &st) == 0 && st.st_size >= off_t(kRecord)) {
        const off_t from = std::max<off_t>(0, st.st_size - off_t(kRecord + kMaxComment));
        tail.resize(size_t(st.st_size - from));
        if (::pread(fd, tail.data(), tail.size(), from) != ssize_t(tail.size())) tail.clear();
    }
    const off_t tailStart = st.st_size - off_t(tail.size());
    std::optional<uint64_t> most;
    for (size_t at = tail.size() >= kRecord ? tail.size() - kRecord + 1 : 0; at-- > 0;) {
        const unsigned char* r = tail.data() + at;
        if (littleEndian(r, 4) != 0x06054b50) continue;
        uint64_t count = std::max(littleEndian(r + 8, 2), littleEndian(r + 10, 2));
        // The ZIP64 locator sits right before the classic record and points at the ZIP64 one.
        const off_t record = tailStart + off_t(at);
        unsigned char locator[kLocator], record64[kRecord64];
        if (count == 0xffff && record >= off_t(kLocator) &&
            ::pread(fd, locator, kLocator, record - off_t(kLocator)) == ssize_t(kLocator) &&
            littleEndian(locator, 4) == 0x07064b50) {
            const uint64_t offset64 = littleEndian(locator + 8, 8);
            if (offset64 < uint64_t(st.st_size) &&
                ::pread(fd, record64, kRecord64, off_t(offset64)) == ssize_t(kRecord64) &&
                littleEndian(record64, 4) == 0x06064b50)
                count = std::max({count, littleEndian(record64 + 24, 8), littleEndian(record64 + 32, 8)});
        }
        most = std::max(most.value_or(0), count);
    }
    ::close(fd);
    return most;
}

// The sum of the declared sizes of the file entries, at most kExpandLimit: what unpacking will
// write if every entry passes its checks.
uint64_t declaredSize(zip_t* za) {
    uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count && total < kExpandLimit; i++) {
        auto entry = entryAt(za, zip_uint64_t(i));
        if (entry && !entry->directory) total += std::min<uint64_t>(entry->size, kExpandLimit);
    }
    return std::min(total, kExpandLimit);
}

// Everything after the checksum: the archive is left open in `archive` for the caller to close.
Status unpackRelease(const std::string& root, zipArchive& archive) {
    progressUpdate(root, kPhaseVerifying);
    const std::string zipPath = releaseZipPath(root);
    // Counted before libzip reads the central directory, whose size it would otherwise hold in
    // memory whatever the count.
    if (auto count = zipDeclaredEntries(zipPath); count && *count > uint64_t(kMaxEntries))
        return fail("too many release files");
    if (auto st = openArchive(zipPath, archive); !st) return st;
    if (zip_get_num_entries(archive.za, 0) > kMaxEntries) return fail("too many release files");
    // The package is still on the disk: the unpacked files need room beside it.
    if (auto space = rootFreeSpace(root); space && *space < declaredSize(archive.za)) return fail(kNoSpace);
    const std::string next = nextDir(root);
    if (auto st = recreateDir(root, next); !st) return st;
    step("next-created");
    return unpack(archive.za, next);
}

// The steps up to the pending marker. release.zip and the archive are the caller's to clean up;
// `created` tells it whether release.zip was made.
Status stageSteps(const Context& ctx, const std::string& root, const Command& command, zipArchive& archive, bool& created) {
    const Payload& payload = command.payload;
    auto parts = splitUrl(payload.url);
    if (!parts || parts->scheme != "https" || parts->userInfo || payload.sha256.size() != 64)
        return fail("invalid update source");

    // A marker of an earlier staging goes first, durably: from here on next/ changes, and a
    // marker must never name a release that is not all there.
    if (auto st = removeFile(updatePendingPath(root)); !st) return st;
    step("marker-removed");
    // What a cut staging left behind would otherwise count against the free space.
    const std::string zipPath = releaseZipPath(root);
    if (auto st = removeFile(zipPath); !st) return st;
    if (auto st = removeDir(root, nextDir(root)); !st) return st;
    step("leftovers-removed");

    if (auto space = rootFreeSpace(root); space && *space < kNeededFreeSpace) return fail(kNoSpace);

    int fd = ::open(zipPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(osError("open " + zipPath, errno));
    created = true;
    step("package-created");
    auto digest = download(ctx, root, payload.url, *parts, fd);
    if (::close(fd) != 0 && digest) return fail(kDownloadFailed);
    if (!digest) return fail(digest.error());
    if (*digest != lower(payload.sha256)) return fail("release checksum mismatch");

    if (auto st = unpackRelease(root, archive); !st) return st;
    // The release is out of the archive; nothing below reads it again.
    archive.close();

    const std::string next = nextDir(root);
    if (auto st = validateRelease(next, kReleaseOS, kReleaseArch); !st) return st;
    if (!payload.version.empty()) {
        ReleaseInfo info;
        if (!readReleaseInfo(next, info) || info.version != payload.version)
            return fail("release version does not match update offer");
    }

    // The release names its update before the marker names the release: the applier swaps in
    // only a next/ that carries the marker's id.
    if (auto st = atomicWrite(releaseUpdateIdPath(next), command.id); !st) return st;
    step("update-id-written");
    progressUpdate(root, kPhaseInstalling);
    auto written = atomicJSONValue(updatePendingPath(root),
                                   ObjectWriter().field("id", command.id).field("sha256", payload.sha256).done());
    if (written) step("marker-written");
    return written;
}

}  // namespace

bool allowedReleaseName(std::string_view name) {
    static constexpr std::string_view exact[] = {"logo.png",   "icon.png", "icon.ico",  "splash.png",
                                                 "pairing.png", "velkor",   "onboard.py"};
    if (std::find(std::begin(exact), std::end(exact), name) != std::end(exact)) return true;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = lower(std::string(name.substr(dot)));
    return ext == ".txt" || ext == ".md" || ext == ".json";
}

Result<std::string> checkReleaseEntry(const releaseEntry& entry, uint64_t& total, bool& skip) {
    skip = false;
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // A NUL would make the file system see a shorter name than the one checked here.
    if (name.find("..") != std::string::npos || name.find(':') != std::string::npos || name.starts_with('/') ||
        name.find('\0') != std::string::npos || entry.symlink)
        return fail("unsafe release entry");
    if (entry.directory || name.ends_with('/')) {
        skip = true;
        return std::string();
    }
    if (name.find('/') != std::string::npos) return fail("release files must be at ZIP root");
    if (!allowedReleaseName(name)) return fail("unsupported release file");
    if (total > kExpandLimit || entry.size > kExpandLimit - total) return fail("release expands beyond 1 GB");
    total += entry.size;
    return name;
}

Status stageUpdate(const std::string& root, const Command& command, const Context& ctx) {
    progressUpdate(root, kPhasePreparing);
    zipArchive archive;
    bool created = false;
    Status result = stageSteps(ctx, root, command, archive, created);
    archive.close();
    if (created) {
        ::unlink(releaseZipPath(root).c_str());
        step("package-removed");
    }
    if (!result) progressUpdate(root, kPhasePostponed, 0, 0, true);
    return result;
}

}  // namespace velkor
