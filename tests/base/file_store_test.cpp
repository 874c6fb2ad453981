/*
 * Checks the file store on real files: what atomicWrite leaves on disk, how a struct travels
 * through atomicJSON and readJSON, and how failures are told apart. Sample is that struct, with
 * the toJSON and fromJSON overloads the JSON calls work with. Tests that need files make their own
 * TestDir, so they share no state. The last one kills a forked writer again and again and reads
 * what it left.
 */
#include "base/file_store.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "test_dir.h"

namespace velkor {
namespace {

struct Sample {
    std::string name;
    int64_t big = 0;
    std::map<std::string, int64_t> counts;
    std::string note;  // left out when empty
};
// The order of these calls is the order in the written text, which the round trip test compares
// byte for byte.
ojson toJSON(const Sample& s) {
    return ObjectWriter().field("name", s.name).field("big", s.big).field("counts", s.counts).omitEmpty("note", s.note).done();
}
// The writer leaves out an empty note, so a text without that field must still read as success;
// the round trip test depends on it.
Status fromJSON(const json& j, Sample& s) {
    ObjectReader r(j);
    r.field("name", s.name).field("big", s.big).field("counts", s.counts).field("note", s.note);
    return r.status();
}

// A directory that cannot be opened also gives an empty list, so the caller must first know that
// it exists, as the test below does with stat.
std::vector<std::string> writeLeftovers(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (auto* e = readdir(d))
        if (std::string(e->d_name).rfind(".write-", 0) == 0) found.push_back(e->d_name);
    closedir(d);
    return found;
}

TEST(FileStore, WriteCreatesPrivateDirectoriesAndFile) {
    TestDir t;
    std::string path = t.path + "/a/b/state.json";
    ASSERT_TRUE(atomicWrite(path, "{}"));
    struct stat st {};
    ASSERT_EQ(stat((t.path + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((t.path + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(writeLeftovers(t.path + "/a/b").empty());
}

TEST(FileStore, JSONRoundTripUsesTwoSpacesAndNoFinalNewline) {
    TestDir t;
    std::string path = t.path + "/s.json";
    // big does not fit in 32 bits, so narrowing on either way would show. The counts are given as
    // b, a and written as a, b, because std::map sorts its keys.
    Sample s{"lobby", 253402300799000, {{"b", 2}, {"a", 1}}, ""};
    ASSERT_TRUE(atomicJSON(path, s));
    auto text = readFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"name\": \"lobby\",\n  \"big\": 253402300799000,\n  \"counts\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}");
    Sample back;
    ASSERT_TRUE(readJSON(path, back));
    EXPECT_EQ(back.name, s.name);
    EXPECT_EQ(back.big, s.big);
    EXPECT_EQ(back.counts, s.counts);
}

TEST(FileStore, ReadErrorsTellMissingFromBroken) {
    TestDir t;
    Sample s;
    auto missing = readJSON(t.path + "/none.json", s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error()));

    // supervise goes on with a default State when its file is missing but gives up on one it
    // cannot decode, so the two errors must stay distinct.
    ASSERT_TRUE(atomicWrite(t.path + "/bad.json", "{\"name\": "));
    auto broken = readJSON(t.path + "/bad.json", s);
    ASSERT_FALSE(broken);
    EXPECT_FALSE(isNotFound(broken.error()));

    ASSERT_TRUE(atomicWrite(t.path + "/type.json", "{\"big\": \"text\"}"));
    EXPECT_FALSE(readJSON(t.path + "/type.json", s));
}

TEST(FileStore, ReplaceFileKeepsDestinationOnFailure) {
    TestDir t;
    ASSERT_TRUE(atomicWrite(t.path + "/dest", "old"));
    EXPECT_FALSE(replaceFile(t.path + "/missing", t.path + "/dest"));
    EXPECT_EQ(*readFile(t.path + "/dest"), "old");
    ASSERT_TRUE(atomicWrite(t.path + "/src", "new"));
    ASSERT_TRUE(replaceFile(t.path + "/src", t.path + "/dest"));
    EXPECT_EQ(*readFile(t.path + "/dest"), "new");
    EXPECT_FALSE(readFile(t.path + "/src"));
}

TEST(FileStore, WriteIntoUnwritableDirectoryFailsCleanly) {
    TestDir t;
    // A file where the directory should be: the write must fail and leave nothing behind.
    ASSERT_TRUE(atomicWrite(t.path + "/blocker", "x"));
    auto st = atomicWrite(t.path + "/blocker/inner.json", "{}");
    EXPECT_FALSE(st);
    EXPECT_EQ(*readFile(t.path + "/blocker"), "x");
}

TEST(FileStore, RandomIDIsFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string id = randomID();
        ASSERT_EQ(id.size(), 64u);
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// A child rewrites one file in a loop and is killed at random moments. After every kill the
// file must decode to one complete version: never empty, torn or mixed.
TEST(FileStore, SurvivesKillDuringRewrite) {
    TestDir t;
    std::string path = t.path + "/state.json";
    // Each field follows from i, so one number rebuilds the whole sample. For i = 8 the note is
    // 20000 + (8 % 7) * 1000 = 21000 characters of 'a' + 8, which is 'i'.
    auto version = [](int64_t i) {
        // Large enough that a torn write would be visible.
        return Sample{"v" + std::to_string(i), i, {{"n", i}}, std::string(20000 + size_t(i % 7) * 1000, char('a' + i % 26))};
    };
    ASSERT_TRUE(atomicJSON(path, version(0)));
    std::mt19937 rng(12345);
    int64_t next = 1;
    for (int round = 0; round < 200; round++) {
        int64_t start = next;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int64_t i = start;; i++) (void)atomicJSON(path, version(i));
            _exit(0);
        }
        usleep(std::uniform_int_distribution<int>(200, 4000)(rng));
        kill(pid, SIGKILL);
        int status;
        // Reaping the child makes sure no writer is left when the file is read.
        waitpid(pid, &status, 0);
        Sample got;
        auto st = readJSON(path, got);
        ASSERT_TRUE(st) << "round " << round << ": " << st.error().message;
        // big names the version found, which is an older round's if the kill came before the first
        // rewrite; the other fields must belong to that same version.
        Sample want = version(got.big);
        ASSERT_EQ(got.name, want.name) << "round " << round;
        ASSERT_EQ(got.note, want.note) << "round " << round;
        ASSERT_EQ(got.counts, want.counts) << "round " << round;
        next = got.big + 1000000;  // later rounds write versions never seen before
    }
}

}  // namespace
}  // namespace velkor
