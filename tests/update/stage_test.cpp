/*
 * Stages update packages into a temporary installation through stageUpdate and inspects what that
 * leaves on disk and in the server's request log. A typical test builds a ZIP with libzip, may
 * spoil its bytes, has the backend serve it, and passes the URL and the digest to stageUpdate in a
 * Command. The digest has to be taken after any spoiling, or the checksum comparison would refuse
 * the package before the check under test sees it. Failed stagings share one set of expectations,
 * expectPostponed, while successes are checked through next/, the pending marker and the progress
 * record. Free space and the announced steps are replaced through process-wide seams, which are
 * reset after every fixture test. The last tests call checkReleaseEntry alone, without server or
 * disk.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "../../tools/devbackend/test_backend.h"
#include "base/digest.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "base/seams.h"
#include "content/config.h"
#include "content/http_client.h"
#include "syscall_trace.h"
#include "test_dir.h"
#include "update/apply.h"
#include "update/progress.h"
#include "update/release_check.h"
#include "update/stage.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using devbackend::TestBackend;

// The limits are binary although the error texts say GB and MB. 1 GiB bounds both the free space
// wanted before a download and the sum of the declared entry sizes; 512 MiB bounds the package
// itself. The tests sit on each limit and one byte off it, so a decimal limit would fail them.
constexpr uint64_t GiB = 1073741824;
constexpr uint64_t MiB512 = 536870912;
// Lies below /api/device/releases/, the part of the backend that is sent the device token;
// SendsTheTokenOnlyToTheBackendsReleasePath depends on that.
const std::string kReleasePath = "/api/device/releases/0.7.17/velkor-update.zip";

// ---- packages made with libzip ------------------------------------------------------------

struct zipItem {
    // Goes into the archive as it stands, so a case can carry a name such as ../evil.txt.
    std::string name;
    // For a symlink this is the target, which is how a ZIP stores one; for a directory it is not
    // used.
    std::string data;
    // The defaults let a plain file be written as {name, data}. The cases initialise by position,
    // so the order of the fields must stay.
    enum Kind { file, directory, symlink } kind = file;
    // The CRC case needs this: in compressed data, spoil would not find its text.
    bool stored = false;  // no compression, so the bytes can be found and spoiled in the package
};

// A 64-byte ELF header for the given machine (62 = x86-64, 183 = arm64); that is all the
// release check reads of the executable.
std::string elfHeader(uint16_t machine) {
    // Starts from zeros, so every field not set below reads as 0.
    std::string h(64, '\0');
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would take it in as well.
    std::memcpy(h.data(), "\x7f" "ELF", 4);
    h[4] = 2;  // 64-bit
    h[5] = 1;  // little endian
    h[6] = 1;
    h[16] = 2;  // executable
    // The machine is a 16-bit field at offset 18, low byte first: 62 gives 3e 00, 183 gives b7 00.
    h[18] = char(machine & 0xff);
    h[19] = char(machine >> 8);
    return h;
}

// The values are pasted in without escaping, so they must hold no quotes or backslashes. The
// length counts too: the size limits below are worked out from releaseJSON().size(), which is 53
// bytes with the default arguments.
std::string releaseJSON(const std::string& arch = "amd64", const std::string& version = "0.7.17") {
    return R"({"os": "linux", "arch": ")" + arch + R"(", "version": ")" + version + R"("})";
}

// release.json and velkor: the least a release may hold.
std::vector<zipItem> basics() { return {{"release.json", releaseJSON()}, {"velkor", elfHeader(62)}}; }

// The extra items follow the two valid ones, so a refused extra entry is met when release.json and
// velkor have already been unpacked. The step test counts on exactly two unpacked entries there.
std::vector<zipItem> basicsWith(std::vector<zipItem> more) {
    auto items = basics();
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// The count includes release.json and velkor: manyFiles(257) adds f2.txt to f256.txt, 255 files.
// The names are unique, so each entry ends up as a file of its own.
std::vector<zipItem> manyFiles(int count) {
    auto items = basics();
    for (int i = int(items.size()); i < count; i++) items.push_back({"f" + std::to_string(i) + ".txt", "n"});
    return items;
}

// A failed read becomes the error text in angle brackets, so a comparison fails with the reason in
// its message instead of dereferencing an empty result.
std::string readAll(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : "<" + r.error().text() + ">";
}

// The package as bytes, written by libzip into `scratch` first.
std::string makeZip(const std::string& scratch, const std::vector<zipItem>& items) {
    // Failures come back as plain text rather than as a test failure here; that text is no
    // archive, so the staging expectations of the caller fail on it.
    int err = 0;
    // ZIP_TRUNCATE matters because the cases of a table reuse one scratch path; without it the
    // entries of the previous package would still be there.
    zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return "zip_open failed";
    for (const auto& item : items) {
        if (item.kind == zipItem::directory) {
            zip_dir_add(za, item.name.c_str(), 0);
            continue;
        }
        // The last argument 0 leaves the buffer with the caller: libzip reads it only in
        // zip_close, so the items must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
        zip_int64_t index = zip_file_add(za, item.name.c_str(), src, 0);
        // The archive takes over the source only when the add succeeds; after a failure it is
        // still ours to free.
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        if (item.stored) zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
        // Unix file modes sit in the upper 16 bits of the external attributes, and ZIP_OPSYS_UNIX
        // marks them as such. Without both, the entry would be an ordinary file holding a path.
        if (item.kind == zipItem::symlink)
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
    // The file is written here, not by the adds. When that fails the archive stays allocated, and
    // zip_discard has to release it.
    if (zip_close(za) != 0) {
        zip_discard(za);
        return "zip_close failed";
    }
    return readAll(scratch);
}

// Copies the bytes because ZIP fields lie at any offset and may be unaligned. ZIP numbers are
// little endian, which the x86-64 host reads directly.
uint32_t get32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t get16(const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
// Overwrites in place, so the length of the package and every offset stored in it stay valid.
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Rewrites the uncompressed size that the local and the central header declare for `name`,
// leaving the data and its CRC as they are: the package then lies about the entry's size.
std::function<void(std::string&)> declareSize(const std::string& name, uint32_t size) {
    // Captures by value, since the patch runs long after declareSize has returned. It must return
    // void for the ASSERT macros to compile.
    return [name, size](std::string& zip) {
        // Searched from the back, because the end record closes the archive while the same four
        // bytes could also turn up in entry data.
        size_t end = zip.rfind(std::string("PK\x05\x06", 4));
        ASSERT_NE(end, std::string::npos);
        // The end record holds the start of the central directory at offset 16 and the number of
        // entries at offset 10; the loop walks that many central headers.
        size_t at = get32(zip, end + 16);
        for (uint16_t n = get16(zip, end + 10); n > 0; n--) {
            ASSERT_EQ(get32(zip, at), 0x02014b50u);
            size_t nameLen = get16(zip, at + 28);
            if (zip.compare(at + 46, nameLen, name) == 0) {
                // A central header keeps the position of its local header at offset 42, which is
                // the way to the second copy of the size.
                size_t local = get32(zip, at + 42);
                ASSERT_EQ(get32(zip, local), 0x04034b50u);
                // Both copies are changed to the same value. If they differed, the package could
                // be refused for the disagreement instead of for what the data decompresses to.
                put32(zip, at + 24, size);
                put32(zip, local + 22, size);
                return;
            }
            // A central header is 46 fixed bytes followed by the name, the extra field and the
            // comment, all of variable length. For notes.txt without the last two, the next header
            // starts 55 bytes on.
            at += 46 + nameLen + get16(zip, at + 30) + get16(zip, at + 32);
        }
        // A mistyped name fails the case here instead of serving an untouched package.
        FAIL() << name << " not in the package";
    };
}

// Flips one byte of a stored entry's data, found by its text.
std::function<void(std::string&)> spoil(const std::string& text) {
    return [text](std::string& zip) {
        // The entry must be stored uncompressed for its text to be found. Flipping 0x20 turns the
        // first s of "spoiled text" into S: the length still fits and only the CRC no longer does.
        size_t at = zip.find(text);
        ASSERT_NE(at, std::string::npos);
        zip[at] ^= 0x20;
    };
}

// ---- the fixture ------------------------------------------------------------------------------

std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Maps each relative path to its content, with "<dir>" for a directory, so comparing two
    // snapshots shows added, missing and changed files as well as stray folders.
    std::map<std::string, std::string> files;
    // With the error code, a directory that does not exist gives an empty map instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        auto rel = fs::relative(e.path(), dir).string();
        files[rel] = e.is_regular_file() ? readAll(e.path()) : "<dir>";
    }
    return files;
}

// The mask can only be read by setting another one, so it is put back at once. It belongs to the
// whole process: call this when no other thread is creating files.
mode_t currentUmask() {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// One backend and one fresh installation per test. The cases inside a test share both, so each
// staging also has to cope with what the one before it left.
class StageTest : public ::testing::Test {
protected:
    TestBackend backend;
    TestDir dir;
    // A folder inside the temporary directory rather than the directory itself, so that scratch
    // can lie beside the installation without becoming part of it.
    std::string root;
    std::string scratch;
    // The content of app/ before any staging; staging must leave it exactly so, whether it
    // succeeds or fails.
    std::map<std::string, std::string> app;
    // Built from backend.origin(), so backend has to be declared before it: members are
    // initialised in declaration order.
    Config config{backend.origin(), "tok-7", "dev-3", "Lobby"};

    void SetUp() override {
        root = dir.path + "/root";
        scratch = dir.path + "/package.zip";
        ASSERT_TRUE(makeDirs(appDir(root)));
        // The contents are placeholders to compare against; nothing here is run.
        ASSERT_TRUE(atomicWrite(executablePath(root), "the running player"));
        ASSERT_TRUE(atomicWrite(setupScriptPath(root), "print('setup')"));
        ASSERT_TRUE(atomicJSON(configPath(root), config));
        // Taken last, once the installation is complete.
        app = snapshot(appDir(root));
    }
    // The seams outlive a test, while the functions put into them refer to locals of its body;
    // left in place, a later test would call into dead variables.
    void TearDown() override { resetSeams(); }

    // Serves the package at `path` and returns its digest.
    std::string serve(const std::string& package, const std::string& path = kReleasePath) {
        // The digest is that of the bytes served, so a package has to be patched before it comes
        // here.
        backend.serveMedia(path, std::make_shared<const std::string>(package));
        return sha256Hex(package);
    }

    // The id is the same for every command: the tests look for cmd-42 in the marker and in
    // next/update-id, and use cmd-old for traces of an earlier staging.
    Command command(const std::string& url, const std::string& sha256, const std::string& version = "0.7.17") {
        Command c;
        c.id = "cmd-42";
        c.action = "update_application";
        c.payload.url = url;
        c.payload.sha256 = sha256;
        c.payload.version = version;
        return c;
    }
    std::string url(const std::string& path = kReleasePath) { return backend.origin() + path; }

    // What every failure must leave behind.
    void expectPostponed(const std::string& label) {
        // next/ is not checked, because a staging that fails while unpacking may leave a partial
        // one. What matters is that no marker points at it.
        SCOPED_TRACE(label);
        EXPECT_FALSE(fs::exists(releaseZipPath(root)));
        EXPECT_FALSE(fs::exists(updatePendingPath(root)));
        EXPECT_EQ(snapshot(appDir(root)), app);
        auto progress = readProgress(root);
        // ASSERT leaves only this helper, not the test that called it; it protects the two lines
        // below from an empty record.
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->Phase, kPhasePostponed);
        EXPECT_TRUE(progress->Finished);
    }
};

// ---- what the package holds -------------------------------------------------------------------

TEST_F(StageTest, RejectsBadPackagesWithTheirMessage) {
    struct Case {
        std::string label;
        std::vector<zipItem> items;
        std::string want;  // "{root}" stands for the installation root
        // Runs on the finished package, before its digest is taken.
        std::function<void(std::string&)> patch = nullptr;
        // The version the command offers, as opposed to the one written in release.json.
        std::string version = "0.7.17";
    };
    // What release.json and velkor declare together: 53 + 64 = 117 bytes. Declaring 1073741707 for
    // big.txt therefore brings the total to exactly 1 GiB, and one more goes over it.
    const uint64_t basicsSize = releaseJSON().size() + 64;
    // The cases run in turn on one installation. "no executable" thus also needs next/ to be
    // emptied first: a velkor unpacked by an earlier case would otherwise satisfy it. The cases
    // from there on pass every entry check and fail on the unpacked release as a whole.
    const std::vector<Case> cases = {
        {"257 entries", manyFiles(257), "too many release files"},
        {"parent folder", basicsWith({{"../evil.txt", "x"}}), "unsafe release entry"},
        {"two dots inside a name", basicsWith({{"a..txt", "x"}}), "unsafe release entry"},
        {"drive letter", basicsWith({{"C:x.txt", "x"}}), "unsafe release entry"},
        {"absolute name", basicsWith({{"/notes.txt", "x"}}), "unsafe release entry"},
        {"backslash parent", basicsWith({{"..\\notes.txt", "x"}}), "unsafe release entry"},
        {"symbolic link", basicsWith({{"notes.txt", "/etc/passwd", zipItem::symlink}}), "unsafe release entry"},
        {"subfolder", basicsWith({{"docs/readme.txt", "x"}}), "release files must be at ZIP root"},
        {"backslash subfolder", basicsWith({{"docs\\readme.txt", "x"}}), "release files must be at ZIP root"},
        {"Logo.png", basicsWith({{"Logo.png", "x"}}), "unsupported release file"},
        {"setup.sh", basicsWith({{"setup.sh", "x"}}), "unsupported release file"},
        {"update-screen.py", basicsWith({{"update-screen.py", "x"}}), "unsupported release file"},
        {"network-background.png", basicsWith({{"network-background.png", "x"}}), "unsupported release file"},
        // Declared sizes adding up to exactly 1 GiB pass the total, so the lie shows when the
        // entry is read; one byte more is refused before anything is read.
        {"1 GiB declared", basicsWith({{"big.txt", "small"}}), "invalid release entry length",
         declareSize("big.txt", uint32_t(GiB - basicsSize))},
        {"1 GiB and a byte declared", basicsWith({{"big.txt", "small"}}), "release expands beyond 1 GB",
         declareSize("big.txt", uint32_t(GiB - basicsSize + 1))},
        {"decompresses to a byte more", basicsWith({{"notes.txt", "twelve bytes"}}), "invalid release entry length",
         declareSize("notes.txt", 11)},
        {"decompresses to a byte less", basicsWith({{"notes.txt", "twelve bytes"}}), "invalid release entry length",
         declareSize("notes.txt", 13)},
        {"CRC mismatch", basicsWith({{"notes.txt", "spoiled text", zipItem::file, true}}), "invalid release entry length",
         spoil("spoiled text")},
        {"no executable", {{"release.json", releaseJSON()}}, "open {root}/next/velkor: No such file or directory"},
        {"arm64 release", {{"release.json", releaseJSON("arm64")}, {"velkor", elfHeader(183)}},
         "release is for a different platform"},
        {"arm64 executable", {{"release.json", releaseJSON()}, {"velkor", elfHeader(183)}},
         "wrong Linux binary architecture"},
        {"release version with a trailing space", {{"release.json", releaseJSON("amd64", "0.7.17 ")}, {"velkor", elfHeader(62)}},
         "release version does not match update offer"},
        {"offered version with a trailing space", basics(), "release version does not match update offer", nullptr,
         "0.7.17 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string package = makeZip(scratch, c.items);
        // Before serve, so that the digest covers the damage and the refusal comes from reading
        // the archive, not from the checksum.
        if (c.patch) c.patch(package);
        std::string sha = serve(package);
        auto st = stageUpdate(root, command(url(), sha, c.version));
        ASSERT_FALSE(st);
        std::string want = c.want;
        // The root is a new temporary path on each run, so the table can only hold a marker for
        // it; 6 is the length of "{root}".
        if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root);
        EXPECT_EQ(st.error().text(), want);
        expectPostponed(c.label);
    }
}

TEST_F(StageTest, ArchiveOpenErrorsComeFromLibzip) {
    // Its digest is right, so the download and the checksum pass and opening the archive is the
    // first thing that can fail.
    std::string sha = serve("this is not a zip archive at all");
    auto st = stageUpdate(root, command(url(), sha));
    ASSERT_FALSE(st);
    zip_error_t err;
    // The expected text is taken from libzip itself, so the test does not depend on the wording of
    // the installed release.
    zip_error_init_with_code(&err, ZIP_ER_NOZIP);
    EXPECT_EQ(st.error().text(), zip_error_strerror(&err));
    // Only after the comparison: the message may be memory that belongs to err.
    zip_error_fini(&err);
    expectPostponed("not a zip");
}

// The entry count comes from the end-of-central-directory record before libzip reads the
// directory itself: a package that declares a million entries is refused on that number.
TEST_F(StageTest, EntryCountIsReadFromTheEndRecordFirst) {
    auto declareEntries = [](uint16_t count16, uint64_t count64) {
        return [count16, count64](std::string& zip) {
            const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
            ASSERT_NE(end, std::string::npos);
            // Offsets 8 and 10 are the entries on this disk and in total; a package on a single
            // disk has the same number in both. 0xffff in them refers the reader to the ZIP64
            // record.
            std::memcpy(zip.data() + end + 8, &count16, 2);
            std::memcpy(zip.data() + end + 10, &count16, 2);
            if (count64 == 0) return;
            // A ZIP64 record and its locator, placed right before the classic record.
            std::string record64(56, '\0'), locator(20, '\0');
            const uint32_t sig64 = 0x06064b50, sigLocator = 0x07064b50, disks = 1;
            // The record's size field leaves out its own first 12 bytes, so 56 gives 44. The
            // record is inserted where the classic one now starts, hence its position is end.
            const uint64_t size64 = 44, at64 = end;
            std::memcpy(record64.data(), &sig64, 4);
            // As in the classic record, the count appears twice, at offsets 24 and 32. The
            // directory's size and position stay zero, so the number alone has to be enough for
            // the refusal.
            std::memcpy(record64.data() + 4, &size64, 8);
            std::memcpy(record64.data() + 24, &count64, 8);
            std::memcpy(record64.data() + 32, &count64, 8);
            std::memcpy(locator.data(), &sigLocator, 4);
            std::memcpy(locator.data() + 8, &at64, 8);
            std::memcpy(locator.data() + 16, &disks, 4);
            // Moves the classic record 76 bytes back and nothing before it, so the position kept
            // in the locator stays right.
            zip.insert(end, record64 + locator);
        };
    };
    struct Case {
        std::string label;
        std::function<void(std::string&)> patch;
    } cases[] = {
        {"257 declared in the classic record", declareEntries(257, 0)},
        {"a million declared in the ZIP64 record", declareEntries(0xffff, 1000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The package really holds two entries, so "too many release files" can only come from the
        // declared number.
        std::string package = makeZip(scratch, basics());
        c.patch(package);
        auto st = stageUpdate(root, command(url(), serve(package)));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "too many release files");
        expectPostponed(c.label);
    }
}

TEST_F(StageTest, ReleaseInfoIsBoundedBeforeItIsRead) {
    // A plain directory outside the installation: validateRelease is called directly, with no
    // package or download.
    const std::string rel = dir.path + "/release";
    ASSERT_TRUE(makeDirs(rel));
    ASSERT_TRUE(atomicWrite(rel + "/velkor", elfHeader(62)));
    // Pads to exactly the given length: the 2 stands for the closing quote and brace. The total
    // must be at least head.size() + 2, or the unsigned subtraction wraps around to a huge count.
    auto withPadding = [](size_t total) {
        std::string head = R"({"os":"linux","arch":"amd64","version":"0.7.17","pad":")";
        return head + std::string(total - head.size() - 2, 'x') + "\"}";
    };
    // 65536 bytes (64 KiB) is the largest release.json accepted; the same valid JSON with one byte
    // more is refused for its length alone.
    ASSERT_TRUE(atomicWrite(rel + "/release.json", withPadding(65536)));
    EXPECT_TRUE(validateRelease(rel, "linux", "amd64"));
    ASSERT_TRUE(atomicWrite(rel + "/release.json", withPadding(65537)));
    auto st = validateRelease(rel, "linux", "amd64");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "read " + rel + "/release.json: file too large");
}

// A marker of an earlier staging never outlives the start of the next one, so it cannot end up
// naming a release that this staging left half-written.
TEST_F(StageTest, EarlierMarkerGoesBeforeNextChanges) {
    const std::string good = makeZip(scratch, basics());
    // setup.sh comes third, so this staging fails when next/ already holds two files, which is the
    // state an old marker must not point at.
    const std::string bad = makeZip(scratch, basicsWith({{"setup.sh", "x"}}));
    struct Case {
        std::string label;
        std::string package;
        bool staged;
    } cases[] = {{"new staging succeeds", good, true}, {"new staging fails while unpacking", bad, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The marker and the id in next/ agree, as after a complete earlier staging, so both must
        // go or be replaced.
        ASSERT_TRUE(atomicWrite(updatePendingPath(root), R"({"id":"cmd-old","sha256":"00"})"));
        ASSERT_TRUE(atomicWrite(releaseUpdateIdPath(nextDir(root)), "cmd-old"));
        auto st = stageUpdate(root, command(url(), serve(c.package)));
        EXPECT_EQ(bool(st), c.staged);
        if (c.staged) {
            EXPECT_EQ(readAll(releaseUpdateIdPath(nextDir(root))), "cmd-42");
            EXPECT_NE(readAll(updatePendingPath(root)).find("\"cmd-42\""), std::string::npos);
        } else {
            expectPostponed(c.label);
            EXPECT_FALSE(fs::exists(releaseUpdateIdPath(nextDir(root)))) << "a partial next/ names no update";
        }
    }
}

// Wherever the power goes during a staging, the applier that runs next finds no marker, or a
// marker whose release is all there and carries its id: a cut can cost an update, never
// install half of one. The disk is checked at every step of the staging, as a cut there leaves it.
TEST_F(StageTest, AtEveryStepTheMarkerNamesNothingOrAWholeReleaseOfItsOwn) {
    // Three entries give three "entry-unpacked" steps; the bad package gives two, since its third
    // entry is refused.
    const std::vector<zipItem> good = basicsWith({{"notes.txt", "n"}});
    const std::vector<zipItem> bad = basicsWith({{"setup.sh", "x"}});
    // Common to both outcomes. The marker has to go first: removing next/ before it would leave,
    // after a cut, a marker whose release is gone.
    const std::vector<std::string> start = {"marker-removed", "leftovers-removed", "package-created", "next-created"};
    struct Case {
        std::string label;
        std::vector<zipItem> items;
        // The order is part of the check: the id is written once all entries are there, the marker
        // after the id, and the package goes last.
        std::vector<std::string> after;  // the steps after `start`
    } cases[] = {
        {"staged", good, {"entry-unpacked", "entry-unpacked", "entry-unpacked", "update-id-written", "marker-written", "package-removed"}},
        {"refused while unpacking", bad, {"entry-unpacked", "entry-unpacked", "package-removed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An earlier staging, complete, with its marker.
        fs::remove_all(nextDir(root));
        ASSERT_TRUE(atomicWrite(nextDir(root) + "/release.json", releaseJSON()));
        ASSERT_TRUE(atomicWrite(nextDir(root) + "/velkor", elfHeader(62)));
        ASSERT_TRUE(atomicWrite(releaseUpdateIdPath(nextDir(root)), "cmd-old"));
        ASSERT_TRUE(atomicWrite(updatePendingPath(root), R"({"id":"cmd-old","sha256":"00"})"));

        std::vector<std::string> seen;
        // Called from inside stageUpdate at each step, so it sees the disk as a power cut at that
        // point would leave it.
        seams().updateStep = [&](std::string_view step) {
            seen.emplace_back(step);
            auto marker = readJSONValue(updatePendingPath(root));
            // Without a marker the applier has nothing to install, so the state of next/ does not
            // matter.
            if (!marker) return;
            SCOPED_TRACE("at " + std::string(step));
            // The two defaults differ on purpose: a missing id in next/ and a missing id in the
            // marker must not count as a match.
            EXPECT_EQ(releaseUpdateId(nextDir(root)).value_or("none"), marker->value("id", ""));
            EXPECT_TRUE(validateRelease(nextDir(root), kReleaseOS, kReleaseArch));
        };
        (void)stageUpdate(root, command(url(), serve(makeZip(scratch, c.items))));
        auto want = start;
        want.insert(want.end(), c.after.begin(), c.after.end());
        // Also makes sure that the callback ran at all; without it, the checks inside could pass
        // by never being reached.
        EXPECT_EQ(seen, want);
        // The callback refers to this round's `seen`, which ends with the loop body.
        resetSeams();
    }
}

// What a cut staging left (the package, a partial next/) is gone before free space is measured,
// and the unpacked files need room beside the downloaded package.
TEST_F(StageTest, FreeSpaceCountsWithoutLeftoversAndForTheUnpackedFiles) {
    const std::string package = makeZip(scratch, basicsWith({{"notes.txt", std::string(5000, 'n')}}));
    const std::string sha = serve(package);
    // 53 + 64 + 5000 = 5117 bytes. The repeated letter packs to far less, so a check against the
    // package's own size would wrongly let 5116 free bytes through.
    const uint64_t unpacked = releaseJSON().size() + 64 + 5000;
    struct Case {
        std::string label;
        bool leftovers;
        uint64_t freeForUnpacking;  // what the disk has left once the package is down
        bool staged;
    } cases[] = {
        {"leftovers of a cut staging", true, GiB, true},
        {"room for the unpacked files", false, unpacked, true},
        {"a byte short for the unpacked files", false, unpacked - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // 4096 bytes is deliberately not the size of the package, so that the seam below can tell
        // this leftover from a finished download.
        if (c.leftovers) {
            ASSERT_TRUE(atomicWrite(releaseZipPath(root), std::string(4096, 'z')));
            ASSERT_TRUE(atomicWrite(nextDir(root) + "/velkor", "half"));
        }
        // Leftovers take the disk below 1 GiB; a downloaded package leaves what the case says.
        seams().freeSpace = [&](const std::string&) -> Result<uint64_t> {
            // This also catches the later cases, where next/ is still there from the staging
            // before.
            if (fs::exists(nextDir(root)) && !fs::exists(releaseZipPath(root))) return GiB - 1;
            // A package file of full size means that the download is done and this is the question
            // about room for the unpacked files.
            if (fs::exists(releaseZipPath(root)) && fs::file_size(releaseZipPath(root)) == package.size())
                return c.freeForUnpacking;
            return fs::exists(releaseZipPath(root)) ? GiB - 1 : GiB;
        };
        auto st = stageUpdate(root, command(url(), sha));
        if (c.staged) {
            EXPECT_TRUE(st) << st.error().text();
            EXPECT_EQ(readAll(nextDir(root) + "/notes.txt"), std::string(5000, 'n'));
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "update needs 1 GB of free disk space");
            expectPostponed(c.label);
        }
        fs::remove(updatePendingPath(root));
    }
}

// ---- before and during the download -----------------------------------------------------------

TEST_F(StageTest, RejectsTheSourceBeforeAnyDownload) {
    const std::string sha = serve(makeZip(scratch, basics()));
    // Without the scheme, so that the cases can put http or user information in front of the
    // address the server really has.
    const std::string hostPort = "127.0.0.1:" + std::to_string(backend.port());
    struct Case {
        std::string label;
        std::string url;
        std::string sha256;
    };
    // Each case spoils either the URL or the digest and leaves the other usable, so the refusal
    // can be traced to one of them. The digest must have exactly 64 characters: one fewer and one
    // more are both refused.
    const std::vector<Case> cases = {
        {"http", "http://" + hostPort + kReleasePath, sha},
        {"user information", "https://user@" + hostPort + kReleasePath, sha},
        {"user and password", "https://user:pw@" + hostPort + kReleasePath, sha},
        {"empty user information", "https://@" + hostPort + kReleasePath, sha},
        {"not a URL", "velkor-update.zip", sha},
        {"63 digits", url(), sha.substr(1)},
        {"65 digits", url(), sha + "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto st = stageUpdate(root, command(c.url, c.sha256));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "invalid update source");
        expectPostponed(c.label);
    }
    // Checked after all cases: the refusal has to come before a connection is used, not after a
    // request was answered.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(StageTest, NeedsOneGigabyteFree) {
    const std::string sha = serve(makeZip(scratch, basics()));
    struct Case {
        std::string label;
        // Holds an error as well as a number: when the free space cannot be determined, the
        // staging goes ahead.
        Result<uint64_t> free;
        bool staged;
    };
    const std::vector<Case> cases = {
        {"a byte short", GiB - 1, false},
        {"exactly 1 GiB", GiB, true},
        {"unknown", std::unexpected(Error{"statvfs failed", EIO}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Keeps the path the staging asked about, which must be the installation root, since that
        // is where the package and next/ are written.
        std::string asked;
        seams().freeSpace = [&](const std::string& path) {
            asked = path;
            return c.free;
        };
        fs::remove(updatePendingPath(root));
        // The log adds up over the cases; cleared here, an empty one proves that this refusal came
        // before the download.
        backend.clearRequests();
        auto st = stageUpdate(root, command(url(), sha));
        EXPECT_EQ(asked, root);
        if (c.staged) {
            EXPECT_TRUE(st) << st.error().text();
            EXPECT_TRUE(fs::exists(updatePendingPath(root)));
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), "update needs 1 GB of free disk space");
            EXPECT_TRUE(backend.requests().empty());
            expectPostponed(c.label);
        }
    }
}

TEST_F(StageTest, HttpAndChecksumFailures) {
    const std::string package = makeZip(scratch, basics());
    const std::string sha = serve(package);
    backend.on("GET", "/api/device/releases/gone.zip", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such release", "text/plain");
    });

    // A transport error is the client's own text, unchanged.
    const std::string refused = "https://127.0.0.1:1" + kReleasePath;
    HttpRequest probe{"GET", refused, {}, std::nullopt};
    // The same request made directly gives the text to expect; staging has to pass it on without a
    // prefix of its own.
    auto direct = HttpClient::shared().exchange(Context(), probe, HttpSink{});
    ASSERT_FALSE(direct);

    struct Case {
        std::string label;
        std::string url;
        std::string sha256;
        std::string want;
    };
    std::string wrong = sha;
    // Changes one digit to another valid one, so the digest keeps its form and is certain to
    // differ.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // Sixty-four times g has the right length and so passes the source check; it is refused only
    // when the digests are compared.
    const std::vector<Case> cases = {
        {"404", url("/api/device/releases/gone.zip"), sha, "release HTTP 404"},
        {"other digest", url(), wrong, "release checksum mismatch"},
        {"not hexadecimal", url(), std::string(64, 'g'), "release checksum mismatch"},
        {"connection refused", refused, sha, direct.error().text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto st = stageUpdate(root, command(c.url, c.sha256));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.want);
        expectPostponed(c.label);
    }
}

std::string zerosDigest(uint64_t n) {
    // Hashes the zeros in 1 MiB pieces, 512 rounds for 512 MiB, so the whole body never has to be
    // in memory.
    static const std::string block(1 << 20, '\0');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (uint64_t left = n; left > 0;) {
        // The last piece may be shorter than a block.
        size_t take = size_t(std::min<uint64_t>(left, block.size()));
        EVP_DigestUpdate(ctx, block.data(), take);
        left -= take;
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned char b : md) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// Bodies around the 512 MiB limit are generated as the server sends them, with a declared
// length or chunked.
TEST_F(StageTest, DownloadLimitIs512MiB) {
    // Static because the server reads it while sending, after the handler has returned, and
    // because the inner functions can then use it without capturing it.
    static const std::string block(1 << 20, '\0');
    auto zeros = [](uint64_t n, bool declared) {
        return [n, declared](const httplib::Request&, httplib::Response& res) {
            // Holds n by value, as it is called again and again once the handler is done.
            auto provide = [n](size_t offset, httplib::DataSink& sink) {
                // The chunked form has no length to stop at, so the end must be signalled
                // explicitly.
                if (offset >= n) {
                    sink.done();
                    return true;
                }
                // For 512 MiB and a byte this makes at most 1 MiB per call, with the odd byte in a
                // last write of its own.
                return sink.write(block.data(), size_t(std::min<uint64_t>(block.size(), n - offset)));
            };
            // A declared length can give the excess away before the body is read; in the chunked
            // form it only shows while counting the bytes that arrive.
            if (declared)
                res.set_content_provider(size_t(n), "application/zip",
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
            else
                res.set_chunked_content_provider("application/zip", provide);
        };
    };
    backend.on("GET", "/api/device/releases/exact.zip", zeros(MiB512, true));
    backend.on("GET", "/api/device/releases/over.zip", zeros(MiB512 + 1, true));
    backend.on("GET", "/api/device/releases/over-chunked.zip", zeros(MiB512 + 1, false));

    zip_error_t err;
    zip_error_init_with_code(&err, ZIP_ER_NOZIP);
    const std::string notZip = zip_error_strerror(&err);
    zip_error_fini(&err);
    struct Case {
        std::string label;
        std::string path;
        std::string want;
    };
    // The exact size is downloaded and its digest matches: only the archive check refuses it.
    const std::vector<Case> cases = {
        {"exactly 512 MiB", "/api/device/releases/exact.zip", notZip},
        {"a byte more", "/api/device/releases/over.zip", "release download failed or exceeds 512 MB"},
        {"a byte more, no length", "/api/device/releases/over-chunked.zip", "release download failed or exceeds 512 MB"},
    };
    // Matches the exact size only. The two larger bodies must be refused for their size, and their
    // message shows that it was not the checksum that stopped them.
    const std::string sha = zerosDigest(MiB512);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto st = stageUpdate(root, command(url(c.path), sha));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.want);
        expectPostponed(c.label);
    }
}

TEST_F(StageTest, SendsTheTokenOnlyToTheBackendsReleasePath) {
    const std::string sha = serve(makeZip(scratch, basics()));
    backend.serveMedia("/files/velkor-update.zip", std::make_shared<const std::string>(makeZip(scratch, basics())));
    // The same server under another name: the request arrives, so a token sent along would show in
    // the log. Equal ports do not make it the backend's origin.
    const std::string localhost = "https://localhost:" + std::to_string(backend.port());
    struct Case {
        std::string label;
        std::string url;
        bool configured;
        std::string authorization;  // empty: none
        std::string token = "tok-7";
    };
    const std::vector<Case> cases = {
        {"backend release path", url(), true, "Bearer tok-7"},
        {"another host name, same port", localhost + kReleasePath, true, ""},
        {"another path", url("/files/velkor-update.zip"), true, ""},
        {"prefix without its slash", url("/api/device/releasesX/velkor-update.zip"), true, ""},
        {"empty token", url(), true, "", ""},
        {"no configuration", url(), false, ""},
    };
    backend.serveMedia("/api/device/releasesX/velkor-update.zip", std::make_shared<const std::string>(makeZip(scratch, basics())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Config saved = config;
        saved.token = c.token;
        ASSERT_TRUE(atomicJSON(configPath(root), saved));
        // Without a configuration there is neither an origin to compare with nor a token to send,
        // yet the download must still work.
        if (!c.configured) fs::remove(configPath(root));
        backend.clearRequests();
        auto st = stageUpdate(root, command(c.url, sha));
        EXPECT_TRUE(st) << st.error().text();
        auto reqs = backend.requests();
        // Exactly one request, so the headers checked below are those of the download.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].header("User-Agent"), "velkor-updater/0.7.16");
        // Presence is checked apart from the value: an Authorization header with nothing in it
        // would pass the comparison below when none is wanted.
        EXPECT_EQ(reqs[0].has("Authorization"), !c.authorization.empty());
        EXPECT_EQ(reqs[0].header("Authorization"), c.authorization);
    }
}

// The server holds the second half of the body back until the progress record shows the first.
TEST_F(StageTest, ReportsTheDownloadAgainstTheDeclaredLength) {
    const std::string package = makeZip(scratch, basics());
    const std::string sha = sha256Hex(package);
    const size_t half = package.size() / 2;
    struct Case {
        std::string label;
        bool declared;
        // The total the progress record must show; -1 stands for a length the server did not
        // declare.
        int64_t total;
    };
    const std::vector<Case> cases = {
        {"declared length", true, int64_t(package.size())},
        {"chunked", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<updateProgress> seen;
        // Runs on the server's side and refers to locals of this round. That holds because
        // stageUpdate returns only when the body is through, and the next round registers a new
        // handler.
        auto provide = [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= package.size()) {
                sink.done();
                return true;
            }
            if (offset == 0) return sink.write(package.data(), half);
            // Waits at most 500 times 10 ms, 5 seconds, and then sends the rest anyway: a record
            // that never comes fails the test at ASSERT_TRUE(seen) instead of hanging it.
            for (int i = 0; i < 500 && !seen; i++) {
                if (auto p = readProgress(root); p && p->Phase == kPhaseDownloading) seen = *p;
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return sink.write(package.data() + offset, package.size() - offset);
        };
        backend.on("GET", kReleasePath, [&](const httplib::Request&, httplib::Response& res) {
            if (c.declared)
                res.set_content_provider(package.size(), "application/zip",
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
            else
                res.set_chunked_content_provider("application/zip", provide);
        });
        auto st = stageUpdate(root, command(url(), sha));
        ASSERT_TRUE(st) << st.error().text();
        ASSERT_TRUE(seen);
        // The second half had not been sent when the record was read, so any figure above half the
        // package would be invented.
        EXPECT_GT(seen->Bytes, 0);
        EXPECT_LE(seen->Bytes, int64_t(half));
        EXPECT_EQ(seen->Total, c.total);
        EXPECT_FALSE(seen->Finished);
    }
}

// ---- success -----------------------------------------------------------------------------------

TEST_F(StageTest, StagesTheReleaseIntoNext) {
    // Covers the kinds of entries that are accepted: a folder, which leaves no trace in next/,
    // extensions in mixed case, and the names allowed one by one.
    std::vector<zipItem> items = {
        {"docs/", "", zipItem::directory},
        {"release.json", releaseJSON()},
        {"velkor", elfHeader(62) + "code"},
        {"README.MD", "# read me"},
        {"notes.Txt", "notes"},
        {"extra.json", "{}"},
        {"logo.png", "png bytes"},
        {"onboard.py", "print('hello')"},
    };
    const std::string package = makeZip(scratch, items);
    const std::string sha = sha256Hex(package);
    std::string upper = sha;
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // have.
    for (char& ch : upper) ch = char(std::toupper((unsigned char)ch));
    std::optional<updateProgress> duringRequest;
    backend.on("GET", kReleasePath, [&](const httplib::Request&, httplib::Response& res) {
        // Read while the request is being answered, before the first byte of the body, so it must
        // still show the preparing phase.
        if (auto p = readProgress(root)) duringRequest = *p;
        res.set_content(package, "application/zip");
    });
    // Left over from an earlier attempt: the new run starts from an empty next/.
    ASSERT_TRUE(makeDirs(nextDir(root)));
    // Must be gone afterwards; the comparison of the whole directory would show it.
    ASSERT_TRUE(atomicWrite(nextDir(root) + "/stale.txt", "old"));

    auto st = stageUpdate(root, command(url(), upper));
    ASSERT_TRUE(st) << st.error().text();

    std::map<std::string, std::string> want;
    // The folder is left out here, so a docs/ created in next/ makes the snapshots differ.
    for (const auto& item : items)
        if (item.kind == zipItem::file) want[item.name] = item.data;
    want["update-id"] = "cmd-42";  // the release names the update that staged it
    EXPECT_EQ(snapshot(nextDir(root)), want);
    struct stat info {};
    ASSERT_EQ(::stat(nextDir(root).c_str(), &info), 0);
    // The directory and the executable are open to the owner alone; the other files follow the
    // umask, which gives 0644 under 022.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((nextDir(root) + "/velkor").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((nextDir(root) + "/notes.Txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~currentUmask());

    // The marker keeps the digest as the command gave it, in capitals, although the comparison
    // ignored the case.
    EXPECT_EQ(readAll(updatePendingPath(root)), "{\n  \"id\": \"cmd-42\",\n  \"sha256\": \"" + upper + "\"\n}");
    EXPECT_FALSE(fs::exists(releaseZipPath(root)));
    EXPECT_EQ(snapshot(appDir(root)), app);
    ASSERT_TRUE(duringRequest);
    EXPECT_EQ(duringRequest->Phase, kPhasePreparing);
    auto progress = readProgress(root);
    ASSERT_TRUE(progress);
    // Not finished, because the release is only staged: swapping it into app/ is still to come.
    EXPECT_EQ(progress->Phase, kPhaseInstalling);
    EXPECT_FALSE(progress->Finished);
}

// next/ is made durably before the first file goes into it, so a power cut cannot keep the
// files and lose the directory entry that holds them.
TEST(StageDurability, NextIsCreatedDurably) {
    if (!straceAvailable()) GTEST_SKIP() << "needs /usr/bin/strace";
    // Runs the test above again under strace and finds it by name, so renaming that test means
    // changing this line too.
    auto trace = traceTest("StageTest.StagesTheReleaseIntoNext", "mkdir,openat,fsync");
    ASSERT_FALSE(trace.empty());
    // The test leaves a stale next/ made by itself first; the staging's own mkdir comes second.
    std::vector<std::string> staging;
    bool seenFirst = false;
    for (const auto& line : trace) {
        // Relies on the traced test creating next/ itself before it stages. Without that, the
        // staging's own mkdir would be the one skipped here.
        if (line.find(" mkdir(") != std::string::npos && line.find("/root/next\"") != std::string::npos && !seenFirst) {
            seenFirst = true;
            continue;
        }
        if (seenFirst) staging.push_back(line);
    }
    // release.json stands for the first file: the docs/ entry before it in that package writes
    // nothing.
    EXPECT_TRUE(syncedAfter(staging, "mkdir", "/root/next", "/root/next/release.json"));
}

TEST_F(StageTest, AcceptsTheLimitsAndAnEmptyOfferedVersion) {
    struct Case {
        std::string label;
        // The second case offers no version, which turns the version comparison off: 9.9.9 is then
        // as good as any other.
        std::vector<zipItem> items;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"256 entries", manyFiles(256), "0.7.17"},
        {"no offered version", {{"release.json", releaseJSON("amd64", "9.9.9")}, {"velkor", elfHeader(62)}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(updatePendingPath(root));
        std::string sha = serve(makeZip(scratch, c.items));
        auto st = stageUpdate(root, command(url(), sha, c.version));
        ASSERT_TRUE(st) << st.error().text();
        // 256 entries give 257 files and the two of the second case give 3, since update-id is
        // added to the release's own.
        EXPECT_EQ(snapshot(nextDir(root)).size(), c.items.size() + 1) << "every entry and the update id";
        EXPECT_TRUE(fs::exists(updatePendingPath(root)));
        EXPECT_FALSE(fs::exists(releaseZipPath(root)));
    }
}

// ---- the entry check alone ----------------------------------------------------------------------

TEST(CheckReleaseEntry, DecidesEachEntry) {
    struct Case {
        releaseEntry entry;
        std::string want;  // the file name, "skip", or the error text
    };
    // The wanted texts also fix the order of the checks. "docs/../velkor" is unsafe before it is a
    // subfolder, and a folder with the third field set is refused rather than skipped. Fixed names
    // such as velkor and logo.png match in exact case, the extensions .md, .txt and .json in any.
    // The name with a zero byte gives its length, 14, or it would end at notes.txt and pass.
    const std::vector<Case> cases = {
        {{"velkor"}, "velkor"},
        {{"onboard.py"}, "onboard.py"},
        {{"logo.png"}, "logo.png"},
        {{"icon.ico"}, "icon.ico"},
        {{"README.MD"}, "README.MD"},
        {{"notes.Txt"}, "notes.Txt"},
        {{"extra.json"}, "extra.json"},
        {{".json"}, ".json"},
        {{"docs/"}, "skip"},
        {{"docs\\"}, "skip"},
        {{"docs", true}, "skip"},
        {{"docs/", true, true}, "unsafe release entry"},
        {{"notes.txt", false, true}, "unsafe release entry"},
        {{".."}, "unsafe release entry"},
        {{"a..txt"}, "unsafe release entry"},
        {{"docs/../velkor"}, "unsafe release entry"},
        {{"..\\velkor"}, "unsafe release entry"},
        {{"C:x.txt"}, "unsafe release entry"},
        {{"/velkor"}, "unsafe release entry"},
        {{"\\velkor"}, "unsafe release entry"},
        {{std::string("notes.txt\0.png", 14)}, "unsafe release entry"},
        {{"docs/readme.txt"}, "release files must be at ZIP root"},
        {{"docs\\readme.txt"}, "release files must be at ZIP root"},
        {{"Velkor"}, "unsupported release file"},
        {{"Logo.png"}, "unsupported release file"},
        {{"ONBOARD.PY"}, "unsupported release file"},
        {{"setup.sh"}, "unsupported release file"},
        {{"update-screen.py"}, "unsupported release file"},
        {{"network-background.png"}, "unsupported release file"},
        {{"notes.txt.sh"}, "unsupported release file"},
        {{"txt"}, "unsupported release file"},
        {{""}, "unsupported release file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        // Starts above zero, so a skipped entry that reset or raised the total would show.
        uint64_t total = 5;
        // Starts as true, so the check for an accepted entry proves that the function clears it.
        bool skip = true;
        auto got = checkReleaseEntry(c.entry, total, skip);
        if (c.want == "skip") {
            ASSERT_TRUE(got);
            EXPECT_TRUE(skip);
            EXPECT_EQ(total, 5u);
        } else if (got) {
            EXPECT_FALSE(skip);
            // An entry accepted by mistake ends up here too and fails, since its name is not the
            // error text wanted.
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_EQ(got.error().text(), c.want);
        }
    }
}

TEST(CheckReleaseEntry, DeclaredSizesAddUpToOneGiB) {
    struct Case {
        std::vector<uint64_t> sizes;
        std::string want;  // empty: every entry passes
    };
    // In the last case a plain sum would wrap around, 1 + UINT64_MAX = 0, and slip below the
    // limit.
    const std::vector<Case> cases = {
        {{GiB}, ""},
        {{GiB + 1}, "release expands beyond 1 GB"},
        {{GiB - 10, 10}, ""},
        {{GiB - 10, 11}, "release expands beyond 1 GB"},
        {{GiB, 0}, ""},
        {{1, UINT64_MAX}, "release expands beyond 1 GB"},  // no wrap-around
    };
    for (const auto& c : cases) {
        // Carried from entry to entry, as over one package: GiB - 10 passes, 10 more reaches the
        // limit exactly, and 11 would exceed it.
        uint64_t total = 0;
        std::string got;
        for (uint64_t size : c.sizes) {
            bool skip = false;
            auto r = checkReleaseEntry({"part.txt", false, false, size}, total, skip);
            if (!r) {
                got = r.error().text();
                break;
            }
        }
        EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.sizes);
        // Holds after a refusal as well: the size that was too much must not have been added.
        EXPECT_LE(total, GiB);
    }
    // Directories add nothing.
    uint64_t total = GiB;
    bool skip = false;
    ASSERT_TRUE(checkReleaseEntry({"docs/", true, false, 100}, total, skip));
    EXPECT_TRUE(skip);
    EXPECT_EQ(total, GiB);
}

}  // namespace
}  // namespace velkor
