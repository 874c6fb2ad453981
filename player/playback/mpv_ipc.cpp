/*
 * Carries out single JSON commands against a running mpv over its unix socket, and builds the
 * socket directory and the argument list such an mpv is started with. ipc() encodes the request,
 * connects, sends, then pulls values through a valueReader, which feeds socket bytes into an
 * mpvStream until a whole value can be cut out; mpvReplyData() then tells the awaited reply from
 * the rest. The descriptor is non-blocking, so waiting is done in poll() or a short sleep,
 * measured against a deadline. A socket under pipePrefix() can only be created once its directory
 * exists, which prepareIPC() sees to.
 */
#include "playback/mpv_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/digest.h"
#include "base/file_store.h"

namespace velkor {

namespace {

using steady = std::chrono::steady_clock;

// Spent once on connecting and once more on the exchange, so one ipc() call can block for about 3
// seconds.
constexpr auto ipcTimeout = std::chrono::milliseconds(1500);
// The deadline is looked at only when recv() finds nothing to read, so this count is what stops an
// exchange with an mpv that keeps events coming.
constexpr int maxValues = 100;
// A unix socket address carries at most 107 path bytes; a socket name has up to 64 characters.
constexpr size_t maxSocketPath = 107;
// The "/" after the directory plus a 64-character name, which leaves the directory itself 107 - 65
// = 42 bytes.
constexpr size_t socketNameRoom = 65;

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// An empty variable counts as unset. Trailing slashes go, so "/run/user/1000/" and
// "/run/user/1000" give the same directory, but a lone "/" stays.
std::string ipcBase() {
    std::string base = envValue("XDG_RUNTIME_DIR");
    if (base.empty()) base = envValue("TMPDIR");
    if (base.empty()) base = "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string rootHash(const std::string& root) { return sha256Hex(root).substr(0, 8); }

// killOrphans() finds old players by comparing this text with their arguments, so a change in how
// the path is put together makes it miss players started before the change.
std::string ipcDirectory(const std::string& root) {
    std::string base = ipcBase();
    if (base != "/") base += "/";
    return base + "velkor-" + std::to_string(::getuid()) + "-" + rootHash(root);
}

// Time left in the form poll() takes. The cast rounds down, so 1 is added to keep poll() from
// waking early: 12.7 ms left gives 13. Less than 1 ms counts as over, and the result is never
// negative, which poll() would take as "wait forever".
int millisLeft(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(left) + 1;
}

// Closes the descriptor however the exchange ends.
struct fdGuard {
    int fd = -1;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns a connected, non-blocking descriptor that the caller has to close.
Result<int> connectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the array would leave no room for the terminating zero, which comes from
    // the zeroed addr because copy() writes none.
    if (path.size() >= sizeof(addr.sun_path)) return fail(osError("connect " + path, ENAMETOOLONG));
    path.copy(addr.sun_path, path.size());

    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts; SOCK_NONBLOCK is what
    // lets the deadlines work.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(osError("socket", errno));
    fdGuard guard{fd};
    auto deadline = steady::now() + ipcTimeout;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
        int e = errno;
        if (e == EINTR) continue;
        // A unix socket whose backlog is full answers EAGAIN and cannot be polled for the
        // connection; try again shortly until the deadline.
        if (e == EAGAIN) {
            if (steady::now() >= deadline) return fail(osError("connect " + path, ETIMEDOUT));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (e == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, millisLeft(deadline));
            if (n == 0) return fail(osError("connect " + path, ETIMEDOUT));
            if (n < 0) return fail(osError("connect " + path, errno));
            // POLLOUT only says the attempt is finished; SO_ERROR says whether it succeeded.
            int soErr = 0;
            socklen_t len = sizeof(soErr);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
            if (soErr != 0) return fail(osError("connect " + path, soErr));
            break;
        }
        return fail(osError("connect " + path, e));
    }
    // Disarms the guard, which would otherwise close the descriptor being returned.
    guard.fd = -1;
    return fd;
}

Status sendAll(int fd, const std::string& path, std::string_view data, steady::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to an mpv that has gone into an EPIPE error instead of a
        // SIGPIPE that would end this process. A partial send is normal, and the loop goes on with
        // what remains.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(osError("write " + path, errno));
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, millisLeft(deadline));
        if (r == 0) return fail(osError("write " + path, ETIMEDOUT));
        // An interrupted poll() goes round again; the wait is worked out anew from the deadline,
        // so signals cannot stretch it.
        if (r < 0 && errno != EINTR) return fail(osError("write " + path, errno));
    }
    return ok();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the first complete JSON value at the start of `buf` (which begins with a
// non-space character), or 0 when more bytes are needed. Only finds the value's end; the
// decoder judges whether it is valid.
size_t valueLength(std::string_view buf, bool atEnd) {
    // Needs a non-empty buffer, which mpvStream::next() checks before calling.
    char first = buf[0];
    if (first == '{' || first == '[') {
        int depth = 0;
        bool inString = false, escaped = false;
        // Brackets inside strings must not count. In {"a":"}"} the brace at index 6 is skipped and
        // the one at index 8 brings depth back to 0, giving length 9.
        for (size_t i = 0; i < buf.size(); i++) {
            char c = buf[i];
            if (inString) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') inString = false;
                continue;
            }
            if (c == '"') inString = true;
            else if (c == '{' || c == '[') depth++;
            else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return 0;
    }
    if (first == '"') {
        bool escaped = false;
        for (size_t i = 1; i < buf.size(); i++) {
            if (escaped) escaped = false;
            else if (buf[i] == '\\') escaped = true;
            else if (buf[i] == '"') return i + 1;
        }
        return 0;
    }
    // Numbers, true, false and null have no closing mark, so they end only where a delimiter
    // follows: "42" may still become "421", while "42 " gives 2. A stray "," or "}" at the start
    // is returned as a one-byte value for the decoder to reject, since 0 would mean waiting for
    // more bytes.
    for (size_t i = 0; i < buf.size(); i++) {
        char c = buf[i];
        if (isSpace(c) || c == '{' || c == '[' || c == '"' || c == ',' || c == '}' || c == ']') return i == 0 ? 1 : i;
    }
    // With no more bytes to come, the rest of the buffer is the whole value.
    return atEnd ? buf.size() : 0;
}

// Reads the values of one connection, with one deadline for all of them.
class valueReader {
public:
    valueReader(int fd, const std::string& path, steady::time_point deadline)
        : fd_(fd), path_(path), deadline_(deadline) {}

    // Takes values already buffered before reading the socket, and tests for the end only after
    // that, so values that arrived just before mpv closed the connection are still delivered.
    Result<json> next() {
        for (;;) {
            auto value = stream_.next();
            if (!value) return fail(value.error());
            if (*value) return std::move(**value);
            if (stream_.ended()) return fail("read " + path_ + ": EOF");
            if (auto st = fill(); !st) return fail(st.error());
        }
    }

private:
    // Returns after one successful read, or after marking the stream ended. recv() is tried first,
    // and poll() is used only when nothing is waiting.
    Status fill() {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n > 0) {
                stream_.append(std::string_view(chunk, static_cast<size_t>(n)));
                return ok();
            }
            if (n == 0) {
                stream_.end();
                return ok();
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return fail(osError("read " + path_, errno));
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, millisLeft(deadline_));
            if (r == 0) return fail(osError("read " + path_, ETIMEDOUT));
            if (r < 0 && errno != EINTR) return fail(osError("read " + path_, errno));
        }
    }

    int fd_;
    // A reference, so the caller's string has to outlive the reader.
    const std::string& path_;
    steady::time_point deadline_;
    mpvStream stream_;
};

}  // namespace

void mpvStream::append(std::string_view bytes) {
    // Taken bytes are dropped here rather than after each value, so several values from one read
    // are cut out without moving the buffer each time.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(bytes);
}

Result<std::optional<json>> mpvStream::next() {
    while (pos_ < buf_.size() && isSpace(buf_[pos_])) pos_++;
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    if (pos_ < buf_.size()) {
        std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
        if (size_t len = valueLength(rest, ended_); len > 0) {
            auto value = parseJSON(rest.substr(0, len));
            // Moves past the value before its decode result is checked, so a bad value is reported
            // once and a further call starts behind it.
            pos_ += len;
            if (!value) return fail(wrap("mpv IPC", value.error()));
            return std::optional<json>(std::move(*value));
        }
    }
    // Reached when the bytes left at the end hold no complete value, such as {"a":1 without its
    // closing brace.
    if (ended_ && pos_ < buf_.size()) return fail("mpv IPC: unexpected end of JSON input");
    return std::optional<json>();
}

Result<std::optional<json>> mpvReplyData(const json& value, int64_t requestId) {
    int64_t id = 0;
    std::string error;
    ObjectReader r(value);
    r.field("request_id", id).field("error", error);
    if (!r.status()) return fail(wrap("mpv IPC", r.status().error()));
    // The id is compared before the error text, because an event or another request's reply has to
    // be passed over whatever its error field holds.
    if (id != requestId) return std::optional<json>();
    if (error != "success") return fail("mpv: " + error);
    const json* data = r.get("data");
    // A success without data becomes a JSON null inside the optional; an empty optional would tell
    // ipc() to keep reading.
    return std::optional<json>(data ? *data : json());
}

std::string pipePrefix(const std::string& root) { return ipcDirectory(root) + "/"; }

Status prepareIPC(const std::string& root) {
    std::string dir = ipcDirectory(root);
    // For example "/run/user/1000/velkor-1000-" and 8 digits make 35 bytes, and 35 + 65 = 100
    // fits.
    if (dir.size() + socketNameRoom > maxSocketPath) return fail("XDG_RUNTIME_DIR is too long for private mpv sockets");
    if (auto st = makeDirs(dir, 0700); !st) return st;
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link at this path fails the directory test
    // below. In a shared base such as /tmp the name may already belong to another user.
    if (::lstat(dir.c_str(), &st) != 0) return fail(osError("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        return fail("unsafe IPC directory: " + dir);
    return ok();
}

Result<json> ipc(const std::string& socketPath, const json& args) {
    std::string request;
    // dump() throws on a string that is not valid UTF-8, as a file name can be; this turns that
    // into an ordinary error before any connection is made.
    try {
        nlohmann::ordered_json req;
        req["command"] = args;
        req["request_id"] = 1;
        // mpv reads commands line by line, so the newline completes the request. dump() without
        // indentation puts no other newline in it.
        request = req.dump() + "\n";
    } catch (const std::exception& e) {
        return fail(std::string("mpv IPC: ") + e.what());
    }

    auto fd = connectUnix(socketPath);
    if (!fd) return fail(fd.error());
    fdGuard guard{*fd};
    auto deadline = steady::now() + ipcTimeout;

    if (auto st = sendAll(*fd, socketPath, request, deadline); !st) return fail(st.error());

    valueReader reader(*fd, socketPath, deadline);
    // The fixed id 1 is enough because each call has a connection of its own with one request on
    // it.
    for (int i = 0; i < maxValues; i++) {
        auto value = reader.next();
        if (!value) return fail(value.error());
        auto reply = mpvReplyData(*value, 1);
        if (!reply) return fail(reply.error());
        if (*reply) return std::move(**reply);
    }
    return fail("mpv IPC response limit");
}

std::vector<std::string> mpvFixedOptions(const std::string& socketPath) {
    return {
        "--no-config",
        "--terminal=yes",
        "--msg-level=all=warn",
        "--msg-color=no",
        "--osc=no",
        "--input-default-bindings=no",
        "--input-vo-keyboard=no",
        "--cursor-autohide=always",
        "--no-border",
        "--fullscreen",
        "--input-ipc-server=" + socketPath,
        "--idle=yes",
        "--keep-open=yes",
        "--keep-open-pause=no",
        "--force-window=yes",
        "--save-position-on-quit=no",
        "--screenshot-format=jpg",
        "--screenshot-jpeg-quality=70",
    };
}

std::vector<std::string> mpvVideoOptions() {
    return {"--vo=gpu", "--gpu-context=x11egl", "--scale=bilinear", "--dscale=bilinear", "--interpolation=no"};
}

std::vector<std::string> mpvOutputArgs(const std::string& socketPath, const mpvOptions& fileOptions,
                                       const std::vector<std::string>& screenOptions, const std::string& file) {
    // mpv takes options from left to right and a later one of the same name wins, so file options
    // can override the fixed ones, and the screen and video options override both.
    auto args = mpvFixedOptions(socketPath);
    for (const auto& [name, value] : fileOptions) args.push_back("--" + name + "=" + value);
    args.insert(args.end(), screenOptions.begin(), screenOptions.end());
    for (auto& opt : mpvVideoOptions()) args.push_back(std::move(opt));
    // Ends option parsing, so a file name that begins with "-" is still taken as a file.
    args.push_back("--");
    args.push_back(file);
    return args;
}

Status mpvLoadFile(mpvSession& session, const std::string& socketPath, const std::string& file,
                   const mpvOptions& options) {
    // Starts as an object so that an empty option map is sent as {} and not as null.
    json opts = json::object();
    for (const auto& [name, value] : options) opts[name] = value;

    if (!session.legacyLoadfile) {
        auto reply = ipc(socketPath, json::array({"loadfile", file, "replace", -1, opts}));
        if (reply) return ok();
        // Older mpv releases (0.35 among them) have no index argument and reject the four-argument
        // form this way.
        if (reply.error().message != "mpv: invalid parameter") return fail(reply.error());
    }
    auto reply = ipc(socketPath, json::array({"loadfile", file, "replace", opts}));
    if (!reply) return fail(reply.error());
    // Set only after the older form was accepted. If that fails too, the refusal proves nothing
    // about the argument form, and the next call tries four arguments again.
    session.legacyLoadfile = true;
    return ok();
}

}  // namespace velkor
