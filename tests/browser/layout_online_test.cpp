// Online sources in the real Chromium: an HLS stream made by ffmpeg and served over HTTPS on
// loopback under a made-up public host name (its certificate authority is trusted only in the
// test browser's own NSS database), a web page and a YouTube video that cannot be reached (the
// namespace has no way out), shown as their fallback pictures or skipped.
#include <gtest/gtest.h>

#include <fstream>

#include "test_backend.h"
#include "runtime_page.h"

namespace velkor {
namespace {

using namespace e2e;
using namespace browser;

const std::string kStreamHost = "stream.velkor-test.net";

// A certificate authority and a server certificate for kStreamHost, made by the openssl tool.
// Empty on success.
std::string makeCertificates(const std::string& dir) {
    const std::string openssl = "/usr/bin/openssl";
    if (auto why = run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                 "-subj", "/CN=velkor online test CA", "-keyout", dir + "/ca-key.pem", "-out", dir + "/ca.pem",
                                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        !why.empty())
        return why;
    if (auto why = run(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                                 "/CN=" + kStreamHost, "-keyout", dir + "/server-key.pem", "-out", dir + "/server.csr"});
        !why.empty())
        return why;
    std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:" << kStreamHost << "\nextendedKeyUsage=serverAuth\n";
    return run(openssl, {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca-key.pem",
                         "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out", dir + "/server.pem"});
}

// Trusts the CA in the NSS database of a browser whose HOME is `home`, and nowhere else.
std::string trustInBrowserHome(const std::string& home, const std::string& caFile) {
    std::string db = home + "/.pki/nssdb";
    if (!makeDirs(db)) return "cannot create " + db;
    if (auto why = run("/usr/bin/certutil", {"-N", "-d", "sql:" + db, "--empty-password"}); !why.empty()) return why;
    return run("/usr/bin/certutil", {"-A", "-d", "sql:" + db, "-n", "velkor online test CA", "-t", "C,,", "-i", caFile});
}

json onlineNode(const std::string& id, const std::string& name, const std::string& descriptorId, double x) {
    json n = contentNode(id, name, "online", descriptorId, x, 24);
    n["y"] = 10;
    n["height"] = 80;
    return n;
}

TEST(OnlineSources, AStreamPlaysThroughHlsAndUnreachableSourcesFallBackOrAreSkipped) {
    std::string missing = missingForBrowser() + missingPrograms({"/usr/bin/ffmpeg", "/usr/bin/convert", "/usr/bin/openssl",
                                                                 "/usr/bin/certutil"});
    ASSERT_EQ(missing, "") << "missing; scripts/bootstrap and npm install provide them";

    RuntimePage page;
    std::string made = page.dir.path + "/made";
    ASSERT_TRUE(makeDirs(made + "/live"));
    ASSERT_EQ(makeCertificates(made), "");
    ASSERT_EQ(trustInBrowserHome(page.dir.path, made + "/ca.pem"), "");
    // A plain green stream in two-second segments.
    ASSERT_EQ(run("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=0x20c020:size=320x240:rate=25", "-t",
                                      "12", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-f", "hls", "-hls_time", "2",
                                      "-hls_playlist_type", "vod", "-hls_segment_filename", made + "/live/segment%d.ts",
                                      made + "/live/index.m3u8"}),
              "");

    devbackend::BackendOptions options;
    options.ca.certFile = made + "/server.pem";
    options.ca.keyFile = made + "/server-key.pem";
    devbackend::TestBackend streams(options);
    streams.onPrefix("GET", "/live/", [&](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.path.substr(6);
        auto bytes = name.find('/') == std::string::npos ? readFile(made + "/live/" + name) : Result<std::string>(fail("no"));
        if (!bytes) {
            res.status = 404;
            return;
        }
        // The page's origin is the layout server's: the stream host must allow it to read.
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(*bytes, name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
    });

    ASSERT_EQ(run("/usr/bin/convert", {"-size", "64x64", "xc:#e01010", made + "/red.png"}), "");
    ASSERT_EQ(run("/usr/bin/convert", {"-size", "64x64", "xc:#1040e0", made + "/blue.png"}), "");
    ASSERT_TRUE(page.cache("red", "image/png", readFile(made + "/red.png").value_or("")));
    ASSERT_TRUE(page.cache("blue", "image/png", readFile(made + "/blue.png").value_or("")));
    const std::string online = "application/vnd.velkor.online+json";
    const json descriptors[] = {
        {{"version", 1}, {"kind", "stream"}, {"url", "https://" + kStreamHost + "/live/index.m3u8?session=1"}, {"offlineAction", "skip"}},
        {{"version", 1}, {"kind", "webpage"}, {"url", "https://unreachable.velkor-test.net/board"}, {"offlineAction", "fallback"},
         {"fallbackMediaId", "red"}},
        {{"version", 1}, {"kind", "webpage"}, {"url", "https://unreachable.velkor-test.net/board"}, {"offlineAction", "skip"}},
        {{"version", 1}, {"kind", "youtube"}, {"url", "https://www.youtube.com/watch?v=aqz-KE-bpKQ"}, {"offlineAction", "fallback"},
         {"fallbackMediaId", "blue"}},
    };
    const char* ids[] = {"stream", "page-fallback", "page-skip", "youtube"};
    for (int i = 0; i < 4; i++) ASSERT_TRUE(page.cache(std::string(ids[i]) + "-source", online, descriptors[i].dump()));

    json document = {{"version", 1},
                     {"width", 1280},
                     {"height", 720},
                     {"background", {{"colour", "#404040"}}},
                     {"nodes",
                      {onlineNode("stream", "Stream", "stream-source", 0), onlineNode("page-fallback", "Board", "page-fallback-source", 25),
                       onlineNode("page-skip", "Skipped board", "page-skip-source", 50),
                       onlineNode("youtube", "Video", "youtube-source", 75)}}};
    Output output;
    output.fit = "contain";
    output.volume = 0;
    // Only the stream's host leads anywhere: to the stream server's port on loopback.
    std::string rules = "--host-resolver-rules=MAP " + kStreamHost + " 127.0.0.1:" + std::to_string(streams.port());
    std::string why = page.open("1600x1000", output, document, 100, 100, 1280, 720, Config{}, {"VELKOR_BROWSER_EXTRA_ARG=" + rules});
    ASSERT_EQ(why, "");

    auto health = page.readyHealth(60s);
    ASSERT_TRUE(health) << page.log();

    // The unreachable sources each report why, and nothing is wrong with the stream.
    std::vector<std::string> expected{"page-fallback: Connection unavailable", "page-skip: Connection unavailable",
                                      "youtube: Connection unavailable"};
    bool settled = waitUntil(
        [&] {
            auto errors = page.server->health().first.errors;
            std::sort(errors.begin(), errors.end());
            return errors == expected;
        },
        30s, 250ms);
    EXPECT_TRUE(settled) << json(page.server->health().first.errors).dump();

    // The stream plays through hls.js (media source extensions: a blob: address) and moves on.
    const std::string video = R"(document.querySelector('[data-id="stream"] video'))";
    auto viaHls = cdp(page.profile(), {"wait", video + " && " + video + ".currentTime > 1 && " + video + ".src", "40"});
    ASSERT_TRUE(viaHls.status) << viaHls.err << page.log();
    EXPECT_TRUE(json::parse(viaHls.out).get<std::string>().starts_with("blob:")) << viaHls.out;
    bool segments = false;
    for (const auto& r : streams.requests()) segments = segments || r.path.ends_with(".ts");
    EXPECT_TRUE(segments) << "no segment was fetched from the stream server";

    // On screen: green stream, red fallback picture, the stage through the skipped region, blue
    // fallback for the video.
    const int y = page.top + page.height / 2;
    auto columnCentre = [&](int i) { return page.left + page.width * (25 * i + 12) / 100; };
    // (The stream's green comes out of the decoder as about (20,167,32).)
    const std::tuple<int, int, int, const char*> want[] = {
        {20, 167, 32, "stream"}, {224, 16, 16, "fallback"}, {64, 64, 64, "skipped"}, {16, 64, 224, "youtube fallback"}};
    for (int i = 0; i < 4; i++) {
        auto [r, g, b, what] = want[i];
        SCOPED_TRACE(what);
        Pixel px;
        bool shown = waitUntil(
            [&] {
                px = screenPixel(page.x.display, columnCentre(i), y);
                return near(px, r, g, b, 24);
            },
            20s, 250ms);
        EXPECT_TRUE(shown) << describe(px);
    }
    auto hidden = cdp(page.profile(), {"eval", R"(getComputedStyle(document.querySelector('[data-id="page-skip"] .region-body')).visibility)"});
    ASSERT_TRUE(hidden.status) << hidden.err;
    EXPECT_EQ(json::parse(hidden.out), "hidden");
}

}  // namespace
}  // namespace velkor
