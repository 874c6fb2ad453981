// The development backend as the player sees it: pairing, check-in, manifest and media through
// the player's own client, manifest check and cache; commands from the control side to the
// player side and back; the check-in lines a person reads; the kept certificate authority.
#include "dev_backend.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/file_store.h"
#include "commands/upload.h"
#include "content/backend_client.h"
#include "content/cache.h"
#include "content/manifest.h"
#include "test_dir.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using devbackend::DevBackend;
using devbackend::DevOptions;
using devbackend::SampleAsset;

// The generator is seeded explicitly, so the same size and seed give the same content on each run.
// Each 32-bit draw is cut down to one byte, so zero bytes and values above 127 occur too, which
// text handling anywhere along the way would damage.
std::string bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string and no error, so a test comparing two reads should first make sure that one of them is
// not empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two small pictures and a "video" of two chunks, as files in <dir>/media.
std::vector<SampleAsset> media(const std::string& dir) {
    fs::create_directories(dir + "/media");
    struct File {
        const char *id, *mime, *name;
        size_t size;
    };
    std::vector<SampleAsset> out;
    // Counts up per file, so the three files differ from each other, yet a restarted backend gets
    // the same files again. Digests therefore stay equal across restarts, and a changed revision
    // cannot come from changed media.
    unsigned seed = 1;
    // The sizes cover the chunk borders: 3000 bytes and 1 byte each fit in one chunk, while
    // 8388608 + 5 = 8388613 bytes make a full chunk and a second one of 5 bytes.
    for (File f : {File{"pic-a", "image/png", "a.png", 3000}, File{"clip", "video/mp4", "clip.mp4", size_t(8388608) + 5},
                   File{"pic-b", "image/jpeg", "b.jpg", 1}}) {
        std::string path = dir + "/media/" + f.name;
        // The stream is a temporary that is flushed and closed at the end of this statement. That
        // has to happen before describeAsset reads the size and digests from the same path.
        std::ofstream(path, std::ios::binary) << bytes(f.size, seed++);
        out.push_back(devbackend::describeAsset(f.id, f.name, f.mime, path, 640, 360, 6));
    }
    return out;
}

// Plays both sides: it owns the running backend and holds in `cfg` what the player knows about it.
// Member order matters, since members are destroyed in reverse: the backend goes first, while the
// folder it removes control.json from and the log stream it points to still exist.
class DevBackendTest : public ::testing::Test {
protected:
    TestDir dir;
    TestDir root;
    std::ostringstream log;
    std::unique_ptr<DevBackend> backend;
    Config cfg;

    void SetUp() override { startBackend(devbackend::SampleContent::playlist); }

    // A fresh backend (it forgets its devices) that serves `content`.
    void startBackend(devbackend::SampleContent content) {
        // The old backend must be gone before the new one is built. Both use the same folder, and
        // the destructor removes control.json, so destroying the old one after the new one has
        // started would delete the new one's file.
        backend.reset();
        DevOptions o;
        o.dir = dir.path;
        // Approval is due at once, because pair() polls a single time with the right secret and
        // expects "approved" in that answer.
        o.approveAfter = std::chrono::milliseconds(0);
        o.log = &log;
        o.content = content;
        backend = std::make_unique<DevBackend>(o, media(dir.path));
        // Only this test process trusts the development CA this way; the demo uses a private mount.
        ::setenv("SSL_CERT_FILE", backend->caFile().c_str(), 1);
        // Rebuilt on each start: the port is picked freely, so the origin can change, and a token
        // from an earlier backend is unknown to this one. The token stays empty until pair() fills
        // it in.
        cfg = Config{backend->origin(), "", "", "lobby"};
    }
    // The variable applies to the whole process, so it is taken back even when a test ended early
    // on a fatal assertion.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // `as` decides where the request goes and which token it carries. Tests pass an altered copy
    // of `cfg` to speak as somebody else without losing the paired credentials.
    Status call(const std::string& method, const std::string& path, const std::optional<ojson>& body, json& out,
                const Config& as) {
        return request(Context::withTimeout(std::chrono::seconds(20)), method, path, body, as, &out);
    }

    // Pairs the way the player does and keeps the credentials in cfg.
    void pair() {
        // The ASSERT macros return from this helper only, not from the test that called it. After
        // a failure here the test carries on with whatever credentials `cfg` holds at that point.
        json opened;
        ojson body = ObjectWriter().field("name", std::string("lobby")).field("secret", std::string("s3cret")).done();
        ASSERT_TRUE(call("POST", "/api/pairing", body, opened, cfg));
        ASSERT_EQ(opened["code"].get<std::string>().size(), 5u);
        ASSERT_GT(opened["expiresAt"].get<int64_t>(), 0);
        // Until it is approved the player has no device token, so the poll carries the pairing
        // secret in its place. A wrong secret is answered just like a pairing id that does not
        // exist.
        Config poller = cfg;
        poller.token = "another secret";
        json answer;
        Status wrong = call("GET", "/api/pairing/" + opened["id"].get<std::string>(), std::nullopt, answer, poller);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message, "backend HTTP 404: unknown pairing");
        poller.token = "s3cret";
        ASSERT_TRUE(call("GET", "/api/pairing/" + opened["id"].get<std::string>(), std::nullopt, answer, poller));
        ASSERT_EQ(answer["state"], "approved");
        // From here on requests made with `cfg` count as the paired device. The device id is
        // needed as well, since validateManifest checks the manifest against it.
        cfg.deviceId = answer["deviceId"];
        cfg.token = answer["token"];
        ASSERT_FALSE(cfg.token.empty());
    }

    json checkIn(const json& body) {
        json answer;
        // `call` takes an ojson while the tests write their bodies as json, so the body is
        // converted through its text form.
        ojson sent = ojson::parse(body.dump());
        Status st = call("POST", "/api/device/check-in", sent, answer, cfg);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller gets whatever is in `answer`, possibly null.
        EXPECT_TRUE(st) << st.error().message;
        return answer;
    }
};

// Keeps the order and any repeats, so a comparison also checks the playing order.
std::vector<std::string> itemIds(const Playlist& p) {
    std::vector<std::string> ids;
    for (const auto& i : p.items) ids.push_back(i.mediaId);
    return ids;
}

// Both kinds of sample content pass the player's own manifest check and download; the layout's
// regions name the media the manifest carries.
TEST_F(DevBackendTest, PairedPlayerGetsAValidRevisionForItsDisplaysAndDownloadsIt) {
    using devbackend::SampleContent;
    struct Case {
        SampleContent content;
        std::vector<std::string> playlists;
        // Left empty for the playlist content; the loop over the outputs takes that as the sign
        // that no layout may be present.
        std::map<std::string, std::pair<std::string, std::string>> regions;  // node id: source, sourceId
    };
    const Case cases[] = {
        {SampleContent::playlist, {"sample"}, {}},
        {SampleContent::layout, {"sample", "sample-pictures"}, {{"pictures", {"playlist", "sample-pictures"}}, {"video", {"video", "clip"}}}},
    };
    // Lives outside the loop so that the revisions of both cases meet in one set. The displays and
    // media are the same in both, which leaves the content as the only difference.
    std::set<std::string> revisions;
    for (const Case& c : cases) {
        SCOPED_TRACE(devbackend::sampleContentName(c.content));
        startBackend(c.content);
        // A new cache for each case, so the second case has to download everything again instead
        // of finding the files of the first.
        TestDir cacheRoot;
        pair();
        // The displays are deliberately not in alphabetical order: "x11-port-screen" comes before
        // "x11-abc". The checks on outputs 0 and 1 below thus show that the reported order is
        // kept. This check-in must come before the manifest request, which has no outputs to
        // describe until displays are known.
        json answer = checkIn({{"displays", {{{"id", "x11-port-screen"}, {"name", "screen"}}, {{"id", "x11-abc"}, {"name", "HDMI-2"}}}},
                               {"downloadState", "Downloading content"},
                               {"incidents", {{{"id", "i1"}, {"severity", "info"}, {"message", "Player started · version 0.7.16"}}}},
                               {"outputs", json::array()}});
        EXPECT_EQ(answer["acceptedIncidentIds"], json({"i1"}));
        EXPECT_EQ(answer["commands"], json::array());
        std::string desired = answer["desiredRevision"];
        EXPECT_TRUE(desired.starts_with("sample-")) << desired;
        EXPECT_TRUE(revisions.insert(desired).second) << "the content is part of the revision";

        std::string text;
        // Fetched as raw text so that the player's own decodeManifest does the parsing, rather
        // than the JSON handling of the test.
        ASSERT_TRUE(requestText(Context::withTimeout(std::chrono::seconds(20)), "GET", "/api/device/manifest", std::nullopt, cfg, text));
        auto m = decodeManifest(text);
        ASSERT_TRUE(m) << m.error().message;
        Status valid = validateManifest(cfg.deviceId, *m);
        ASSERT_TRUE(valid) << valid.error().message;
        // The player compares what a check-in asks for with what the manifest says it is, so both
        // must name the same revision.
        EXPECT_EQ(m->revision, desired);
        ASSERT_EQ(m->outputs.size(), 2u);
        EXPECT_EQ(m->outputs[0].displayIds, std::vector<std::string>{"x11-port-screen"});
        EXPECT_EQ(m->outputs[1].displayIds, std::vector<std::string>{"x11-abc"});
        ASSERT_EQ(m->assets.size(), 3u);
        EXPECT_EQ(m->assets[1].integrity.parts.size(), 2u) << "8 MiB and 5 bytes";
        std::vector<std::string> playlists;
        for (const auto& p : m->playlists) {
            playlists.push_back(p.id);
            if (p.id == "sample-pictures") {
                EXPECT_EQ(itemIds(p), (std::vector<std::string>{"pic-a", "pic-b"}));
            }
        }
        EXPECT_EQ(playlists, c.playlists);

        for (const Output& o : m->outputs) {
            SCOPED_TRACE(o.id);
            EXPECT_EQ(o.defaultPlaylistId, "sample");
            // For the playlist content the absence of a layout is the whole check, and the rest of
            // the loop body would have nothing to decode.
            if (c.regions.empty()) {
                EXPECT_EQ(o.layout, std::nullopt);
                continue;
            }
            ASSERT_TRUE(o.layout);
            auto doc = decodeLayoutDocument(o.layout->document);
            ASSERT_TRUE(doc) << doc.error().message;
            std::map<std::string, std::pair<std::string, std::string>> regions;
            std::set<std::string> widgets;
            for (const auto& n : doc->nodes) {
                EXPECT_TRUE(n.isVisible()) << n.id;
                // Content nodes are collected by id with what they play; other nodes only by type.
                // As `widgets` is a set, two notices would count as one, so this checks which
                // kinds occur, not how many.
                if (n.type == "content") regions[n.id] = {n.source, n.sourceId};
                else widgets.insert(n.type);
            }
            EXPECT_EQ(regions, c.regions);
            EXPECT_EQ(widgets, (std::set<std::string>{"clock", "notice", "qrcode", "ticker"}));
            EXPECT_FALSE(doc->background.value_or(LayoutBackground{}).colour.empty()) << "a background colour";
        }

        // The player's own chunked range download and verification accept every asset.
        for (const Asset& a : m->assets) {
            Status st = downloadAsset(Context::withTimeout(std::chrono::seconds(60)), cacheRoot.path, cfg, a);
            ASSERT_TRUE(st) << a.id << ": " << st.error().message;
        }
        // The clip is the asset with two chunks, so equal bytes show that the parts were joined in
        // the right order and without a gap.
        EXPECT_EQ(slurp(cachePath(cacheRoot.path, "clip")), slurp(dir.path + "/media/clip.mp4"));

        // Another display set is another revision; the device API wants the player's token.
        answer = checkIn({{"displays", {{{"id", "x11-port-screen"}}}}, {"outputs", json::array()}});
        EXPECT_NE(answer["desiredRevision"], desired);
        Config stranger = cfg;
        stranger.token = "nobody";
        json ignored;
        Status refused = call("GET", "/api/device/manifest", std::nullopt, ignored, stranger);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "backend HTTP 401: unknown device token");
    }
}

TEST_F(DevBackendTest, ManifestIsPendingUntilThePlayerReportsADisplay) {
    pair();
    json m;
    // Having no displays yet is not an error: the request succeeds and the body says that the
    // manifest is pending.
    ASSERT_TRUE(call("GET", "/api/device/manifest", std::nullopt, m, cfg));
    EXPECT_EQ(m, json({{"pending", true}}));
    // A null display list is accepted as a check-in but does not count as a report of displays, so
    // no revision is asked for.
    json answer = checkIn({{"displays", nullptr}, {"outputs", json::array()}});
    EXPECT_EQ(answer["desiredRevision"], "");
}

TEST_F(DevBackendTest, QueuedCommandReachesThePlayerAndTheScreenshotArrivesAsAFile) {
    pair();
    checkIn({{"displays", {{{"id", "x11-port-screen"}}}}, {"outputs", json::array()}});

    std::ostringstream out, err;
    int status = -1;
    // With `wait` set, sendCommand blocks until the command is reported, and here this thread
    // plays the player that reports it, so the sender needs a thread of its own. It writes
    // `status`, `out` and `err`, which may be read only after the join.
    std::thread sender([&] { status = devbackend::sendCommand(dir.path, "screenshot", "", true, out, err); });

    // The player's side: check in until the command is there, claim it, upload, report.
    json command;
    // The sender may not have queued anything yet, so the first check-ins can come back empty. The
    // pauses add up to at most 100 × 50 ms = 5 seconds. These check-ins leave out the displays;
    // the ones reported before stay known.
    for (int i = 0; i < 100 && command.is_null(); i++) {
        json answer = checkIn({{"outputs", json::array()}});
        if (!answer["commands"].empty()) command = answer["commands"][0];
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(command.is_null()) << "never delivered";
    EXPECT_EQ(command["action"], "screenshot");
    EXPECT_GT(command["expiresAt"].get<int64_t>(), 0);
    std::string id = command["id"];
    // Delivery alone does not take a command off the queue, so an answer that got lost on the way
    // costs nothing. The claim below is what ends the repetition.
    EXPECT_EQ(checkIn({{"outputs", json::array()}})["commands"][0]["id"], id) << "delivered again until claimed";

    json ignored;
    ojson claim = ObjectWriter().field("state", std::string("started")).done();
    ASSERT_TRUE(call("POST", "/api/device/commands/" + id, claim, ignored, cfg));
    // Refusing the second claim keeps a command that was delivered several times from being run
    // more than once.
    Status again = call("POST", "/api/device/commands/" + id, claim, ignored, cfg);
    ASSERT_FALSE(again) << "a command is claimed once";
    EXPECT_EQ(checkIn({{"outputs", json::array()}})["commands"], json::array());

    // JPEG start and end markers around random bytes, 5004 in all. It is no picture that could be
    // decoded; the test only needs the bytes to arrive unchanged.
    std::string jpeg = std::string("\xFF\xD8", 2) + bytes(5000, 9) + std::string("\xFF\xD9", 2);
    std::string capture = root.path + "/capture-screen-1.jpg";
    std::ofstream(capture, std::ios::binary) << jpeg;
    Status up = uploadScreenshot(cfg, "screen-1", capture);
    ASSERT_TRUE(up) << up.error().message;
    // Sent after the upload, because a screenshot is listed with the command that was running when
    // it was saved. The report also releases the waiting sender.
    ojson report = ObjectWriter().field("state", std::string("succeeded")).field("result", std::string("Completed")).done();
    ASSERT_TRUE(call("POST", "/api/device/commands/" + id, report, ignored, cfg));
    sender.join();

    EXPECT_EQ(status, 0) << err.str();
    std::string printed = out.str();
    EXPECT_NE(printed.find("succeeded: Completed"), std::string::npos) << printed;
    auto at = printed.find("screenshot saved: ");
    ASSERT_NE(at, std::string::npos) << printed;
    // "screenshot saved: " is 18 characters long, so the path starts at `at + 18` and runs up to
    // the line end. With `at` = 40 and the newline at 100, it is the 42 characters from position
    // 58.
    std::string saved = printed.substr(at + 18, printed.find('\n', at) - at - 18);
    EXPECT_TRUE(saved.starts_with(dir.path + "/screenshots/screen-1-")) << saved;
    EXPECT_EQ(slurp(saved), jpeg);
    EXPECT_NE(log.str().find("screenshot from screen-1 saved: " + saved), std::string::npos) << log.str();
}

TEST_F(DevBackendTest, ControlEndpointWantsItsTokenAndNeverSendsAReboot) {
    pair();
    checkIn({{"displays", {{{"id", "x11-port-screen"}}}}, {"outputs", json::array()}});
    json control = json::parse(slurp(dir.path + "/control.json"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + "/control.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token is for its owner only";

    Config controller{backend->origin(), control["token"], "", ""};
    Config stranger{backend->origin(), "guess", "", ""};
    json answer;
    ojson identify = ObjectWriter().field("action", std::string("identify")).done();
    ojson reboot = ObjectWriter().field("action", std::string("reboot")).done();
    Status s = call("POST", "/control/commands", identify, answer, stranger);
    ASSERT_FALSE(s);
    // The message matters here: it shows that the token was the reason for the refusal and not the
    // action.
    EXPECT_EQ(s.error().message, "backend HTTP 401: wrong control token");
    s = call("POST", "/control/commands", reboot, answer, controller);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("backend HTTP 400: ")) << s.error().message;
    std::ostringstream out, err;
    // The same action through the command line path, which has to turn the refusal into exit
    // status 1.
    EXPECT_EQ(devbackend::sendCommand(dir.path, "reboot", "", false, out, err), 1);
    EXPECT_EQ(devbackend::sendCommand(dir.path, "maintenance", "", false, out, err), 1) << "minutes are required";
    // Looks at the queue from the player's side after four refused attempts: the wrong token, the
    // reboot sent directly, the reboot through sendCommand, and maintenance without minutes.
    EXPECT_EQ(checkIn({{"outputs", json::array()}})["commands"], json::array()) << "nothing was queued";

    backend.reset();
    EXPECT_FALSE(fs::exists(dir.path + "/control.json")) << "a stopped backend leaves no control file";
    // With control.json gone there is no origin or token to use, so the sender fails instead of
    // trying an old address.
    EXPECT_EQ(devbackend::sendCommand(dir.path, "identify", "", false, out, err), 1);
}

TEST(CheckInLines, OneLinePerOutputAndEachIncidentOnce) {
    struct Case {
        const char* name;
        json body;
        std::vector<std::string> want;
    };
    // A zero restart count and an empty message leave no trace in the expected line, and the whole
    // number 10 is printed as 10.0.
    json playing = {{"id", "screen-1"}, {"state", "Playing"}, {"mediaId", "sample-video"}, {"progress", 3.3},
                    {"duration", 10}, {"decoder", "hardware"}, {"restarts", 0}, {"message", ""}};
    // The counterpart with the gaps: an empty media id reads "neutral picture", an unknown decoder
    // is left out, and 2 restarts take the plural.
    json degraded = {{"id", "screen-2"}, {"state", "Degraded"}, {"mediaId", ""}, {"progress", 0}, {"duration", 10},
                     {"decoder", "unknown"}, {"restarts", 2}, {"message", "Assigned display disconnected; mapping retained"}};
    json incident = {{"id", "i9"}, {"outputId", "screen-2"}, {"severity", "warning"}, {"message", "Playback restarted"}};
    // The decoder "browser" replaces media and position with "layout in the browser", although
    // progress and duration are present. One restart takes the singular.
    json layout = {{"id", "screen-3"}, {"state", "Degraded"}, {"mediaId", ""}, {"progress", 0}, {"duration", 10},
                   {"decoder", "browser"}, {"restarts", 1}, {"message", "pictures: media unavailable"}};
    std::vector<Case> cases = {
        {"no outputs yet", {{"outputs", json::array()}, {"downloadState", "Downloading content"}},
         {"check-in: no output playing yet · download: Downloading content"}},
        {"two outputs and an incident", {{"outputs", {playing, degraded}}, {"incidents", {incident}}},
         {"check-in: screen-1 Playing · sample-video 3.3 of 10.0 s · hardware decoding",
          "check-in: screen-2 Degraded · neutral picture 0.0 of 10.0 s · 2 restarts · Assigned display disconnected; mapping retained",
          "incident warning screen-2: Playback restarted"}},
        {"a browser layout has no media position", {{"outputs", {layout}}},
         {"check-in: screen-3 Degraded · layout in the browser · 1 restart · pictures: media unavailable"}},
    };
    for (const auto& c : cases) {
        // Each case starts with nothing seen, while both calls inside a case share the set; that
        // shared set is what suppresses the incident the second time.
        std::set<std::string> seen;
        EXPECT_EQ(devbackend::checkInLines(c.body, seen), c.want) << c.name;
        // The same incidents come again until acknowledged; they are printed once.
        auto again = devbackend::checkInLines(c.body, seen);
        // Only incident lines are counted, since the output lines are meant to appear again with
        // every check-in.
        EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& l) { return l.starts_with("incident"); }), 0)
            << c.name;
    }
}

TEST(PersistentCA, KeepsItsAuthorityAndIssuesAMissingServerCertificateAgain) {
    TestDir dir;
    std::string caDir = dir.path + "/ca";
    auto first = devbackend::persistentCA(caDir);
    std::string caPem = slurp(first.caFile);
    // Without this, a missing file would read as empty both times and the later comparison of the
    // two authorities would pass.
    ASSERT_FALSE(caPem.empty());
    // The mask limits the comparison to the permission bits: full access for the owner, none for
    // the group or others.
    EXPECT_EQ(fs::status(caDir).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string serverPem = slurp(first.certFile);
    EXPECT_EQ(slurp(devbackend::persistentCA(caDir).certFile), serverPem) << "kept while valid";

    // Only the server certificate is removed. The next call must then issue a new one from the
    // authority still in the folder, so the first file changes and the second does not.
    fs::remove(first.certFile);
    auto second = devbackend::persistentCA(caDir);
    EXPECT_EQ(slurp(second.caFile), caPem) << "the authority a client trusts stays the same";
    EXPECT_NE(slurp(second.certFile), serverPem);

    // The reissued certificate is accepted by the player's client trusting only that CA.
    devbackend::TestBackend server(devbackend::BackendOptions{second, 0, false});
    server.on("GET", "/x", [](const httplib::Request&, httplib::Response& res) { devbackend::replyJSON(res, 200, 7); });
    ::setenv("SSL_CERT_FILE", second.caFile.c_str(), 1);
    json out;
    Status st = request(Context::withTimeout(std::chrono::seconds(10)), "GET", "/x", std::nullopt,
                        Config{server.origin(), "", "", ""}, &out);
    ::unsetenv("SSL_CERT_FILE");
    // Checked only after the variable has been removed, so that a failure here cannot leave it set
    // for the tests that follow.
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(out, 7);
    EXPECT_TRUE(server.requests().empty()) << "recording was switched off";
}

}  // namespace
}  // namespace velkor
