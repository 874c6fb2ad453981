/*
 * Checks how records pass to and from JSON text through field tables. Inner and Rec each tie a
 * table to toJSON and fromJSON overloads, which hand it to writeRecord and readRecord. Reading
 * tests start from text in decode; writing tests compare exact output, so key order and spacing
 * count too.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

struct Inner {
    double x = 0;
};
// The records are written with field tables, so every test below also covers them.
inline constexpr auto kInnerFields = std::tuple{recordField("x", &Inner::x)};
ojson toJSON(const Inner& i) { return writeRecord(i, kInnerFields); }
Status fromJSON(const json& j, Inner& i) { return readRecord(j, i, kInnerFields); }

struct Rec {
    std::string defaultPlaylistId;
    int64_t when = 0;
    bool flag = false;
    std::vector<Inner> nodes;
    std::optional<bool> maybe;
    std::string omitted;
};
// Keys are written in the order of this tuple. Without omitWhenEmpty a field such as flag is
// written even when it is false.
inline constexpr auto kRecFields = std::tuple{
    recordField("defaultPlaylistId", &Rec::defaultPlaylistId),
    recordField("when", &Rec::when),
    recordField("flag", &Rec::flag),
    recordField("nodes", &Rec::nodes),
    recordField("maybe", &Rec::maybe, omitWhenEmpty),
    recordField("omitted", &Rec::omitted, omitWhenEmpty),
};
ojson toJSON(const Rec& r) { return writeRecord(r, kRecFields); }
Status fromJSON(const json& j, Rec& r) { return readRecord(j, r, kRecFields); }

Result<Rec> decode(const std::string& text) {
    auto j = parseJSON(text);
    if (!j) return fail(j.error());
    Rec r;
    if (auto st = decodeValue(*j, r, "rec"); !st) return fail(st.error());
    return r;
}

TEST(JSONRecord, KeysMatchWithoutLetterCaseAndUnknownOnesAreIgnored) {
    // 9007199254740993 is 2^53 + 1; a reader that went through double would round it to
    // 9007199254740992.
    auto r = decode(R"({"DEFAULTPLAYLISTID": "p1", "When": 9007199254740993, "unknown": [1, 2], "FLAG": true})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->defaultPlaylistId, "p1");
    EXPECT_EQ(r->when, 9007199254740993LL);  // beyond double precision: kept exactly
    EXPECT_TRUE(r->flag);
}

TEST(JSONRecord, ExactKeyWinsOverOtherCase) {
    auto r = decode(R"({"DefaultPlaylistId": "other", "defaultPlaylistId": "exact"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->defaultPlaylistId, "exact");
}

TEST(JSONRecord, WrongTypeIsAnError) {
    // In the fourth case the wrong type sits inside a list element: one bad x must fail the whole
    // record.
    struct Case {
        const char* text;
    } cases[] = {
        {R"({"when": "12"})"},        {R"({"when": 1.5})"},          {R"({"flag": "true"})"},
        {R"({"nodes": [{"x": "10"}]})"}, {R"({"nodes": {"x": 1}})"}, {R"({"defaultPlaylistId": 3})"},
        {R"([1, 2])"},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.text)) << c.text;
}

TEST(JSONRecord, NullAndMissingLeaveZeroValues) {
    // Unlike a wrong type, null is accepted and leaves the member as Rec initialises it.
    auto r = decode(R"({"when": null, "nodes": null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->when, 0);
    EXPECT_TRUE(r->nodes.empty());
    EXPECT_FALSE(r->maybe.has_value());
}

TEST(JSONRecord, WritesDeclaredOrderAndOmitsEmptyFields) {
    Rec r{"p", 5, false, {Inner{60}, Inner{59.94}}, std::nullopt, ""};
    EXPECT_EQ(encodeCompact(toJSON(r)), R"({"defaultPlaylistId":"p","when":5,"flag":false,"nodes":[{"x":60},{"x":59.94}]})");
    // An optional that holds false is not empty, so its key now appears.
    r.maybe = false;
    r.omitted = "x";
    EXPECT_EQ(encodeCompact(toJSON(r)),
              R"({"defaultPlaylistId":"p","when":5,"flag":false,"nodes":[{"x":60},{"x":59.94}],"maybe":false,"omitted":"x"})");
}

TEST(JSONRecord, MapsAreWrittenInAscendingByteOrder) {
    // std::string orders bytes as unsigned values: B is 0x42, a 0x61, b 0x62, and the accented
    // letter starts with 0xC3, so it comes last.
    std::map<std::string, int64_t> m{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}};
    EXPECT_EQ(encodeCompact(encodeValue(m)), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JSONRecord, IndentedFormHasNoFinalLineEnd) {
    ojson o = ObjectWriter().field("a", int64_t(1)).field("b", std::vector<int64_t>{}).done();
    EXPECT_EQ(encodeIndented(o), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

}  // namespace
}  // namespace velkor
