// A scripted HTTPS backend on 127.0.0.1 for tests (and the base of the development backend):
// a certificate authority made for this process, a server certificate for 127.0.0.1 and
// localhost signed by it, endpoints answered by per-test handlers, every request recorded.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
// The packaged library is built with these too; the header must match it.
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::devbackend {

// The files of the process's test certificate authority, in a private temporary directory
// that is removed when the process exits.
struct TestCA {
    std::string dir;
    std::string caFile;    // CA certificate (PEM): what clients must trust
    std::string certFile;  // server certificate for 127.0.0.1 and localhost (PEM)
    std::string keyFile;   // the server certificate's private key (PEM)
};

// Made on first use, then the same for the rest of the process. Throws std::runtime_error
// when OpenSSL cannot make it.
const TestCA& testCA();

// Makes this process's HTTPS clients trust the test CA: sets SSL_CERT_FILE, the standard
// variable naming OpenSSL's default certificate file, which the player's client honours.
void trustTestCA();

// A certificate authority kept in `dir` across runs (the development backend's): ca.pem (what
// clients must trust), ca-key.pem, and server.pem with server-key.pem for 127.0.0.1 and
// localhost. Made when missing; a server certificate that is missing, expires within a day or
// was not signed by the CA there is issued again. `dir` is created with permissions 0700.
// Throws std::runtime_error when OpenSSL or the file system fails.
TestCA persistentCA(const std::string& dir);

// How the long-lived constructor serves.
struct BackendOptions {
    TestCA ca;           // the server certificate and key presented (certFile, keyFile)
    int port = 0;        // on 127.0.0.1; 0 picks a free port
    bool record = true;  // keep every request for requests(); off for a backend that runs for hours
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query, as sent
    std::string path;    // without the query
    std::string body;
    std::string range;   // the Range header, empty when none
    httplib::Headers headers;
    int remotePort = -1; // the client's port: equal ports mean one reused connection

    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class TestBackend {
public:
    // Starts serving HTTPS on 127.0.0.1 on a free port and trusts the test CA (trustTestCA).
    // Throws std::runtime_error when it cannot start.
    TestBackend();
    // Serves with the given certificate and port. Leaves SSL_CERT_FILE alone: the clients of
    // such a backend trust its CA in their own way.
    explicit TestBackend(const BackendOptions& options);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string origin() const;

    // Answers `method` requests for exactly `path` (the query is not part of the match).
    // A later registration for the same method and path replaces the earlier one.
    void on(const std::string& method, const std::string& path, Handler handler);
    // Answers `method` requests whose path begins with `prefix`, when no exact handler fits.
    void onPrefix(const std::string& method, const std::string& prefix, Handler handler);

    // Serves `content` to GET `path`: a "bytes=a-b" (or "bytes=a-") range gets 206 with that
    // slice, no range gets 200 with everything, anything else 416.
    void serveMedia(const std::string& path, std::shared_ptr<const std::string> content);
    // The same, reading from a file at answer time (for contents too large to hold).
    void serveMediaFile(const std::string& path, const std::string& file);

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    void start(const std::string& certFile, const std::string& keyFile, int port);
    void dispatch(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Handler> exact_;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefixes_;
    std::vector<RecordedRequest> requests_;
    bool record_ = true;
};

// Answers a media request from `file` as serveMediaFile does (206 for a range, 200 without
// one, 416 for a bad range, 404 when the file cannot be opened), for handlers that check the
// request first.
void answerMediaFile(const httplib::Request& req, httplib::Response& res, const std::string& file);

// Replies with `value` as JSON.
void replyJSON(httplib::Response& res, int status, const nlohmann::json& value);

// Replies with a redirect to `location`.
void replyRedirect(httplib::Response& res, int status, const std::string& location);

// Parses a single "bytes=first-last" or "bytes=first-" range against a length; false when it
// is malformed, a multi-range, or not satisfiable.
bool parseByteRange(const std::string& header, uint64_t length, uint64_t& first, uint64_t& last);

}  // namespace velkor::devbackend
