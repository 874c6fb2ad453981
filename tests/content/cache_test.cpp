/*
 * Checks how media files get into the on-disk cache, are verified there and are pruned, using a
 * temporary directory and a local test backend. Test content is generated from a seed, described
 * by an asset record with one SHA-256 digest per 8 MiB chunk, and usually served by the backend
 * under the path in that record. downloadAsset then fetches it by byte ranges, and the tests
 * compare the resulting file, the absence of a ".part" file and the requests the backend recorded.
 * The verify, stat and prune functions are also called directly on files the tests write
 * themselves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "base/digest.h"
#include "../../tools/devbackend/test_backend.h"
#include "base/file_store.h"
#include "base/seams.h"
#include "content/cache.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using devbackend::TestBackend;

// The chunk size put into each asset record, 8 * 1024 * 1024. The byte ranges expected below are
// cut at its multiples.
constexpr int64_t MiB8 = 8388608;

// Equal `n` and `seed` give equal bytes, so a failure can be repeated. Each draw fills 8 bytes and
// the last copy is cut to what is left: for n = 100 the 13th draw, at i = 96, fills only 4.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = gen();
        std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
    }
    return s;
}

// The asset record the backend would send for `content`.
Asset assetFor(const std::string& id, const std::string& content) {
    // The last part takes the remainder: 16778450 bytes give parts of 8388608, 8388608 and 1234.
    // Content of an exact multiple gets no empty part at the end, and empty content gets no parts
    // at all.
    Asset a;
    a.id = id;
    a.name = id;
    a.mime = "video/mp4";
    a.size = int64_t(content.size());
    a.path = "/api/device/media/" + id;
    a.integrity.algorithm = "sha256-chunks-v1";
    a.integrity.chunkSize = MiB8;
    for (size_t off = 0; off < content.size(); off += size_t(MiB8)) {
        std::string_view chunk = std::string_view(content).substr(off, size_t(MiB8));
        a.integrity.parts.push_back(Part{int64_t(chunk.size()), sha256Hex(chunk)});
    }
    return a;
}

// Replaces whatever the file held. Write errors are not reported here; they show up when the test
// looks at the file.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A read error comes back as text in angle brackets, so a comparison with the expected content
// fails and prints the reason.
std::string readAll(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : "<" + r.error().text() + ">";
}

// Each test gets a fresh backend, a fresh root directory and a 60 s context whose time starts with
// the fixture. `backend` must stay declared before `config`, because members are initialised in
// that order and `config` takes the backend's origin.
class CacheTest : public ::testing::Test {
protected:
    TestBackend backend;
    Config config{backend.origin(), "tok-9", "dev-1", "Lobby"};
    Context ctx = Context::withTimeout(std::chrono::seconds(60));
    std::string root;

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velkor-cache-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // The hook outlives the test body, and the one set in the disk space test refers to that
        // test's locals. It must be gone before another test downloads anything.
        seams().freeSpace = nullptr;
        fs::remove_all(root);
    }

    // Makes the backend answer for `content` and returns the matching record. Tests that need
    // wrong answers or no backend at all call assetFor alone.
    Asset serve(const std::string& id, const std::string& content) {
        backend.serveMedia("/api/device/media/" + id, std::make_shared<const std::string>(content));
        return assetFor(id, content);
    }
    // For tests that put a file into the cache before the first download; the others leave
    // creating the directory to downloadAsset.
    void makeCacheDir() { ASSERT_TRUE(makeDirs(cacheDir(root), 0700)); }
};

TEST_F(CacheTest, DownloadsEveryAssetChunkByChunk) {
    // The three sizes cover a shorter last chunk, a file that ends exactly on a chunk boundary,
    // and a file smaller than one chunk.
    const std::string big = randomBytes(size_t(2 * MiB8 + 1234), 1);
    const std::string exact = randomBytes(size_t(MiB8), 2);
    const std::string small = randomBytes(1000, 3);
    std::vector<std::pair<Asset, std::string>> assets = {
        {serve("big", big), big}, {serve("exact_8M", exact), exact}, {serve("small-1", small), small}};

    for (const auto& [asset, content] : assets) {
        auto st = downloadAsset(ctx, root, config, asset);
        ASSERT_TRUE(st) << asset.id << ": " << st.error().text();
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 16 MiB of random
        // bytes.
        EXPECT_TRUE(readAll(cachePath(root, asset.id)) == content) << asset.id;
        EXPECT_FALSE(fs::exists(cachePath(root, asset.id) + ".part"));
    }

    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 5u);
    // Range ends are inclusive: the last chunk of `big` starts at 16777216 and has 1234 bytes, so
    // it ends at 16778449. Three requests for `big` and one for each of the others make five;
    // `exact` must not cause a second, empty one.
    const std::vector<std::string> ranges = {"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-16778449",
                                             "bytes=0-8388607", "bytes=0-999"};
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].range, ranges[i]);
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok-9");
        EXPECT_EQ(reqs[i].header("User-Agent"), "velkor/0.7.16");
        EXPECT_FALSE(reqs[i].has("Content-Type"));
    }
    EXPECT_EQ(reqs[0].path, "/api/device/media/big");

    struct stat st {};
    ASSERT_EQ(::stat(cacheDir(root).c_str(), &st), 0);
    // Directory and files are accessible to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(cachePath(root, "big").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Files that verify are not fetched again.
    backend.clearRequests();
    for (const auto& [asset, content] : assets) ASSERT_TRUE(downloadAsset(ctx, root, config, asset));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CacheTest, BadChunkAnswersFailAndKeepTheFinishedFile) {
    const std::string content = randomBytes(size_t(MiB8 + 10), 4);
    const Asset asset = assetFor("clip", content);
    using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Answers the last chunk of `content` (bytes 8388608-8388617) wrongly, the first correctly.
    auto lastChunk = [&](std::function<void(httplib::Response&, const std::string& tail)> bad) -> Answer {
        // `bad` is copied because it is a parameter that is gone once lastChunk returns; `content`
        // lives until the test ends and can be held by reference.
        return [&content, bad](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Range") == "bytes=0-8388607") {
                res.status = 206;
                res.set_content(content.substr(0, size_t(MiB8)), "application/octet-stream");
            } else {
                bad(res, content.substr(size_t(MiB8)));
            }
        };
    };
    struct Case {
        const char* name;
        Answer answer;
        std::string error;
    };
    // A 200 with the whole file is refused even though its bytes are right, since only a 206
    // answers a range request. Status errors name the status; wrong length and wrong bytes share
    // one message.
    const std::vector<Case> cases = {
        {"whole file with 200",
         [&](const httplib::Request&, httplib::Response& res) { res.set_content(content, "video/mp4"); },
         "media range request HTTP 200"},
        {"not found",
         lastChunk([](httplib::Response& res, const std::string&) { res.status = 404; }),
         "media range request HTTP 404"},
        {"one byte too many",
         lastChunk([](httplib::Response& res, const std::string& tail) {
             res.status = 206;
             res.set_content(tail + "x", "video/mp4");
         }),
         "download verification failed"},
        {"one byte short",
         lastChunk([](httplib::Response& res, const std::string& tail) {
             res.status = 206;
             res.set_content(tail.substr(1), "video/mp4");
         }),
         "download verification failed"},
        {"other bytes",
         lastChunk([](httplib::Response& res, const std::string& tail) {
             res.status = 206;
             std::string changed = tail;
             // Flips a single bit and keeps the length at 10 bytes, so only the digest can reveal
             // the change.
             changed[3] ^= 1;
             res.set_content(changed, "video/mp4");
         }),
         "download verification failed"},
    };
    makeCacheDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This text does not match the asset, so downloadAsset cannot settle for the cached file
        // and has to fetch. It must still be there after the failure, because the new data may
        // replace it only once complete.
        writeFile(cachePath(root, "clip"), "what is playing now");
        backend.on("GET", asset.path, c.answer);
        auto st = downloadAsset(ctx, root, config, asset);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
        EXPECT_EQ(readAll(cachePath(root, "clip")), "what is playing now");
        EXPECT_FALSE(fs::exists(cachePath(root, "clip") + ".part"));
    }
}

TEST_F(CacheTest, NeedsRoomForTheAssetAndHeadroomUnlessItIsCached) {
    const std::string content = randomBytes(5000, 5);
    const Asset asset = serve("poster", content);
    // The headroom is 100 MiB on top of the asset: 5000 + 104857600 = 104862600 bytes. Exactly
    // that much is enough, one byte less is not.
    const uint64_t needed = content.size() + 104857600;
    struct Case {
        const char* name;
        Result<uint64_t> space;
        bool fetched;
    };
    // When the free space cannot be determined the download goes ahead; only a known shortage
    // stops it.
    const std::vector<Case> cases = {
        {"one byte short", needed - 1, false},
        {"just enough", needed, true},
        {"space unknown", std::unexpected(Error{"statvfs: no such file"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the file fetched by "just enough" would still verify in the next case, and
        // the space would no longer decide anything.
        fs::remove_all(cacheDir(root));
        backend.clearRequests();
        std::string seenPath;
        // Captures `seenPath` and `c` by reference, which is valid only within this pass of the
        // loop; the next pass or the assignment after the loop replaces the hook.
        seams().freeSpace = [&](const std::string& path) {
            seenPath = path;
            return c.space;
        };
        auto st = downloadAsset(ctx, root, config, asset);
        // The space is asked for the root, which exists, and not for the cache directory, which
        // was just removed.
        EXPECT_EQ(seenPath, root);
        if (c.fetched) {
            EXPECT_TRUE(st) << st.error().text();
            EXPECT_EQ(readAll(cachePath(root, "poster")), content);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "not enough disk space; working content retained");
            // The check comes before the first request, so a full disk costs no traffic and
            // creates no partial file.
            EXPECT_TRUE(backend.requests().empty());
            EXPECT_FALSE(fs::exists(cachePath(root, "poster") + ".part"));
        }
    }

    // A file that already verifies needs no space at all.
    seams().freeSpace = [](const std::string&) -> Result<uint64_t> { return 0; };
    backend.clearRequests();
    EXPECT_TRUE(downloadAsset(ctx, root, config, asset));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CacheTest, LeftoverPartFileIsOverwrittenFromTheFirstByte) {
    const std::string content = randomBytes(3000, 6);
    const Asset asset = serve("loop", content);
    makeCacheDir();
    // Longer than the asset on purpose: if the leftover were opened without being cut, 7000 of its
    // bytes would remain behind the 3000 new ones.
    writeFile(cachePath(root, "loop") + ".part", std::string(10000, 'j'));
    ASSERT_TRUE(downloadAsset(ctx, root, config, asset));
    EXPECT_EQ(readAll(cachePath(root, "loop")), content);
    EXPECT_FALSE(fs::exists(cachePath(root, "loop") + ".part"));
    // The range starts at 0, so the size of the leftover is not taken as progress to resume from.
    EXPECT_EQ(backend.requests().at(0).range, "bytes=0-2999");
}

TEST_F(CacheTest, CancelledDownloadLeavesNoPartFile) {
    // The backend would serve this asset correctly, so the context alone accounts for the failure.
    const Asset asset = serve("late", randomBytes(100, 7));
    Context cancelled;
    cancelled.cancel();
    auto st = downloadAsset(cancelled, root, config, asset);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_FALSE(fs::exists(cachePath(root, "late") + ".part"));
    EXPECT_FALSE(fs::exists(cachePath(root, "late")));
}

// The sync's deadline covers the re-hash of files it already holds, with the answer a
// download stopped by the same context gives; the cached file stays as it was.
TEST_F(CacheTest, RehashOfACachedFileEndsWithTheSyncsContext) {
    // Five full chunks and 17 bytes, 41943057 in all, so that hashing outlasts the 2 ms deadline
    // in the second case.
    const std::string content = randomBytes(size_t(MiB8) * 5 + 17, 9);
    const Asset asset = serve("reel", content);
    makeCacheDir();
    writeFile(cachePath(root, "reel"), content);
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        // A function and not a Context, because a deadline built into the table would already be
        // running while earlier cases are executed.
        std::function<Context()> context;  // made just before the call
        const char* want;                  // nullptr: the cached file verifies
    } cases[] = {
        {"deadline passed before", [] { return Context::withTimeout(ms(0)); }, "context deadline exceeded"},
        {"deadline passes while hashing", [] { return Context::withTimeout(ms(2)); }, "context deadline exceeded"},
        {"cancelled", [] { Context c; c.cancel(); return c; }, "context canceled"},
        {"time enough", [] { return Context::withTimeout(std::chrono::seconds(60)); }, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        backend.clearRequests();
        auto st = downloadAsset(k.context(), root, config, asset);
        if (k.want) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), k.want);
        } else {
            EXPECT_TRUE(st) << st.error().text();
        }
        // An interrupted hash must not count as a mismatch, which would start a download of a file
        // that may be perfectly good.
        EXPECT_TRUE(backend.requests().empty()) << "nothing downloaded";
        EXPECT_EQ(readAll(cachePath(root, "reel")), content);
        EXPECT_FALSE(fs::exists(cachePath(root, "reel") + ".part"));
    }
}

TEST_F(CacheTest, VerifyChecksEveryChunkAndTheLength) {
    const std::string content = randomBytes(size_t(MiB8 + 100), 8);
    const Asset asset = assetFor("a1", content);
    const std::string path = root + "/a1";
    std::string flipped = content;
    // Offset 5 of the second chunk, so a check that stopped after the first chunk would miss it.
    flipped[size_t(MiB8) + 5] ^= 0x20;
    Asset longer = asset;
    // The record now claims one byte more than its parts add up to, while the file still matches
    // the parts.
    longer.size += 1;
    Asset upper = asset;
    // Digits stay as they are and a-f become A-F: the digest is the same number, but the
    // comparison is by exact text.
    for (auto& ch : upper.integrity.parts[0].sha256) ch = char(std::toupper(ch));

    struct Case {
        const char* name;
        std::string file;
        Asset asset;
        std::string error;  // empty: accepted
    };
    // A file that is too long and one that is too short fail differently: the surplus byte is a
    // size mismatch, whereas the missing byte surfaces as a read error while the last chunk is
    // being read.
    const std::vector<Case> cases = {
        {"intact", content, asset, ""},
        {"extra byte at the end", content + "!", asset, "asset size mismatch"},
        {"byte changed in the last chunk", flipped, asset, "asset integrity mismatch"},
        {"parts shorter than the size", content, longer, "asset size mismatch"},
        {"uppercase digest", content, upper, "asset integrity mismatch"},
        {"ends early", content.substr(0, content.size() - 1), asset, "read " + path + ": unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.file);
        auto st = verifyAsset(path, c.asset);
        if (c.error.empty()) EXPECT_TRUE(st) << st.error().text();
        else EXPECT_EQ(st ? "" : st.error().text(), c.error);
    }
    auto missing = verifyAsset(root + "/nothing", asset);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(CacheTest, StatTakesRegularFilesOnly) {
    const std::string file = root + "/f";
    writeFile(file, "12345");
    // Access and modification time are set alike. The stamp counts nanoseconds, so 1700000000 s
    // and 123456789 ns become 1700000000123456789.
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(::symlink(file.c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0700), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so an entry like this has
    // to be turned down without waiting on it.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);

    // The link is followed: it yields the size and time of its target, 5 bytes, and not those of
    // the link itself.
    for (const char* name : {"/f", "/link"}) {
        auto s = statAsset(root + name);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(*s, (assetStamp{5, 1700000000123456789}));
    }
    for (const char* name : {"/dir", "/fifo"}) {
        auto s = statAsset(root + name);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "cache entry is not a file");
    }
    auto missing = statAsset(root + "/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(CacheTest, PruneRemovesOnlyUnkeptAssetFiles) {
    makeCacheDir();
    const std::string dir = cacheDir(root);
    // Consists of plain letters only, yet survives the pruning because of its length.
    const std::string longName(65, 'a');
    for (const std::string name : {"keep_me", "old-1", "old-1.part", "keep_me.part", "notes.txt", ".hidden",
                                   "sp ace", longName.c_str()})
        writeFile(dir + "/" + name, "x");
    ASSERT_EQ(::mkdir((dir + "/subdir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir + "/dangling").c_str()), 0);

    // Of all the entries only "old-1" and the dangling link go. Partial files stay even when their
    // asset is not kept, and so do directories and names that do not have the form of an asset id.
    pruneCache(root, {"keep_me"});

    // A set, because directory iteration has no defined order.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"keep_me", "old-1.part", "keep_me.part", "notes.txt", ".hidden", "sp ace",
                                           longName, "subdir"}));
    // A missing cache directory is no error.
    fs::remove_all(dir);
    pruneCache(root, {});
}

TEST_F(CacheTest, BackgroundVerificationReportsChangedFiles) {
    const std::string content = randomBytes(4096, 9);
    const Asset asset = assetFor("v", content);
    const std::string path = root + "/v";
    writeFile(path, content);
    auto stamp = statAsset(path);
    ASSERT_TRUE(stamp);

    auto good = verifyCachedAsset(path, asset, *stamp);
    EXPECT_EQ(good.id, "v");
    EXPECT_EQ(good.stamp, *stamp);
    EXPECT_FALSE(good.err);

    // The stamp was taken from an older state of the file: no verdict about the new content.
    assetStamp older = *stamp;
    // One nanosecond is enough to make the stamp differ.
    older.modified -= 1;
    auto changed = verifyCachedAsset(path, asset, older);
    ASSERT_TRUE(changed.err);
    EXPECT_EQ(changed.err->text(), "asset changed during verification");
    // The result carries the stamp the caller passed in, not the current one, so the caller can
    // tell which state of the file the answer refers to.
    EXPECT_EQ(changed.stamp, older);

    writeFile(path, content + "x");
    // The stamp is taken after the rewrite and therefore matches, which lets the check get as far
    // as the content.
    auto bad = verifyCachedAsset(path, asset, *statAsset(path));
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err->text(), "asset size mismatch");

    fs::remove(path);
    // A file that has vanished is reported as changed, not as missing.
    auto gone = verifyCachedAsset(path, asset, *stamp);
    ASSERT_TRUE(gone.err);
    EXPECT_EQ(gone.err->text(), "asset changed during verification");
}

}  // namespace
}  // namespace velkor
