/*
 * Keeps verified copies of assets on disk. A download first hashes what already stands under the
 * final name and stops there if it matches; otherwise it fetches the manifest's parts in order
 * into one ".part" file, checks each as it arrives, and replaces the final name last. The calling
 * thread receives and writes the bytes and copies them to a HashPipeline, whose worker hashes them
 * and hands back one digest per part. Separately, file stamps show whether a file changed while it
 * was being verified, and pruning deletes entries by name.
 */
#include "content/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_store.h"
#include "base/ids.h"
#include "base/seams.h"
#include "content/http_client.h"

namespace velkor {

namespace {

constexpr size_t kReadBlock = 1 << 20;

// SHA-256 through OpenSSL's EVP interface; the algorithm is fetched once for the process.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    // The destructor frees ctx_, so a copy would free it a second time.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset() { EVP_DigestInit_ex(ctx_, md(), nullptr); }
    void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    // The digest as 64 lowercase hexadecimal digits; the object must be reset before reuse.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, digest, &n);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out(size_t(n) * 2, '0');
        for (unsigned i = 0; i < n; ++i) {
            // High half first: the byte 0xa7 becomes 'a' then '7', and the 32 bytes of SHA-256
            // become 64 digits.
            out[2 * i] = digits[digest[i] >> 4];
            out[2 * i + 1] = digits[digest[i] & 15];
        }
        return out;
    }

private:
    static const EVP_MD* md() {
        // A function-local static is initialized once even when several threads get here together.
        // If the fetch gives null, the built-in EVP_sha256() is used.
        static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }
    EVP_MD_CTX* ctx_;
};

// Owns one file descriptor and closes it on destruction; -1 means it holds none.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Gives up ownership without closing, for a caller that must see the result of close itself.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// write may take fewer bytes than asked, so this loops until all n are written and starts again
// after a signal (EINTR).
Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(osError("write " + path, errno));
        }
        data += w;
        n -= size_t(w);
    }
    return ok();
}

// Hashes downloaded bytes on a thread of its own, so that receiving, writing and hashing run
// side by side instead of one after another: on a small two-core player SHA-256 alone costs
// about a third of the receive thread's time. Bytes are copied into a few 1 MiB blocks, so the
// memory stays bounded however large the asset.
class HashPipeline {
public:
    HashPipeline() : worker_([this] { run(); }) {}
    ~HashPipeline() {
        {
            // Set under the mutex, so the worker cannot miss the wake-up between testing its
            // condition and going to sleep. It tests stop_ before the queue, so jobs still waiting
            // are dropped.
            std::lock_guard g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // Copies the bytes, so the caller may reuse its buffer at once. A piece of 1.5 MiB given to an
    // empty pipeline submits one full block and leaves half a MiB in current_. It blocks while all
    // kBlocks blocks are waiting for the worker.
    void update(const char* data, size_t n) {
        while (n > 0) {
            if (!current_) current_ = takeBlock();
            size_t k = std::min(n, kBlock - current_->size());
            current_->insert(current_->end(), data, data + k);
            data += k;
            n -= k;
            if (current_->size() == kBlock) submit(false);
        }
    }

    // The digest of everything given since the last call; waits for the worker to catch up.
    std::string finish() {
        // Submitted even when current_ is null: after exactly 2 MiB both blocks have already gone,
        // and the final job then carries only the request for the digest.
        submit(true);
        std::unique_lock g(mu_);
        // The worker takes jobs in order, so the digest that appears belongs to the bytes given
        // before this call.
        cv_.wait(g, [&] { return !digests_.empty(); });
        std::string hex = std::move(digests_.front());
        digests_.pop_front();
        return hex;
    }

private:
    static constexpr size_t kBlock = 1 << 20;
    static constexpr size_t kBlocks = 4;
    using Block = std::unique_ptr<std::vector<char>>;
    struct Job {
        Block block;  // may be empty for a final job
        bool last = false;
    };

    Block takeBlock() {
        std::unique_lock g(mu_);
        // This wait ends because the caller holds no block when it gets here: all those made are
        // queued or being hashed, and the worker returns each to spare_.
        cv_.wait(g, [&] { return !spare_.empty() || made_ < kBlocks; });
        if (spare_.empty()) {
            ++made_;
            auto block = std::make_unique<std::vector<char>>();
            // Reserved in full, so filling the block never reallocates; clear() in run() keeps the
            // capacity for the next use.
            block->reserve(kBlock);
            return block;
        }
        Block block = std::move(spare_.back());
        spare_.pop_back();
        return block;
    }

    // Moving current_ leaves it null, which makes the next update() take a fresh block.
    void submit(bool last) {
        {
            std::lock_guard g(mu_);
            jobs_.push_back(Job{std::move(current_), last});
        }
        cv_.notify_all();
    }

    // The worker's loop. The Sha256 object lives here and is touched by this thread alone, so it
    // needs no lock.
    void run() {
        Sha256 digest;
        std::unique_lock g(mu_);
        for (;;) {
            cv_.wait(g, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            // Hashing runs unlocked, so the receiving thread can go on filling and queuing blocks
            // meanwhile.
            g.unlock();
            std::string hex;
            if (job.block) digest.update(job.block->data(), job.block->size());
            if (job.last) {
                hex = digest.hex();
                digest.reset();
            }
            g.lock();
            if (job.block) {
                job.block->clear();
                spare_.push_back(std::move(job.block));
            }
            if (job.last) digests_.push_back(std::move(hex));
            // One condition variable serves a wait for a spare block, for a digest and for a job,
            // so all waiters are woken to test their own condition.
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<Block> spare_;
    std::deque<std::string> digests_;
    size_t made_ = 0;
    bool stop_ = false;
    Block current_;          // touched by the receiving thread only
    std::thread worker_;     // last: starts once everything above exists
};

// A function set in seams() takes the place of the real query.
Result<uint64_t> currentFreeSpace(const std::string& path) {
    const auto& fn = seams().freeSpace;
    return fn ? fn(path) : freeSpace(path);
}

// One range request for one chunk, written to `fd` and hashed on the way.
Status fetchChunk(const Context& ctx, const Config& config, const Asset& asset, const Part& part, int64_t start,
                  int fd, const std::string& partPath, HashPipeline& digest) {
    HttpRequest req;
    req.method = "GET";
    req.url = config.backend + asset.path;
    // Both ends of a range are inclusive: start 1048576 with size 1048576 asks for bytes
    // 1048576-2097151.
    req.headers = {
        {"Authorization", "Bearer " + config.token},
        {"User-Agent", kUserAgent},
        {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + part.size - 1)},
    };
    // Reading one byte past the part is how an over-long answer is caught.
    const uint64_t limit = uint64_t(part.size) + 1;
    uint64_t copied = 0;
    std::optional<Error> writeError;
    auto resp = HttpClient::shared().exchange(ctx, req, HttpSink{
        .head = [](const HttpResponse& head) { return head.status == 206; },
        .body = [&](std::string_view piece) {
            // Cuts the piece at the limit. With a part of 100 bytes the limit is 101; after 90
            // bytes, a piece of 50 adds only 11, copied reaches 101, the transfer stops and the
            // size check below fails.
            piece = piece.substr(0, size_t(std::min<uint64_t>(piece.size(), limit - copied)));
            if (auto st = writeAll(fd, piece.data(), piece.size(), partPath); !st) {
                writeError = st.error();
                return false;
            }
            digest.update(piece.data(), piece.size());
            copied += piece.size();
            return copied < limit;
        },
    });
    // Collected on every path, so the pipeline stays in step with the chunks.
    const std::string hex = digest.finish();
    if (!resp) return fail(resp.error());
    // Checked before the digest: for any other status the head callback refused the body, so
    // nothing was copied and the status is the useful error.
    if (resp->status != 206) return fail("media range request HTTP " + std::to_string(resp->status));
    if (writeError || resp->bodyError || copied != uint64_t(part.size) || hex != part.sha256)
        return fail("download verification failed");
    return ok();
}

}  // namespace

Status verifyAsset(const std::string& path, const Asset& asset, const Context& ctx) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(osError("open " + path, errno));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buf(kReadBlock);
    Sha256 digest;
    int64_t total = 0;
    for (const Part& part : asset.integrity.parts) {
        // A negative size would skip the read loop and lower the total.
        if (part.size < 0) return fail("asset integrity mismatch");
        digest.reset();
        int64_t left = part.size;
        while (left > 0) {
            // Polled before each read of at most 1 MiB, so a cancelled context ends even a long
            // verification soon.
            if (ctx.done()) return fail(ctx.reason());
            // Never reads past the part's end, so its digest covers its own bytes only: a part of
            // 1.5 MiB takes at most 1 MiB, then the rest.
            ssize_t n = ::read(fd.get(), buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(osError("read " + path, errno));
            }
            if (n == 0) return fail("read " + path + ": unexpected end of file");
            digest.update(buf.data(), size_t(n));
            left -= n;
        }
        if (digest.hex() != part.sha256) return fail("asset integrity mismatch");
        total += part.size;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the size is that of the file just hashed even if
    // the name has been replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(osError("stat " + path, errno));
    // The parts must add up to the declared size, and the file must not go on after them; the
    // digests alone would not notice extra bytes at the end.
    if (total != asset.size || int64_t(st.st_size) != asset.size) return fail("asset size mismatch");
    return ok();
}

Status downloadAsset(const Context& ctx, const std::string& root, const Config& config, const Asset& asset) {
    // The id becomes a file name: never let one reach the file system unchecked.
    if (!validID(asset.id)) return fail("invalid asset");
    const std::string target = cachePath(root, asset.id);
    // Re-hashing a large cache can outlast the sync's deadline; it ends with the sync.
    if (verifyAsset(target, asset, ctx)) return ok();
    // The verification may have failed only because the context ended. Any other failure, a
    // missing file included, goes on to the download.
    if (ctx.done()) return fail(ctx.reason());

    // An asset of 50 MiB needs 150 MiB free. When the query itself fails, the check is skipped and
    // the download goes ahead.
    if (auto space = currentFreeSpace(root); space && *space < uint64_t(asset.size) + kDownloadHeadroom)
        return fail("not enough disk space; working content retained");

    if (auto st = makeDirs(cacheDir(root), 0700); !st) return st;
    const std::string partPath = target + ".part";
    // O_TRUNC drops what an interrupted attempt left behind; a download starts again from the
    // first part.
    Fd fd(::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(osError("open " + partPath, errno));
    // Callers build the error first, so errno is read before close and unlink can change it.
    auto discard = [&](Error err) -> Status {
        fd.reset();
        ::unlink(partPath.c_str());
        return fail(std::move(err));
    };

    // One pipeline serves all parts; the finish() in fetchChunk marks where one digest ends and
    // the next begins.
    HashPipeline digest;
    int64_t start = 0;
    for (const Part& part : asset.integrity.parts) {
        if (auto st = fetchChunk(ctx, config, asset, part, start, fd.get(), partPath, digest); !st)
            return discard(st.error());
        // Start writing the chunk out now, so the flush at the end has little left to do.
        ::sync_file_range(fd.get(), start, part.size, SYNC_FILE_RANGE_WRITE);
        start += part.size;
    }
    // The data must reach the disk before the name is replaced, or a power cut could leave the
    // final name on incomplete content.
    if (::fsync(fd.get()) != 0) return discard(osError("fsync " + partPath, errno));
    // Released first, so that discard does not close the same descriptor number again.
    if (::close(fd.release()) != 0) return discard(osError("close " + partPath, errno));
    if (auto st = replaceFile(partPath, target); !st) {
        ::unlink(partPath.c_str());
        return st;
    }
    return ok();
}

Result<assetStamp> statAsset(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(osError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return fail("cache entry is not a file");
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return assetStamp{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec)};
}

void pruneCache(const std::string& root, const std::set<std::string>& keep) {
    const std::string dir = cacheDir(root);
    struct DirClose {
        void operator()(DIR* p) const { ::closedir(p); }
    };
    std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
    if (!d) return;
    // Names are gathered first and removed after the scan, so the directory does not change while
    // it is being read.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (!validID(name) || keep.count(name)) continue;
        struct stat st {};
        // Links are not followed: a link to a directory counts as a link, and unlinkat then
        // removes the link and not its target. An entry that cannot be examined stays.
        if (::fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        doomed.push_back(std::move(name));
    }
    for (const auto& name : doomed) ::unlinkat(dirfd(d.get()), name.c_str(), 0);
}

assetCheck verifyCachedAsset(const std::string& path, const Asset& asset, const assetStamp& before) {
    assetCheck check{asset.id, before, std::nullopt};
    auto verdict = verifyAsset(path, asset);
    auto after = statAsset(path);
    // A change outranks the verdict, since a match or mismatch may then describe a mixture of old
    // and new content.
    if (!after || *after != before) check.err = Error{"asset changed during verification"};
    else if (!verdict) check.err = verdict.error();
    return check;
}

}  // namespace velkor
