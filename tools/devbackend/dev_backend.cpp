/*
 * Runs a small HTTPS backend for trying out a player on the developer's own machine, together with
 * the client that sends it commands. prepareSampleMedia makes the files and DevBackend serves
 * them: a player pairs, gets a bearer token, reports its displays in a check-in, and then fetches
 * a manifest built from those displays. Commands arrive over the control routes, wait in
 * commands_, go out in check-in answers and come back as state reports. Handlers share pairings_,
 * devices_ and commands_ under mu_, while log output has its own lock. The constructor leaves
 * origin, token and CA path in control.json, which sendCommand must find before it can connect.
 */
#include "dev_backend.h"

#include "base/digest.h"

#include <openssl/rand.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, handed unchanged to the tools that runTool starts.
extern char** environ;

namespace velkor::devbackend {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Two digits per byte, high half first, so the byte 0x3f becomes "3f" and n bytes give 2n
// characters.
std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The argument counts bytes, not characters: randomHex(32) gives a 64-character token and
// randomHex(6) a 12-character device suffix. A failing generator throws, so no id or token is
// built from an unfilled buffer.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), int(bytes)) != 1) throw std::runtime_error("no random bytes");
    return hex(buf.data(), bytes);
}

// Five characters that cannot be mistaken for one another on a screen.
std::string pairingCode() {
    static const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    unsigned char buf[5];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes");
    std::string code;
    // Each byte picks one of the 31 characters by remainder: the byte 40 gives 40 % 31 = 9, which
    // is 'K'.
    for (unsigned char b : buf) code += alphabet[b % alphabet.size()];
    return code;
}

// Wall-clock time, for values that leave the process, such as expiresAt. Waits inside the process
// use steady_clock, which a clock adjustment does not move.
int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string clockTime() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // The _r form fills a local struct instead of the buffer that localtime shares between
    // threads, since say can be reached from several handlers.
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// A release package under DIR/releases: "VERSION/FILE.zip", plain names only.
bool releaseName(const std::string& name) {
    static const std::regex form(R"([0-9]+\.[0-9]+\.[0-9]+/[A-Za-z0-9._-]+\.zip)");
    // The pattern allows exactly one slash, so a name cannot reach deeper than one version
    // directory. Dots are legal in the file part, hence the second test: "1.2.0/app.zip" passes,
    // while "1.2.0/a..b.zip" fits the pattern and is still refused.
    return std::regex_match(name, form) && name.find("..") == std::string::npos;
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
// queueCommand relies on the difference to report a missing release package.
std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One to 64 ASCII-style letters, digits, '-' or '_'. The screenshot handler builds a file name
// from such an id, so neither '/' nor '.' may get through.
bool validID(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Gives an empty string when the header is absent or uses another scheme. Callers must therefore
// not let an empty token match: deviceFor rejects an empty key, and openPairing refuses an empty
// secret.
std::string bearer(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

// Writes a file whole or not at all: a reader never sees half of it.
void writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    // The temporary file lies beside the target so that the rename stays within one file system,
    // where it replaces the old file in a single step. The name is fixed, so two writers of the
    // same path must not run at once.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp);
    size_t done = 0;
    // write may take less than it was offered, so the loop goes on from `done` until all bytes are
    // out. For empty data it does not run, and an empty file results.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp);
        }
        done += size_t(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    // From here on readers that open the path see the new content; those that already hold the old
    // file open keep reading the old one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

// Runs a tool to its end with its output appended to `logFile`; true on exit status 0.
bool runTool(const std::vector<std::string>& argv, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a tool that asks a question gets end of file instead of waiting
    // on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to come after the action that opens descriptor 1, because actions run in the order they
    // were added. Errors then land in the same log as normal output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // posix_spawn wants mutable pointers but does not write through them. They point into the
    // strings of argv, which outlive the call, and the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The server blocks its stop signals (they are taken by sigwait) and ignores SIGPIPE; the
    // tool gets neither, so stopping the backend's process group stops it too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set above count only when their flags are given here; without them
    // the child would inherit the server's signal settings.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a full path such as
    // /usr/bin/convert.
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, and then the wait is simply
    // repeated. The loop also reaps the child, so no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal has no exit status and counts as failed, just like one that returns
    // a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One row of the picture table in prepareSampleMedia. `from` and `to` are the gradient's colours,
// and `format` is both ImageMagick's output prefix and the source of the MIME type.
struct PictureRecipe {
    std::string id, name, file, format, from, to, caption;
};

// A 1920x1080 picture: a diagonal colour gradient with large white text.
std::vector<std::string> pictureCommand(const PictureRecipe& p, const std::string& out) {
    // The last argument names the format explicitly, as in "png:/dir/picture-1.png.part", because
    // the output path ends in .part and ImageMagick could not tell the format from it.
    return {"/usr/bin/convert",
            "-size", "1920x1080",
            "gradient:" + p.from + "-" + p.to,
            "-gravity", "center",
            "-fill", "white",
            "-font", "DejaVu-Sans-Bold",
            "-pointsize", "160", "-annotate", "+0-120", "velkor",
            "-pointsize", "64", "-annotate", "+0+80", p.caption,
            "-pointsize", "36", "-annotate", "+0+200", "development backend sample media",
            p.format + ":" + out};
}

// Ten seconds of ffmpeg's test pattern with a beeping 440 Hz tone.
std::vector<std::string> videoCommand(const std::string& out, bool h264) {
    std::vector<std::string> cmd = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                    "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=10",
                                    "-f", "lavfi", "-i", "sine=frequency=440:beep_factor=4:duration=10"};
    // libx264 is not part of every ffmpeg build. The other branch uses ffmpeg's own mpeg4 encoder,
    // so that prepareSampleMedia can try again without it.
    if (h264) cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    else cmd.insert(cmd.end(), {"-c:v", "mpeg4", "-q:v", "4"});
    // "-f mp4" is needed because the output path ends in .part, from which ffmpeg cannot choose a
    // container. "+faststart" moves the index to the front of the file, so that playback can start
    // before the whole file has been read.
    cmd.insert(cmd.end(), {"-c:a", "aac", "-b:a", "96k", "-shortest", "-movflags", "+faststart", "-f", "mp4", out});
    return cmd;
}

std::string fixed1(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A missing key and a value of another type both read as an empty string, so a malformed report
// from the player gives a blank rather than an exception. Use it where the two cases need no
// telling apart.
std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The counterpart of text for numbers: anything missing or not numeric reads as 0.
double number(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Splits the file into kChunkSize pieces and pairs each piece's size with its SHA-256. The last
// piece may be shorter, and an empty file gives no pieces at all. The manifest publishes the list
// with the same kChunkSize, so the two have to change together.
std::vector<std::pair<int64_t, std::string>> chunkDigests(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::vector<std::pair<int64_t, std::string>> parts;
    std::string buf(size_t(kChunkSize), '\0');
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        // The last read usually hits the end of the file and marks the stream as failed, although
        // it did deliver bytes; gcount tells how many. For a file that is an exact multiple of the
        // chunk size, one further read delivers 0 and ends the loop.
        auto got = in.gcount();
        if (got <= 0) break;
        parts.emplace_back(int64_t(got), sha256Hex(std::string_view(buf.data(), size_t(got))));
    }
    // End of file sets other flags than bad(), so this catches a real read error and not the
    // normal end of the loop.
    if (in.bad()) throw std::runtime_error("cannot read " + file);
    return parts;
}

SampleAsset describeAsset(const std::string& id, const std::string& name, const std::string& mime,
                          const std::string& file, int width, int height, double duration) {
    // The size starts at 0 and is summed from the parts, so the size in the manifest agrees with
    // the chunk list even if the file on disk changes later. The whole file is read once for this.
    SampleAsset a{id, name, mime, file, 0, width, height, duration, chunkDigests(file)};
    for (const auto& p : a.parts) a.size += p.first;
    return a;
}

std::vector<SampleAsset> prepareSampleMedia(const std::string& mediaDir, std::ostream& log) {
    std::error_code ec;
    fs::create_directories(mediaDir, ec);
    if (ec) throw std::runtime_error("cannot create " + mediaDir + ": " + ec.message());
    const std::string toolLog = mediaDir + "/make-media.log";
    const std::vector<PictureRecipe> pictures = {
        {"sample-harbour", "Harbour blue", "picture-1.png", "png", "#0b3d91", "#2bb3c0", "sample picture 1 of 3"},
        {"sample-sunset", "Sunset orange", "picture-2.jpg", "jpg", "#ff7e29", "#8e2de2", "sample picture 2 of 3"},
        {"sample-meadow", "Meadow green", "picture-3.png", "png", "#134e1f", "#a8e063", "sample picture 3 of 3"},
    };
    std::vector<SampleAsset> media;
    for (size_t i = 0; i < pictures.size(); i++) {
        const auto& p = pictures[i];
        std::string path = mediaDir + "/" + p.file;
        // A file that is already there is used as it is, even when its recipe has changed since;
        // delete it to have it made again.
        if (!fs::exists(path)) {
            log << "making sample picture " << path << " (ImageMagick)" << std::endl;
            std::string tmp = path + ".part";
            // The tool writes to a .part name and the rename comes only after success. A run that
            // is cut short leaves no file under the final name, which the exists test above would
            // take for a finished picture.
            if (!runTool(pictureCommand(p, tmp), toolLog) || ::rename(tmp.c_str(), path.c_str()) != 0) {
                ::unlink(tmp.c_str());
                throw std::runtime_error("ImageMagick (/usr/bin/convert) could not make " + path + "; see " + toolLog);
            }
        }
        // The 8 is the time in seconds that a picture stays on screen. sampleManifest puts it into
        // the playlist item and gives 0 as the duration of the picture asset itself.
        media.push_back(describeAsset(p.id, p.name, p.format == "jpg" ? "image/jpeg" : "image/png", path, 1920, 1080, 8));
        // The video plays second, between the first two pictures.
        if (i == 0) {
            std::string video = mediaDir + "/video.mp4";
            if (!fs::exists(video)) {
                log << "making sample video " << video << " (ffmpeg, 10 s with sound)" << std::endl;
                std::string tmp = video + ".part";
                // Tries H.264 first and runs the mpeg4 command only if that fails. The -y in both
                // commands lets the second attempt overwrite what the first left in the .part
                // file.
                bool made = runTool(videoCommand(tmp, true), toolLog) || runTool(videoCommand(tmp, false), toolLog);
                if (!made || ::rename(tmp.c_str(), video.c_str()) != 0) {
                    ::unlink(tmp.c_str());
                    throw std::runtime_error("ffmpeg (/usr/bin/ffmpeg) could not make " + video + "; see " + toolLog);
                }
            }
            // Size and duration repeat what videoCommand asks of ffmpeg (1280x720, 10 s); nothing
            // reads them back from the file, so change both places together.
            media.push_back(describeAsset("sample-video", "Test pattern with tone", "video/mp4", video, 1280, 720, 10));
        }
    }
    return media;
}

std::string sampleContentName(SampleContent content) {
    return content == SampleContent::layout ? "layout" : "playlist";
}

// Compares with the names that sampleContentName gives, so the two directions cannot drift apart.
// `out` keeps its old value when the name is unknown.
bool parseSampleContent(const std::string& name, SampleContent& out) {
    for (SampleContent c : {SampleContent::playlist, SampleContent::layout})
        if (name == sampleContentName(c)) {
            out = c;
            return true;
        }
    return false;
}

std::string sampleRevision(const std::vector<std::string>& displayIds, const std::vector<SampleAsset>& media,
                           SampleContent content) {
    // The playlist's seed is the one it always had, so a player keeps its cached revision.
    // The layout's seed names its design generation, so a player replaces a cached older design.
    std::string seed = content == SampleContent::playlist ? "" : "content " + sampleContentName(content) + " 2\n";
    // Order counts: the same displays reported in another order give another revision. That is
    // intended to follow the manifest, where the position decides which display becomes screen-1.
    for (const auto& d : displayIds) seed += "display " + d + "\n";
    for (const auto& a : media) {
        // Id, MIME type, duration and chunk digests go into the hash, but the asset's name and the
        // layout document do not. Editing only those leaves the revision as it was; for the
        // layout, the number in its seed is what has to go up.
        seed += "asset " + a.id + " " + a.mime + " " + std::to_string(a.duration) + "\n";
        for (const auto& p : a.parts) seed += p.second + "\n";
    }
    // Twelve hex digits of the hash are kept, so a revision is "sample-" plus 12 characters and is
    // the same after a restart with the same displays and media.
    return "sample-" + sha256Hex(seed).substr(0, 12);
}

// Builds the page from the media at hand: the pictures node appears if there is a picture, and the
// video node shows the first video. The fixed nodes do not depend on the media.
json sampleLayoutDocument(const std::vector<SampleAsset>& media) {
    bool pictures = false;
    std::string video;
    for (const auto& a : media) {
        if (!a.mime.starts_with("video/")) pictures = true;
        else if (video.empty()) video = a.id;
    }
    // Geometry in percent of the page; sizes in design pixels of the 1280 x 720 page.
    json nodes = json::array();
    // The nodes tile without overlap. In the lower row the clock covers 3 to 21 percent across,
    // the notice 23 to 83 and the QR code 85 to 97, all from 70 to 90 down. The ticker takes 93 to
    // 100, and the pictures and video sit above, from 5 to 66. Moving one node means checking its
    // neighbours.
    nodes.push_back({{"id", "clock"}, {"type", "clock"}, {"name", "Clock"}, {"visible", true},
                     {"x", 3}, {"y", 70}, {"width", 18}, {"height", 20}, {"timezone", "UTC"},
                     {"clockShowDate", true}, {"clockShowTimezone", true}, {"clockShowSeconds", true},
                     {"background", "#13315c"}, {"colour", "#f5f0e7"}, {"fontSize", 30}, {"padding", 8},
                     {"cornerRadius", 12}});
    nodes.push_back({{"id", "notice"}, {"type", "notice"}, {"name", "Notice"}, {"visible", true},
                     {"x", 23}, {"y", 70}, {"width", 60}, {"height", 20},
                     {"text", "velkor sample layout: pictures, a video, a clock, a QR code and a ticker, drawn by the browser"},
                     {"background", "#242624"}, {"backgroundOpacity", 85}, {"colour", "#f5f0e7"}, {"fontSize", 26},
                     {"textAlign", "center"}, {"padding", 12}, {"cornerRadius", 12}});
    nodes.push_back({{"id", "qr"}, {"type", "qrcode"}, {"name", "QR code"}, {"visible", true},
                     {"x", 85}, {"y", 70}, {"width", 12}, {"height", 20}, {"qrUrl", "https://example.com/velkor"},
                     {"qrStyle", "rounded"}, {"background", "#ffffff"}, {"cornerRadius", 12}, {"padding", 6}});
    nodes.push_back({{"id", "ticker"}, {"type", "ticker"}, {"name", "Ticker"}, {"visible", true},
                     {"x", 0}, {"y", 93}, {"width", 100}, {"height", 7}, {"feedType", "list"},
                     {"text", "Welcome to the velkor sample layout\nEverything on this screen plays from the player's own cache\n"
                              "Send it a command: scripts/demo send identify"},
                     {"speed", 80}, {"background", "#f0642c"}, {"colour", "#101010"}, {"fontSize", 24}});
    // This node refers to the playlist "sample-pictures", which sampleManifest adds under the same
    // condition, at least one asset that is not a video. If the two conditions differed, the node
    // would name a playlist that is not in the manifest.
    if (pictures)
        nodes.push_back({{"id", "pictures"}, {"type", "content"}, {"name", "Pictures"}, {"visible", true},
                         {"x", 3}, {"y", 5}, {"width", 46}, {"height", 61},
                         {"source", "playlist"}, {"sourceId", "sample-pictures"}, {"fit", "cover"}, {"cornerRadius", 12},
                         {"showProgress", true}});
    if (!video.empty())
        nodes.push_back({{"id", "video"}, {"type", "content"}, {"name", "Video"}, {"visible", true},
                         {"x", 51}, {"y", 5}, {"width", 46}, {"height", 61},
                         {"source", "video"}, {"sourceId", video}, {"fit", "contain"}, {"muted", true}, {"loop", true},
                         {"background", "#000000"}, {"backgroundOpacity", 100}, {"cornerRadius", 12},
                         {"showProgress", true}, {"progressOptions", {{"style", "bar"}, {"label", true}}}});
    return {{"version", 1}, {"width", 1280}, {"height", 720}, {"background", {{"colour", "#0b2545"}}}, {"nodes", nodes}};
}

// Describes one device's content: every asset with its chunk list, playlists over those assets,
// and one independent output per display. With no displays the outputs array is empty.
json sampleManifest(const std::string& deviceId, const std::vector<std::string>& displayIds,
                    const std::vector<SampleAsset>& media, SampleContent content) {
    json assets = json::array();
    json items = json::array();
    json pictureItems = json::array();
    for (const auto& a : media) {
        json parts = json::array();
        for (const auto& p : a.parts) parts.push_back({{"size", p.first}, {"sha256", p.second}});
        // The path has to match the media route, whose handler looks the id up in the same media
        // list. The integrity block carries what the player needs to check each chunk by itself.
        assets.push_back({{"id", a.id},
                          {"name", a.name},
                          {"mime", a.mime},
                          {"size", a.size},
                          {"width", a.width},
                          {"height", a.height},
                          {"duration", a.mime.starts_with("video/") ? a.duration : 0.0},
                          {"integrity", {{"algorithm", "sha256-chunks-v1"}, {"chunkSize", kChunkSize}, {"parts", parts}}},
                          {"path", "/api/device/media/" + a.id}});
        items.push_back({{"mediaId", a.id}, {"duration", a.duration}});
        if (!a.mime.starts_with("video/")) pictureItems.push_back({{"mediaId", a.id}, {"duration", a.duration}});
    }
    // The outer braces make an array with a single object in it, which is why a second playlist
    // can be pushed onto it below.
    json playlists = {{{"id", "sample"}, {"name", "Sample media"}, {"items", items}}};
    if (content == SampleContent::layout && !pictureItems.empty())
        playlists.push_back({{"id", "sample-pictures"}, {"name", "Sample pictures"}, {"items", pictureItems}});
    json outputs = json::array();
    for (size_t i = 0; i < displayIds.size(); i++) {
        // Outputs count from 1 in display order, so the first display is "screen-1". queueCommand
        // falls back to that name for restart_output.
        std::string n = std::to_string(i + 1);
        outputs.push_back({{"displaySettings", {{"kind", "auto"}}},
                           {"id", "screen-" + n},
                           {"name", "Sample screen " + n},
                           {"mode", "independent"},
                           {"displayIds", {displayIds[i]}},
                           {"defaultPlaylistId", "sample"},
                           {"timezone", ""},
                           {"slots", json::array()},
                           {"rotation", 0},
                           {"fit", "contain"},
                           {"volume", 60}});
        // The output keeps its default playlist in both modes; the layout is added on top of it.
        if (content == SampleContent::layout)
            outputs.back()["layout"] = {{"id", "sample-layout"}, {"revision", 1}, {"document", sampleLayoutDocument(media)}};
    }
    // The revision comes from the same function and inputs as desiredRevision in the check-in
    // answer. If the two were computed differently, the player would be told to want a revision
    // that the manifest does not deliver.
    return {{"schemaVersion", 1},
            {"revision", sampleRevision(displayIds, media, content)},
            {"deviceId", deviceId},
            {"mode", "independent"},
            {"outputs", outputs},
            {"playlists", playlists},
            {"assets", assets},
            {"pending", false}};
}

// Turns a check-in into log lines, and adds the incident ids it prints to seenIncidents, so a
// repeated incident is printed once. The body must be a JSON object, because value() throws on
// other types; checkIn tests that first.
std::vector<std::string> checkInLines(const json& body, std::set<std::string>& seenIncidents) {
    std::vector<std::string> lines;
    const json outputs = body.value("outputs", json::array());
    if (!outputs.is_array() || outputs.empty()) {
        std::string download = text(body, "downloadState");
        lines.push_back("check-in: no output playing yet" + (download.empty() ? "" : " · download: " + download));
    } else {
        for (const auto& o : outputs) {
            if (!o.is_object()) continue;
            std::string media = text(o, "mediaId");
            std::string decoder = text(o, "decoder");
            // A typical line reads "check-in: screen-1 Playing · sample-video 3.2 of 10.0 s", with
            // decoder, restart count and message following only when there is something to say.
            std::string line = "check-in: " + text(o, "id") + " " + text(o, "state") + " · ";
            // A browser layout has no single media item or position to show.
            if (decoder == "browser") line += "layout in the browser";
            else
                line += (media.empty() ? "neutral picture" : media) + " " + fixed1(number(o, "progress")) + " of " +
                        fixed1(number(o, "duration")) + " s";
            if (!decoder.empty() && decoder != "unknown" && decoder != "browser") line += " · " + decoder + " decoding";
            if (int64_t restarts = int64_t(number(o, "restarts")); restarts > 0)
                line += " · " + std::to_string(restarts) + (restarts == 1 ? " restart" : " restarts");
            if (std::string message = text(o, "message"); !message.empty()) line += " · " + message;
            lines.push_back(line);
        }
    }
    const json incidents = body.value("incidents", json::array());
    if (incidents.is_array()) {
        for (const auto& i : incidents) {
            if (!i.is_object()) continue;
            std::string id = text(i, "id");
            // insert reports whether the id was new, so one call both tests and records it. An
            // incident without an id cannot be recognised again and is left out.
            if (id.empty() || !seenIncidents.insert(id).second) continue;
            std::string output = text(i, "outputId");
            lines.push_back("incident " + text(i, "severity") + (output.empty() ? "" : " " + output) + ": " +
                            text(i, "message"));
        }
    }
    return lines;
}

// The player's CEC report in one line: its message, then each adapter with the id that
// cec_wake and cec_standby take. Empty before the player's first scan.
std::string cecLine(const json& body) {
    const json cec = body.value("cec", json::object());
    // A missing report has no version, reads as 0 and gives an empty string, which checkIn takes
    // as nothing to log.
    if (!cec.is_object() || number(cec, "version") < 1) return "";
    std::string line = "TV control (CEC): " + text(cec, "message");
    if (const json adapters = cec.value("adapters", json::array()); adapters.is_array())
        for (const auto& a : adapters)
            if (a.is_object())
                line += " · adapter " + text(a, "id") + " on " + text(a, "port") + ": TV power " + text(a, "power") +
                        (text(a, "message").empty() ? "" : ", " + text(a, "message"));
    return line;
}

// Both ends use this list: sendCommand to refuse an unknown action before it connects, and
// queueCommand because a request may come from another client. A new action must also be added to
// the help and error texts, which spell the names out.
bool controllable(const std::string& action) {
    // Never reboot (it would restart this machine) or change Wi-Fi from here; updates only to
    // release packages of DIR/releases. CEC only asks a TV, or turns it on or to standby.
    static const std::set<std::string> allowed = {
        "sync",        "identify",         "screenshot",  "maintenance", "restart_output", "restart_application",
        "quit_application", "retry_media", "update_application", "cec_scan", "cec_wake", "cec_standby", "performance_diagnostics"};
    return allowed.count(action) > 0;
}

// ---- the server -----------------------------------------------------------------------------

DevBackend::DevBackend(DevOptions options, std::vector<SampleAsset> media)
    : options_(std::move(options)), media_(std::move(media)), started_(std::chrono::steady_clock::now()) {
    ca_ = persistentCA(options_.dir + "/ca");
    // A new token for every start, so a control file left over from an earlier run does not open
    // this one.
    controlToken_ = randomHex(32);
    controlFile_ = options_.dir + "/control.json";
    std::error_code ec;
    fs::create_directories(options_.dir + "/screenshots", ec);
    if (ec) throw std::runtime_error("cannot create " + options_.dir + "/screenshots: " + ec.message());
    server_ = std::make_unique<TestBackend>(BackendOptions{ca_, options_.port, false});
    // The routes can be registered only once server_ exists, and the control file below needs the
    // server's origin.
    routes();
    json control = {{"origin", server_->origin()},
                    {"token", controlToken_},
                    {"ca", fs::absolute(ca_.caFile).string()},
                    {"pid", int64_t(::getpid())}};
    // Written last, since sendCommand takes this file as the sign that a backend is running. Mode
    // 0600 keeps the control token readable by the owner alone.
    writeFileAtomically(controlFile_, control.dump(2) + "\n", 0600);
}

DevBackend::~DevBackend() {
    // The server goes first, while the maps, locks and condition variable that its handlers use
    // still exist; members are destroyed only after this body.
    server_.reset();
    ::unlink(controlFile_.c_str());
}

// Handlers collect their lines and call this after giving up mu_, so slow output does not hold up
// other requests. logMu_ keeps lines from different threads whole.
void DevBackend::say(const std::string& line) {
    std::lock_guard g(logMu_);
    std::ostream& out = options_.log ? *options_.log : std::cout;
    out << clockTime() << " " << line << std::endl;
}

// The caller must hold mu_, and may use the returned pointer only while it does. devices_ is keyed
// by token, so the lookup is also the authorisation check; null means that the request gets a 401.
DevBackend::Device* DevBackend::deviceFor(const httplib::Request& req) {
    auto it = devices_.find(bearer(req));
    return it == devices_.end() || it->first.empty() ? nullptr : &it->second;
}

// Needs no lock, because the token is set in the constructor and only read afterwards.
bool DevBackend::controlAllowed(const httplib::Request& req) const { return bearer(req) == controlToken_; }

// Routes ending in '/' match by prefix, and their handlers cut that same prefix off req.path to
// get the id. Change a path here and in its handler together.
void DevBackend::routes() {
    auto bind = [this](void (DevBackend::*m)(const httplib::Request&, httplib::Response&)) {
        return [this, m](const httplib::Request& req, httplib::Response& res) { (this->*m)(req, res); };
    };
    server_->on("POST", "/api/pairing", bind(&DevBackend::openPairing));
    server_->onPrefix("GET", "/api/pairing/", bind(&DevBackend::pollPairing));
    server_->on("GET", "/api/device/manifest", bind(&DevBackend::manifest));
    server_->onPrefix("GET", "/api/device/media/", bind(&DevBackend::media));
    server_->onPrefix("GET", "/api/device/releases/", bind(&DevBackend::release));
    server_->on("GET", "/api/device/update", bind(&DevBackend::updateOffer));
    server_->on("POST", "/api/device/check-in", bind(&DevBackend::checkIn));
    server_->onPrefix("POST", "/api/device/commands/", bind(&DevBackend::commandUpdate));
    server_->onPrefix("PUT", "/api/device/screenshots/", bind(&DevBackend::screenshot));
    server_->on("POST", "/control/commands", bind(&DevBackend::queueCommand));
    server_->onPrefix("GET", "/control/commands/", bind(&DevBackend::commandStatus));
    server_->on("GET", "/control/status", bind(&DevBackend::status));
}

void DevBackend::openPairing(const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, invalid JSON gives a discarded value that is not an object, so bad
    // input ends in the 400 below instead of an exception.
    json body = json::parse(req.body, nullptr, false);
    std::string secret = body.is_object() ? text(body, "secret") : "";
    if (secret.empty()) return replyJSON(res, 400, {{"error", "pairing needs a secret"}});
    Pairing p;
    p.secret = secret;
    p.name = text(body, "name");
    p.code = pairingCode();
    // Two clocks on purpose: approval is a wait inside this process and uses the steady clock,
    // whereas expiresAt is sent to the player and so is wall-clock time, 10 * 60 * 1000 = 600000
    // ms from now.
    p.approveAt = std::chrono::steady_clock::now() + options_.approveAfter;
    p.expiresAt = unixMillis() + 10 * 60 * 1000;
    std::string id = "pair-" + randomHex(8);
    {
        std::lock_guard g(mu_);
        pairings_[id] = p;
    }
    say("pairing: player \"" + p.name + "\" shows the code " + p.code + "; approving it in " +
        std::to_string(options_.approveAfter.count() / 1000) + " s");
    replyJSON(res, 200, {{"id", id}, {"code", p.code}, {"expiresAt", p.expiresAt}});
}

void DevBackend::pollPairing(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.path.substr(std::string("/api/pairing/").size());
    std::string announce;
    json answer;
    {
        std::lock_guard g(mu_);
        auto it = pairings_.find(id);
        // A wrong secret gets the same 404 as an unknown id, so the answer does not tell whether
        // the pairing exists.
        if (it == pairings_.end() || bearer(req) != it->second.secret)
            return replyJSON(res, 404, {{"error", "unknown pairing"}});
        Pairing& p = it->second;
        // Tested before approval, so an expired pairing no longer hands out its token, even if it
        // had been approved.
        if (unixMillis() >= p.expiresAt) return replyJSON(res, 410, {{"error", "pairing expired"}});
        if (std::chrono::steady_clock::now() < p.approveAt) return replyJSON(res, 200, {{"state", "pending"}});
        // An empty deviceId marks the first poll after the approval time, and that poll creates
        // the device. Later polls skip this block and get the same id and token, so a player that
        // lost the answer can simply ask again.
        if (p.deviceId.empty()) {
            Device d;
            d.id = "dev-" + randomHex(6);
            d.name = p.name;
            d.token = randomHex(32);
            p.deviceId = d.id;
            devices_[d.token] = d;
            announce = "pairing: code " + p.code + " approved; \"" + p.name + "\" is now " + d.id;
        }
        // devices_ is keyed by token while the pairing remembers only the device id, hence the
        // search.
        for (const auto& [token, d] : devices_)
            if (d.id == p.deviceId) answer = {{"state", "approved"}, {"deviceId", d.id}, {"token", token}};
    }
    if (!announce.empty()) say(announce);
    replyJSON(res, 200, answer);
}

void DevBackend::manifest(const httplib::Request& req, httplib::Response& res) {
    // A unique_lock, because the condition variable has to release mu_ while it waits; otherwise
    // the check-in it waits for could not get in.
    std::unique_lock lock(mu_);
    Device* d = deviceFor(req);
    if (!d) return replyJSON(res, 401, {{"error", "unknown device token"}});
    // The outputs follow the displays, which the check-in that starts together with the first
    // sync reports: wait a moment for it rather than answer "pending".
    std::string token = d->token;
    // Ends as soon as checkIn sets reportedDisplays and notifies, or after 5 seconds. If the flag
    // is already set it does not wait at all. The predicate looks the device up again by token, as
    // other handlers may have changed devices_ meanwhile.
    displaysKnown_.wait_for(lock, std::chrono::seconds(5), [&] { return devices_[token].reportedDisplays; });
    d = &devices_[token];
    // Reached after the full 5 seconds without a display report; the player gets "pending" and has
    // to ask again.
    if (!d->reportedDisplays) return replyJSON(res, 200, {{"pending", true}});
    replyJSON(res, 200, sampleManifest(d->id, d->displayIds, media_, options_.content));
}

void DevBackend::media(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.path.substr(std::string("/api/device/media/").size());
    {
        std::lock_guard g(mu_);
        if (!deviceFor(req)) return replyJSON(res, 401, {{"error", "unknown device token"}});
    }
    // mu_ is already released here. media_ does not change after construction, so a long file
    // transfer does not block the other handlers.
    for (const auto& a : media_)
        if (a.id == id) return answerMediaFile(req, res, a.file);
    replyJSON(res, 404, {{"error", "unknown media"}});
}

// Release packages of DIR/releases, for update commands sent from here.
void DevBackend::release(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.path.substr(std::string("/api/device/releases/").size());
    {
        std::lock_guard g(mu_);
        if (!deviceFor(req)) return replyJSON(res, 401, {{"error", "unknown device token"}});
    }
    // Must come before the name is joined to a path: this check is what keeps the request inside
    // DIR/releases.
    if (!releaseName(name)) return replyJSON(res, 404, {{"error", "unknown release"}});
    answerMediaFile(req, res, options_.dir + "/releases/" + name);
}

// No update on offer at start: updates are sent as commands (scripts/demo send update).
void DevBackend::updateOffer(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard g(mu_);
        if (!deviceFor(req)) return replyJSON(res, 401, {{"error", "unknown device token"}});
    }
    replyJSON(res, 200, {{"version", ""}});
}

// Updates the device under mu_, gathers log lines on the way, and prints them after the lock is
// gone. The answer carries three things: commands to run, the incident ids that were received, and
// the revision the player should have.
void DevBackend::checkIn(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return replyJSON(res, 400, {{"error", "check-in body is not a JSON object"}});
    std::vector<std::string> lines;
    json answer;
    {
        std::lock_guard g(mu_);
        Device* d = deviceFor(req);
        if (!d) return replyJSON(res, 401, {{"error", "unknown device token"}});
        // Control requests name no device; queueCommand sends to whichever player checked in last.
        lastDevice_ = d->token;

        std::vector<std::string> displays;
        if (auto it = body.find("displays"); it != body.end() && it->is_array())
            for (const auto& disp : *it)
                if (disp.is_object() && !text(disp, "id").empty()) displays.push_back(text(disp, "id"));
        // An empty list does not erase displays that were reported before, so a failed display
        // query on the player leaves its revision alone. A changed list replaces the old one and
        // gives a new revision.
        if (!displays.empty() && displays != d->displayIds) {
            d->displayIds = displays;
            d->reportedDisplays = true;
            std::string list;
            for (const auto& id : displays) list += (list.empty() ? "" : ", ") + id;
            lines.push_back("displays of " + d->id + ": " + list + " → revision " + sampleRevision(displays, media_, options_.content));
            // Wakes a manifest request that waits for this report. The flag is set before, under
            // the same lock, so the waiter finds it true.
            displaysKnown_.notify_all();
        } else if (displays.empty() && !d->reportedDisplays) {
            lines.push_back("the player reports no display yet: is its DISPLAY right and xrandr working?");
        }

        std::string download = text(body, "downloadState");
        // Logged only on a change, because the state comes with every check-in.
        if (download != d->lastDownload && !download.empty()) {
            lines.push_back("download: " + download);
            d->lastDownload = download;
        }
        for (auto& l : checkInLines(body, d->seenIncidents)) lines.push_back(std::move(l));
        if (std::string cec = cecLine(body); !cec.empty() && cec != d->lastCEC) {
            lines.push_back(cec);
            d->lastCEC = cec;
        }
        // Announces playback once per device. A browser layout has no mediaId, so its decoder name
        // is accepted in place of one.
        if (!d->announcedPlaying) {
            if (const json outs = body.value("outputs", json::array()); outs.is_array())
                for (const auto& o : outs)
                    if (o.is_object() && text(o, "state") == "Playing" &&
                        (!text(o, "mediaId").empty() || text(o, "decoder") == "browser")) {
                        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
                        lines.push_back(text(o, "id") + " plays sample content (first reported " +
                                        std::to_string(secs.count()) + " s after the backend started)");
                        d->announcedPlaying = true;
                        break;
                    }
        }

        // Every incident with an id is acknowledged, including those seen before and not printed
        // again. A player whose last answer got lost would otherwise keep being unsure about them.
        json accepted = json::array();
        if (auto it = body.find("incidents"); it != body.end() && it->is_array())
            for (const auto& i : *it)
                if (i.is_object() && !text(i, "id").empty()) accepted.push_back(text(i, "id"));

        // Unclaimed commands go out with every check-in until the player claims them; it never
        // runs one twice.
        json commands = json::array();
        int64_t now = unixMillis();
        // commandOrder keeps the order of queueing. A command moves from queued to delivered here,
        // to claimed in commandUpdate, and then to the state in the player's final report.
        for (const auto& id : d->commandOrder) {
            CommandEntry& c = commands_[id];
            if (c.state != "queued" && c.state != "delivered") continue;
            // Expiry touches only commands that are not claimed yet; a claimed one may finish
            // later than this. A command without expiresAt reads as 0 and counts as expired.
            if (now >= c.command.value("expiresAt", int64_t(0))) {
                c.state = "failed";
                c.result = "expired before the player claimed it";
                continue;
            }
            // Logged on the first delivery only, so this has to run before the state is set to
            // delivered.
            if (c.state == "queued") lines.push_back("command " + id + " " + c.command.value("action", "") + ": delivered");
            c.state = "delivered";
            commands.push_back(c.command);
        }
        answer = {{"commands", commands},
                  {"acceptedIncidentIds", accepted},
                  {"desiredRevision", d->reportedDisplays ? sampleRevision(d->displayIds, media_, options_.content) : ""}};
    }
    for (const auto& l : lines) say(l);
    replyJSON(res, 200, answer);
}

void DevBackend::commandUpdate(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.path.substr(std::string("/api/device/commands/").size());
    json body = json::parse(req.body, nullptr, false);
    std::string state = body.is_object() ? text(body, "state") : "";
    std::string line;
    {
        std::lock_guard g(mu_);
        Device* d = deviceFor(req);
        if (!d) return replyJSON(res, 401, {{"error", "unknown device token"}});
        auto it = commands_.find(id);
        // A command that belongs to another device is treated like an unknown one, so one player
        // cannot change another's commands.
        bool ours = it != commands_.end() && it->second.deviceId == d->id;
        if (state == "started") {
            // Only a delivered command can be claimed. A second "started" finds it claimed and
            // gets 404, so each command is claimed at most once.
            if (!ours || it->second.state != "delivered") return replyJSON(res, 404, {{"error", "unknown command"}});
            it->second.state = "claimed";
            line = "command " + id + " " + it->second.command.value("action", "") + ": claimed";
        } else if (ours) {
            // A final report. Reports of commands this backend does not know (sent before it was
            // restarted) are acknowledged too, so the player stops sending them.
            it->second.state = state;
            // The state is stored as the player words it. sendCommand stops waiting on exactly
            // "succeeded" or "failed"; any other word is shown and the wait goes on.
            it->second.result = text(body, "result");
            line = "command " + id + " " + it->second.command.value("action", "") + ": " + state +
                   (it->second.result.empty() ? "" : " · " + it->second.result);
        }
    }
    if (!line.empty()) say(line);
    replyJSON(res, 200, json::object());
}

void DevBackend::screenshot(const httplib::Request& req, httplib::Response& res) {
    std::string output = req.path.substr(std::string("/api/device/screenshots/").size());
    // The id becomes part of a file name below, so it is checked before anything else is done with
    // it.
    if (!validID(output)) return replyJSON(res, 400, {{"error", "invalid output id"}});
    // The upper limit is 2 MiB (2 * 1024 * 1024 bytes), and an empty body is refused with the same
    // answer.
    if (req.body.empty() || req.body.size() > 2097152) return replyJSON(res, 413, {{"error", "screenshot size"}});
    std::string deviceId;
    {
        std::lock_guard g(mu_);
        Device* d = deviceFor(req);
        if (!d) return replyJSON(res, 401, {{"error", "unknown device token"}});
        // The id is copied out so that the file can be written without holding mu_; the Device
        // pointer must not be used after this block.
        deviceId = d->id;
    }
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // Output, local time and the millisecond remainder make up the name, so two pictures within
    // one second usually differ: a clock ending in 5123 adds "-123".
    std::string path = options_.dir + "/screenshots/" + output + "-" + stamp + "-" + std::to_string(unixMillis() % 1000) + ".jpg";
    try {
        writeFileAtomically(path, req.body, 0644);
    } catch (const std::exception& e) {
        say(std::string("screenshot from ") + output + " could not be saved: " + e.what());
        return replyJSON(res, 500, {{"error", "cannot save the screenshot"}});
    }
    {
        std::lock_guard g(mu_);
        // The upload does not name a command, so the picture is attached to every screenshot
        // command this device has claimed and not yet finished. This is how sendCommand learns the
        // path.
        for (auto& [id, c] : commands_)
            if (c.state == "claimed" && c.command.value("action", "") == "screenshot" && c.deviceId == deviceId)
                c.screenshots.push_back(path);
    }
    say("screenshot from " + output + " saved: " + path + " (" + std::to_string(req.body.size()) + " bytes)");
    res.status = 200;
}

void DevBackend::queueCommand(const httplib::Request& req, httplib::Response& res) {
    if (!controlAllowed(req)) return replyJSON(res, 401, {{"error", "wrong control token"}});
    json body = json::parse(req.body, nullptr, false);
    std::string action = body.is_object() ? text(body, "action") : "";
    if (!controllable(action))
        return replyJSON(res, 400, {{"error", "the development backend sends only sync, identify, screenshot, maintenance, "
                                              "restart_output, restart_application, quit_application, retry_media, "
                                              "update_application, cec_scan, cec_wake, cec_standby and performance_diagnostics"}});
    // The payload is filled step by step, and each missing argument returns a 400 before anything
    // is queued. A refused request therefore leaves no trace in commands_ or commandOrder.
    json payload = json::object();
    std::string line;
    json answer;
    {
        std::lock_guard g(mu_);
        auto dit = devices_.find(lastDevice_);
        if (dit == devices_.end()) return replyJSON(res, 409, {{"error", "no player has checked in yet"}});
        Device& d = dit->second;
        std::string outputId = text(body, "outputId");
        // Only restart_output gets a default; for other actions a missing output is left out of
        // the payload.
        if (action == "restart_output" && outputId.empty()) outputId = "screen-1";
        if (!outputId.empty()) payload["outputId"] = outputId;
        if (action == "maintenance") {
            auto it = body.find("minutes");
            // Whole numbers only: 5 is accepted, 5.5 and "5" are refused.
            if (it == body.end() || !it->is_number_integer()) return replyJSON(res, 400, {{"error", "maintenance needs minutes"}});
            payload["minutes"] = it->get<int64_t>();
        }
        if (action == "retry_media") {
            std::string mediaId = text(body, "mediaId");
            if (mediaId.empty()) return replyJSON(res, 400, {{"error", "retry_media needs a media id"}});
            payload["mediaId"] = mediaId;
        }
        if (action.starts_with("cec_")) {
            std::string adapterId = text(body, "adapterId");
            // A scan may go without an adapter, but turning a TV on or to standby must name one.
            if (adapterId.empty() && action != "cec_scan") return replyJSON(res, 400, {{"error", action + " needs an adapter id"}});
            if (!adapterId.empty()) payload["adapterId"] = adapterId;
        }
        if (action == "update_application") {
            std::string release = text(body, "release");
            // The name is checked before the disk is touched, and a bad name and a missing file
            // end in the same error. The package is read whole into memory to compute its digest.
            auto bytes = releaseName(release) ? readWhole(options_.dir + "/releases/" + release) : std::nullopt;
            if (!bytes) return replyJSON(res, 400, {{"error", "no release package " + release + " in " + options_.dir + "/releases"}});
            // Points at this server's own release route. The digest goes along so that the player
            // can check the download, and the version is the part before the slash:
            // "1.4.0/app.zip" gives "1.4.0".
            payload["url"] = server_->origin() + "/api/device/releases/" + release;
            payload["sha256"] = sha256Hex(*bytes);
            payload["version"] = release.substr(0, release.find('/'));
        }
        // The counter separates commands queued within the same millisecond, and the time
        // separates them from those of an earlier run, whose reports may still arrive after a
        // restart.
        std::string id = "cmd-" + std::to_string(unixMillis()) + "-" + std::to_string(++commandCount_);
        CommandEntry c;
        c.command = {{"id", id},
                     {"action", action},
                     {"payload", payload},
                     {"expiresAt", unixMillis() + options_.commandLife.count()}};
        c.deviceId = d.id;
        commands_[id] = c;
        d.commandOrder.push_back(id);
        line = "command " + id + " " + action + ": queued for " + d.id + " (" + payload.dump() +
               "); it goes out with the next check-in";
        answer = {{"id", id}, {"action", action}, {"deviceId", d.id}};
    }
    say(line);
    replyJSON(res, 200, answer);
}

void DevBackend::commandStatus(const httplib::Request& req, httplib::Response& res) {
    if (!controlAllowed(req)) return replyJSON(res, 401, {{"error", "wrong control token"}});
    std::string id = req.path.substr(std::string("/control/commands/").size());
    // Held while the answer is built, because c refers to an entry that commandUpdate and
    // screenshot change.
    std::lock_guard g(mu_);
    auto it = commands_.find(id);
    if (it == commands_.end()) return replyJSON(res, 404, {{"error", "unknown command"}});
    const CommandEntry& c = it->second;
    replyJSON(res, 200,
              {{"id", id}, {"action", c.command.value("action", "")}, {"state", c.state}, {"result", c.result},
               {"screenshots", c.screenshots}});
}

void DevBackend::status(const httplib::Request& req, httplib::Response& res) {
    if (!controlAllowed(req)) return replyJSON(res, 401, {{"error", "wrong control token"}});
    std::lock_guard g(mu_);
    json devices = json::array();
    for (const auto& [token, d] : devices_)
        devices.push_back({{"id", d.id},
                           {"name", d.name},
                           {"displays", d.displayIds},
                           {"revision", d.reportedDisplays ? sampleRevision(d.displayIds, media_, options_.content) : ""},
                           {"download", d.lastDownload}});
    replyJSON(res, 200, {{"origin", server_->origin()}, {"devices", devices}});
}

// ---- the control client ---------------------------------------------------------------------

int sendCommand(const std::string& dir, const std::string& action, const std::string& argument, bool wait,
                std::ostream& out, std::ostream& err) {
    if (!controllable(action)) {
        err << "velkor-devbackend: unknown action \"" << action
            << "\"; one of sync, identify, screenshot [OUTPUT], maintenance MINUTES, restart_output [OUTPUT], "
               "restart_application, quit_application, retry_media MEDIA, update_application RELEASE\n";
        return 1;
    }
    json control;
    {
        std::ifstream in(dir + "/control.json");
        // If the file is missing, the parse of the unopened stream gives a discarded value, so an
        // absent and a broken file both end in the message below.
        control = json::parse(in, nullptr, false);
    }
    if (!control.is_object() || text(control, "origin").empty()) {
        err << "velkor-devbackend: no development backend is running for " << dir << " (start the demo with make run)\n";
        return 1;
    }
    std::string origin = text(control, "origin");
    // Takes the digits after the last colon, so an origin ending in ":8443" gives 8443. The host
    // is not taken from the origin: the client connects to the local machine.
    int port = std::atoi(origin.substr(origin.rfind(':') + 1).c_str());
    httplib::SSLClient client("127.0.0.1", port);
    // The backend's certificate comes from its own CA, which the system does not know, so
    // verification needs the CA file named in control.json.
    client.set_ca_cert_path(text(control, "ca").c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers auth = {{"Authorization", "Bearer " + text(control, "token")}};

    json body = {{"action", action}};
    // One command-line argument serves every action, and the action decides which field of the
    // body it fills: minutes, media id, release, adapter id or, by default, output id.
    if (!argument.empty()) {
        if (action == "maintenance") {
            char* end = nullptr;
            long long minutes = std::strtoll(argument.c_str(), &end, 10);
            // strtoll stops at the first character that is not part of a number, so "10x" leaves
            // the end pointer at 'x' and is refused. The argument is not empty here, as the outer
            // test has seen to that.
            if (!end || *end) {
                err << "velkor-devbackend: maintenance needs a number of minutes\n";
                return 1;
            }
            body["minutes"] = minutes;
        } else if (action == "retry_media") {
            body["mediaId"] = argument;
        } else if (action == "update_application") {
            body["release"] = argument;
        } else if (action.starts_with("cec_")) {
            body["adapterId"] = argument;
        } else {
            body["outputId"] = argument;
        }
    } else if (action == "cec_wake" || action == "cec_standby") {
        err << "velkor-devbackend: " << action << " needs an ADAPTER id (the check-in's cec.adapters[].id)\n";
        return 1;
    } else if (action == "maintenance" || action == "retry_media" || action == "update_application") {
        err << "velkor-devbackend: " << action
            << (action == "maintenance"  ? " needs MINUTES"
                : action == "retry_media" ? " needs a MEDIA id"
                                          : " needs a RELEASE (VERSION/FILE.zip under DIR/releases)")
            << "\n";
        return 1;
    }
    auto res = client.Post("/control/commands", auth, body.dump(), "application/json");
    // No answer at all, for example a backend that has ended or a certificate that does not
    // verify. Refusals by the backend itself come as a status and are handled below.
    if (!res) {
        err << "velkor-devbackend: the development backend at " << origin << " does not answer ("
            << httplib::to_string(res.error()) << ")\n";
        return 1;
    }
    json answer = json::parse(res->body, nullptr, false);
    if (res->status != 200 || !answer.is_object()) {
        err << "velkor-devbackend: " << (answer.is_object() ? text(answer, "error") : res->body) << "\n";
        return 1;
    }
    std::string id = text(answer, "id");
    out << "queued " << action << " as " << id << " for " << text(answer, "deviceId")
        << "; it goes out with the player's next check-in (at most 30 s away)" << std::endl;
    // Without waiting, 0 means that the command was queued, not that it succeeded.
    if (!wait) return 0;

    // The queued state was printed just above, so the loop starts by treating it as known and
    // reports only changes.
    std::string last = "queued";
    size_t shown = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto st = client.Get(("/control/commands/" + id).c_str(), auth);
        // A failed poll does not end the wait; the next one comes half a second later, until the
        // three minutes are over.
        if (!st || st->status != 200) continue;
        json s = json::parse(st->body, nullptr, false);
        if (!s.is_object()) continue;
        // Has to come before the state test, whose `continue` would skip pictures that arrive
        // while the state stays the same. `shown` lives outside the loop, so each path is printed
        // once.
        if (auto shots = s.value("screenshots", json::array()); shots.is_array())
            for (; shown < shots.size(); shown++) out << "screenshot saved: " << shots[shown].get<std::string>() << std::endl;
        std::string state = text(s, "state");
        if (state == last) continue;
        last = state;
        std::string result = text(s, "result");
        out << state << (result.empty() ? "" : ": " + result) << std::endl;
        if (state == "succeeded") return 0;
        if (state == "failed") return 1;
    }
    // Running out of time returns 1 but does not withdraw the command, which the player may still
    // finish.
    out << "no final report within 3 minutes; the backend's lines show what happens next" << std::endl;
    return 1;
}

}  // namespace velkor::devbackend
