// The media player interface: each playlist output runs its own mpv, controlled over mpv's JSON
// IPC protocol on a private unix socket, one short connection per request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace velkor {

// Option name → value, passed to mpv as "--name=value" at start and with "loadfile".
using mpvOptions = std::map<std::string, std::string>;

// The installation's IPC directory followed by "/": base (XDG_RUNTIME_DIR, else TMPDIR, else
// /tmp) + "/velkor-<uid>-<8 hex digits of the root path's SHA-256>/". A socket path is this
// prefix and a name of at most 64 characters.
std::string pipePrefix(const std::string& root);

// Creates the IPC directory (0700) and accepts it only when it is a real directory owned by
// our real uid with mode exactly 0700; a directory we did not make ourselves is never repaired.
Status prepareIPC(const std::string& root);

// One request/response exchange with the mpv listening at `socketPath`: sends
// {"command": args, "request_id": 1} and returns the reply's data. Connecting and the exchange
// each have 1.5 seconds; events and other replies are skipped, at most 100 values are read.
// Errors: the connection, read or decode error; "mpv: <error>" when mpv refuses the command;
// "mpv IPC response limit".
Result<json> ipc(const std::string& socketPath, const json& args);

// Splits what mpv writes on its IPC socket into JSON values as the bytes arrive: values may be
// split across reads or share one, with white space between them.
class mpvStream {
public:
    // Adds bytes read from the socket.
    void append(std::string_view bytes);
    // The socket is at its end: no more bytes will come.
    void end() { ended_ = true; }
    bool ended() const { return ended_; }

    // The next whole value, or nothing when more bytes are needed (or, after end(), when none
    // are left). Errors: a value that does not decode ("mpv IPC: <decoder error>"), and after
    // end() a value cut off ("mpv IPC: unexpected end of JSON input").
    Result<std::optional<json>> next();

private:
    std::string buf_;
    size_t pos_ = 0;  // bytes of buf_ already taken
    bool ended_ = false;
};

// Reads one value of the stream as a reply to request `requestId`: its data (null when it has
// none) when mpv reports "success", nothing for events and replies to other requests. Errors:
// "mpv: <error>" when mpv refuses the command, "mpv IPC: <decode error>" for a value that is
// not an object or has a request_id or error of the wrong type.
Result<std::optional<json>> mpvReplyData(const json& value, int64_t requestId);

// Kills (SIGKILL) the mpv processes of our uid whose IPC socket lies in this installation's IPC
// directory, then deletes every socket left in that directory. Nothing is reported: entries
// that cannot be read are skipped.
void killOrphans(const std::string& root);

// The environment entries every mpv we start gets on top of ours: GLIBC_TUNABLES with
// glibc.malloc.mmap_threshold=262144 appended after ':' to any tunables we inherit (an inherited
// mmap_threshold is left as it is). With glibc's adaptive threshold a decoder's freed frame
// buffers stay in the heap, and a screen that showed one video keeps that memory for good.
std::vector<std::string> mpvEnvironment();

// The fixed options every output's mpv starts with, in order; the socket goes into
// --input-ipc-server.
std::vector<std::string> mpvFixedOptions(const std::string& socketPath);

// The video output options that follow the screen placement options.
std::vector<std::string> mpvVideoOptions();

// The arguments (after the program path) of an output's mpv: fixed options, one "--name=value"
// per file option, the screen placement options, the video options, "--" and the file.
std::vector<std::string> mpvOutputArgs(const std::string& socketPath, const mpvOptions& fileOptions,
                                       const std::vector<std::string>& screenOptions, const std::string& file);

// What one running mpv process has taught us; the owner makes a fresh one for every mpv it
// starts and drops it with the process.
struct mpvSession {
    // mpv refused the four-argument "loadfile" (file, flags, index, options) and took the older
    // three-argument form (file, flags, options), as mpv 0.35 does.
    bool legacyLoadfile = false;
};

// Replaces mpv's current file with `file` and applies the per-file options. Sends the
// four-argument form unless the session knows mpv wants the older one; when mpv answers the
// four-argument form with exactly "invalid parameter", the three-argument form is sent once
// and, when accepted, used for the rest of the session.
Status mpvLoadFile(mpvSession& session, const std::string& socketPath, const std::string& file,
                   const mpvOptions& options);

}  // namespace velkor
