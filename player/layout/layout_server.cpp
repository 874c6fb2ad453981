/*
 * Serves one layout output to its browser over loopback HTTP. The start method fills in what the
 * routes read (state text, assets, nodes, configuration) before it listens, so request threads use
 * these members without a lock; the health report and the performance capture change later and are
 * guarded by mu_. A request first passes handle, which checks prefix and Host, sets default
 * headers and decodes the path. Then route answers it or hands it to takeHealth, feed or
 * servePerformance.
 */
#include "layout/layout_server.h"

#include <cctype>

#include "base/file_store.h"
#include "base/paths.h"
#include "base/raw_json.h"
#include "content/backend_client.h"
#include "layout/health.h"
#include "layout/page.h"

namespace velkor {

namespace {

// Deadline for the backend call behind a feed request; a failed call is answered with 503.
constexpr auto kFeedLimit = std::chrono::seconds(15);

// The YouTube IFrame player loads its scripts from these two hosts.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self' https://www.youtube.com https://s.ytimg.com; style-src 'unsafe-inline'; "
    "img-src 'self'; media-src 'self' https: blob:; connect-src 'self' https:; frame-src 'self' https:; "
    "object-src 'none'; base-uri 'none'";

// The sandbox lacks allow-same-origin, so the document gets an opaque origin: its inline scripts
// run but cannot reach into the layout page or its storage. With default-src 'none' they cannot
// fetch anything either.
constexpr const char* kWidgetPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; base-uri 'none'; form-action 'none'";

// Social embeds may show pictures and videos from the networks' content hosts and TikTok's
// embeddable player, and nothing else.
constexpr const char* kSocialWidgetPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "font-src data:; img-src data: https://*.fbcdn.net https://*.cdninstagram.com https://*.tiktokcdn.com "
    "https://*.tiktokcdn-us.com; media-src https://*.fbcdn.net https://*.cdninstagram.com; "
    "frame-src https://www.tiktok.com/player/; base-uri 'none'; form-action 'none'";

// Returns -1 for a character that is no hexadecimal digit, which unescapePath takes as a broken
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a path; nothing when an escape is broken.
std::optional<std::string> unescapePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two digits must follow the percent sign: in "a%4" i is 1 and i + 2 equals the size 3, so
        // the escape is cut short.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2F" this is 2 * 16 + 15 = 47, a slash. The loop's own step then passes the percent
        // sign, and the extra 2 the digits.
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Ids are URL-safe already; escaping the rest keeps an odd one from adding query parameters.
std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char because isalnum is undefined for negative values and c >> 4 must stay
    // within 0 to 15. A space (0x20) becomes "%20".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Indexes the nodes by id for the html/ and feed/ routes. When an id occurs twice, emplace keeps
// the first node.
void collectNodes(const LayoutDocument& d, std::map<std::string, LayoutNode>& into) {
    for (const LayoutDocument* page : layoutPages(d))
        for (const LayoutNode& n : page->nodes) into.emplace(n.id, n);
}

}  // namespace

std::string layoutState(const Manifest& active, const Output& output) {
    ojson state = ojson::object();
    state["deviceId"] = active.deviceId;
    state["revision"] = active.revision;
    state["output"] = toJSON(output);
    ojson playlists = ojson::array();
    for (const Playlist& p : active.playlists) playlists.push_back(toJSON(p));
    state["playlists"] = playlists;
    ojson assets = ojson::array();
    for (const Asset& a : active.assets) assets.push_back(toJSON(a));
    state["assets"] = assets;
    // The raw values are addressed by JSON pointer below /output/layout, so the pointer has to
    // change together with the "output" key set above.
    std::vector<RawValue> raws;
    if (output.layout) raws = rawLayoutValues(*output.layout, "/output/layout");
    return dumpWithRaw(state, raws, -1);
}

Result<std::shared_ptr<layoutServer>> layoutServer::start(const std::string& root, const Manifest& active,
                                                          const Output& output, const Config& config, TimePoint created,
                                                          int preferredPort) {
    // Plain new, because make_shared cannot call the private constructor.
    std::shared_ptr<layoutServer> s(new layoutServer());
    s->root_ = root;
    s->prefix_ = "/" + randomHex(24) + "/";
    s->state_ = layoutState(active, output);
    for (const Asset& a : active.assets) s->assets_.emplace(a.id, a);
    if (output.layout && !output.layout->document.empty()) {
        // A document that does not decode is no error here: nodes_ stays empty, the page is still
        // served, and html/ and feed/ requests get 404.
        if (auto doc = decodeLayoutDocument(output.layout->document)) collectNodes(*doc, s->nodes_);
    }
    s->config_ = config;
    s->outputId_ = output.id;
    s->revision_ = active.revision;
    s->updated_ = created;
    httpServerOptions options;
    options.headerTimeout = std::chrono::seconds(5);
    options.idleTimeout = std::chrono::seconds(30);
    // Health reports are a few hundred bytes: a body still arriving after 10 s is trickled.
    options.bodyTimeout = std::chrono::seconds(10);
    // The browser keeps about six connections to a host, a few more for the widget frames.
    options.maxConnections = 32;
    // The prefix is no secret from other local users (the browser's command line shows it).
    options.sameUserOnly = true;
    // The handler captures a plain pointer: a shared_ptr would tie the server to itself through
    // server_, and it would never be destroyed.
    layoutServer* self = s.get();
    auto handler = [self](const httpRequest& req, httpResponse& res) { self->handle(req, res); };
    // Begins as a failure, so a preferred port that is absent or out of range goes straight to
    // port 0, and one that cannot be bound ends up there too.
    Result<std::unique_ptr<httpServer>> server = fail("no listener");
    if (preferredPort > 0 && preferredPort < 65536) server = httpServer::listen("127.0.0.1", preferredPort, handler, options);
    if (!server) server = httpServer::listen("127.0.0.1", 0, handler, options);
    if (!server) return fail(server.error());
    s->server_ = std::move(*server);
    return s;
}

layoutServer::~layoutServer() { close(); }

void layoutServer::close() {
    // server_ is still null when start could not listen, and the destructor comes through here in
    // that case as well.
    if (server_) server_->close();
}

std::pair<layoutHealth, TimePoint> layoutServer::health() const {
    // Both values are copied under one lock, so the time belongs to the report returned with it.
    std::lock_guard lock(mu_);
    return {health_, updated_};
}

void layoutServer::handle(const httpRequest& req, httpResponse& res) {
    // Outside the prefix nothing of the layout is reachable: the plain not-found of a router.
    if (!req.path.starts_with(prefix_)) {
        res.text(404, "404 page not found");
        return;
    }
    if (req.header("Host") != address()) {
        res.text(404, "Not found");
        return;
    }
    // Defaults, set before routing so that a route can replace them, as html/ does with the
    // policy.
    res.set("Cache-Control", "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "strict-origin-when-cross-origin");
    res.set("Content-Security-Policy", kPagePolicy);
    // The prefix was compared with the path as it came; only the part behind it is decoded, and
    // only once.
    auto rest = unescapePath(std::string_view(req.path).substr(prefix_.size()));
    if (!rest) {
        res.text(400, "Bad Request");
        return;
    }
    route(req, res, *rest);
}

void layoutServer::route(const httpRequest& req, httpResponse& res, const std::string& rest) {
    const bool get = req.method == "GET";
    auto reply = [&](const char* type, std::string body) {
        res.status = 200;
        res.set("Content-Type", type);
        res.body = std::move(body);
    };
    if (get && rest.empty()) return reply("text/html; charset=utf-8", layoutPage());
    if (get && (rest == "font.woff2" || rest.starts_with("fonts/"))) {
        if (auto font = fontResource(rest)) return reply("font/woff2", std::string(*font));
        return res.text(404, "404 page not found");
    }
    if (get && rest == "runtime.js") return reply("application/javascript", runtimeScript());
    if (get && rest == "performance.js") return reply("application/javascript", performanceScript());
    if (get && rest == "performance-logo.png") {
        res.set("Content-Type", "image/png");
        res.file = layoutLogoPath(root_);
        return;
    }
    if (get && rest == "state") return reply("application/json", state_);
    if (req.method == "POST" && rest == "health") return takeHealth(req, res);
    // Passed on whatever the method is: servePerformance itself answers 405 to those it does not
    // take.
    if (rest == "performance") return servePerformance(req, res);
    if (get && rest.starts_with("media/")) {
        auto a = assets_.find(rest.substr(6));
        if (a == assets_.end()) return res.text(404, "404 page not found");
        res.set("Content-Type", a->second.mime);
        // The path is built from an id held in assets_, so request text that names no asset has
        // already ended in the 404 above.
        res.file = cachePath(root_, a->first);
        return;
    }
    if (get && rest.starts_with("html/")) {
        auto n = nodes_.find(rest.substr(5));
        if (n == nodes_.end() || n->second.type != "html") return res.text(404, "404 page not found");
        reply("text/html; charset=utf-8", n->second.text);
        // Must follow the defaults from handle, since it replaces the page's policy. A node with
        // social data gets the wider one that admits the networks' hosts.
        res.set("Content-Security-Policy", n->second.social.is_null() ? kWidgetPolicy : kSocialWidgetPolicy);
        return;
    }
    if (get && rest.starts_with("feed/")) return feed(req, res, rest.substr(5));
    res.text(404, "404 page not found");
}

void layoutServer::takeHealth(const httpRequest& req, httpResponse& res) {
    // Browsers send Origin with a POST, so a report from a page of another origin is refused. A
    // missing Origin does not match either.
    if (req.header("Origin") != "http://" + req.header("Host")) return res.text(403, "Forbidden");
    std::lock_guard lock(mu_);
    // Decoded into a copy: omitted keys keep their last values, and a bad report leaves health_ as
    // it was.
    layoutHealth next = health_;
    // A body longer than the limit is cut there, which no JSON survives.
    if (req.body.size() > kHealthLimit || !decodeHealth(req.body, next)) return res.text(400, "Invalid");
    health_ = std::move(next);
    // Moves only with an accepted report, so a page that sends nothing but invalid ones looks as
    // silent as one that sends none.
    updated_ = now();
    res.status = 204;
    res.body.clear();
}

void layoutServer::feed(const httpRequest& req, httpResponse& res, const std::string& nodeId) {
    // Only ids of this layout's own nodes lead to a backend request.
    if (!nodes_.contains(nodeId)) return res.text(404, "404 page not found");
    // The limit runs from the start of this request; the browser leaving cancels it at once.
    Context ctx = Context::withTimeout(req.ctx, kFeedLimit);
    std::string path = "/api/device/layout-data?outputId=" + queryEscape(outputId_) +
                       "&nodeId=" + queryEscape(nodeId) + "&revision=" + queryEscape(revision_);
    json value;
    if (auto st = request(ctx, "GET", path, std::nullopt, config_, &value); !st) return res.text(503, "Unavailable");
    res.status = 200;
    res.set("Content-Type", "application/json");
    res.body = value.dump() + "\n";
}

}  // namespace velkor
