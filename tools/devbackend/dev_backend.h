// The development backend: the device API that a player on the same machine pairs with and
// plays from, for the demo (`make run`) and for trying the player by hand. Screen-code pairing
// is approved on its own a few seconds after the code was asked for, every paired player gets
// a sample revision with one output per display it reports (playing the sample playlist, or a
// sample browser layout when the backend was started so), check-ins are printed as
// one readable line per output, and commands queued through the control endpoint go out with
// the next check-in. Screenshots the player uploads are saved as files.
//
// The demo folder holds everything it keeps: ca/ (its certificate authority), media/ (the
// sample media, made on first run), screenshots/, and control.json (origin and control token of
// the running backend, readable only by its owner).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_backend.h"

namespace velkor::devbackend {

inline constexpr int64_t kChunkSize = 8388608;  // the integrity record's part size

// One file of the sample revision.
struct SampleAsset {
    std::string id;
    std::string name;
    std::string mime;
    std::string file;  // where the backend reads it
    int64_t size = 0;
    int width = 0;
    int height = 0;
    double duration = 0;  // seconds: the video's length, or how long a picture is shown
    std::vector<std::pair<int64_t, std::string>> parts;  // chunk size and lowercase SHA-256
};

// The 8 MiB chunks of a file with their digests. Throws std::runtime_error when it cannot be read.
std::vector<std::pair<int64_t, std::string>> chunkDigests(const std::string& file);

// Describes an existing file as a sample asset (size and chunk digests read from the file).
SampleAsset describeAsset(const std::string& id, const std::string& name, const std::string& mime,
                          const std::string& file, int width, int height, double duration);

// Makes the sample media in `mediaDir` when they are missing (three pictures with ImageMagick,
// a ten-second video with a test tone with ffmpeg) and describes them. Progress goes to `log`.
// Throws std::runtime_error naming the tool that failed.
std::vector<SampleAsset> prepareSampleMedia(const std::string& mediaDir, std::ostream& log);

// What every output of the sample revision plays: the playlist of all sample media through the
// media player, or a browser layout of the same media.
enum class SampleContent { playlist, layout };

// "playlist" or "layout"; the parse gives false for any other name.
std::string sampleContentName(SampleContent content);
bool parseSampleContent(const std::string& name, SampleContent& out);

// The sample revision's id for these display ids, media and content: it changes when any does.
std::string sampleRevision(const std::vector<std::string>& displayIds, const std::vector<SampleAsset>& media,
                           SampleContent content = SampleContent::playlist);

// The layout document of the sample layout (1280 x 720 design pixels, shown scaled to the
// screen), on a dark blue background: a region cycling through the playlist "sample-pictures"
// (the pictures of `media`), a region looping the first video of `media` (each left out when
// there is no such media) and a text notice.
nlohmann::json sampleLayoutDocument(const std::vector<SampleAsset>& media);

// The manifest of the sample revision: one output per display id ("screen-1", "screen-2", … in
// that order), in UTC. With the playlist content each plays the playlist "sample" of every
// asset in order; with the layout content each shows sampleLayoutDocument (the playlist stays
// the output's own, for the standby screen of its first seconds).
nlohmann::json sampleManifest(const std::string& deviceId, const std::vector<std::string>& displayIds,
                              const std::vector<SampleAsset>& media, SampleContent content = SampleContent::playlist);

// What a person reads of one check-in: one line per output (state, media, progress, decoder,
// message), the download state when there is no output yet, and one line per incident not
// printed before (its id is added to `seenIncidents`). No time stamp; the caller adds it.
std::vector<std::string> checkInLines(const nlohmann::json& body, std::set<std::string>& seenIncidents);

// The actions the control endpoint accepts: the ones that are safe on a development machine.
bool controllable(const std::string& action);

struct DevOptions {
    std::string dir = "demo";  // the demo folder
    int port = 0;              // device API and control endpoint on 127.0.0.1; 0 picks a free port
    std::chrono::milliseconds approveAfter{8000};  // from the pairing request to its approval
    std::chrono::milliseconds commandLife{10 * 60 * 1000};
    SampleContent content = SampleContent::playlist;
    std::ostream* log = nullptr;  // progress lines; standard output when null
};

class DevBackend {
public:
    // Starts serving with the CA of <dir>/ca and the given media, and writes <dir>/control.json.
    // Throws std::runtime_error when it cannot.
    DevBackend(DevOptions options, std::vector<SampleAsset> media);
    // Stops serving and removes control.json.
    ~DevBackend();
    DevBackend(const DevBackend&) = delete;
    DevBackend& operator=(const DevBackend&) = delete;

    std::string origin() const { return server_->origin(); }
    const std::string& caFile() const { return ca_.caFile; }
    const std::string& controlToken() const { return controlToken_; }

private:
    struct CommandEntry {
        nlohmann::json command;  // as delivered: id, action, payload, expiresAt
        std::string deviceId;
        std::string state = "queued";  // queued, delivered, claimed, succeeded, failed
        std::string result;
        std::vector<std::string> screenshots;  // files saved while it ran
    };
    struct Device {
        std::string id;
        std::string name;
        std::string token;
        std::vector<std::string> displayIds;  // from the last check-in that listed any
        bool reportedDisplays = false;
        std::set<std::string> seenIncidents;
        std::deque<std::string> commandOrder;  // ids, oldest first
        std::string lastDownload;
        std::string lastCEC;  // the CEC line last printed
        bool announcedPlaying = false;
    };
    struct Pairing {
        std::string secret;
        std::string name;
        std::string code;
        std::chrono::steady_clock::time_point approveAt;
        int64_t expiresAt = 0;
        std::string deviceId;  // set once approved
    };

    void routes();
    void say(const std::string& line);
    Device* deviceFor(const httplib::Request& req);  // under mu_; null when the token is unknown
    bool controlAllowed(const httplib::Request& req) const;

    void openPairing(const httplib::Request& req, httplib::Response& res);
    void pollPairing(const httplib::Request& req, httplib::Response& res);
    void manifest(const httplib::Request& req, httplib::Response& res);
    void media(const httplib::Request& req, httplib::Response& res);
    void release(const httplib::Request& req, httplib::Response& res);
    void updateOffer(const httplib::Request& req, httplib::Response& res);
    void checkIn(const httplib::Request& req, httplib::Response& res);
    void commandUpdate(const httplib::Request& req, httplib::Response& res);
    void screenshot(const httplib::Request& req, httplib::Response& res);
    void queueCommand(const httplib::Request& req, httplib::Response& res);
    void commandStatus(const httplib::Request& req, httplib::Response& res);
    void status(const httplib::Request& req, httplib::Response& res);

    DevOptions options_;
    std::vector<SampleAsset> media_;
    TestCA ca_;
    std::string controlToken_;
    std::string controlFile_;
    std::chrono::steady_clock::time_point started_;

    mutable std::mutex mu_;
    std::condition_variable displaysKnown_;
    std::map<std::string, Pairing> pairings_;        // by pairing id
    std::map<std::string, Device> devices_;          // by token
    std::map<std::string, CommandEntry> commands_;   // by command id
    std::string lastDevice_;                         // token of the device that checked in last
    int commandCount_ = 0;
    std::mutex logMu_;

    std::unique_ptr<TestBackend> server_;  // last: stops first, while the state above still exists
};

// `velkor-devbackend send`: queues `action` (with `argument`: an output id for screenshot and
// restart_output, minutes for maintenance) at the backend whose control.json is in `dir`, then,
// with `wait`, follows it until it is reported and prints the screenshot files. Returns the exit
// status: 0 when it was queued (and, waiting, succeeded), 1 otherwise.
int sendCommand(const std::string& dir, const std::string& action, const std::string& argument, bool wait,
                std::ostream& out, std::ostream& err);

}  // namespace velkor::devbackend
