#include "test_backend.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace velkor::devbackend {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void opensslFailed(const std::string& what) {
    throw std::runtime_error("test CA: " + what + " failed");
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) opensslFailed(std::string("extension ") + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (issuer == nullptr: itself),
// valid from an hour ago for `days` days.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                 long days = 7, const char* organization = "velkor tests") {
    CertPtr cert(X509_new());
    if (!cert) opensslFailed("X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(organization), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCA) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) opensslFailed("X509_sign");
    return cert;
}

template <class Write>
void writePEM(const std::string& path, Write write) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) opensslFailed("open " + path);
    FILE* f = fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        opensslFailed("fdopen " + path);
    }
    bool ok = write(f);
    if (std::fclose(f) != 0 || !ok) opensslFailed("write " + path);
}

TestCA makeTestCA() {
    char tmpl[] = "/tmp/velkor-test-ca-XXXXXX";
    if (!mkdtemp(tmpl)) opensslFailed("mkdtemp");
    TestCA ca;
    ca.dir = tmpl;
    ca.caFile = ca.dir + "/ca.pem";
    ca.certFile = ca.dir + "/server.pem";
    ca.keyFile = ca.dir + "/server-key.pem";

    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) opensslFailed("key generation");
    CertPtr caCert = makeCert(caKey.get(), "velkor test CA", nullptr, caKey.get(), true);
    CertPtr serverCert = makeCert(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), false);

    writePEM(ca.caFile, [&](FILE* f) { return PEM_write_X509(f, caCert.get()) == 1; });
    writePEM(ca.certFile, [&](FILE* f) { return PEM_write_X509(f, serverCert.get()) == 1; });
    writePEM(ca.keyFile, [&](FILE* f) {
        return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return ca;
}

KeyPtr readKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

CertPtr readCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// Still valid a day from now.
bool validForADay(X509* cert) {
    time_t t = std::time(nullptr) + 86400;
    return X509_cmp_time(X509_get0_notAfter(cert), &t) > 0;
}

const TestCA* processCA = nullptr;

void removeTestCA() {
    if (!processCA) return;
    std::error_code ec;
    std::filesystem::remove_all(processCA->dir, ec);
}

}  // namespace

const TestCA& testCA() {
    static const TestCA ca = makeTestCA();
    static const int removal = (processCA = &ca, std::atexit(removeTestCA));
    (void)removal;
    return ca;
}

void trustTestCA() { ::setenv("SSL_CERT_FILE", testCA().caFile.c_str(), 1); }

TestCA persistentCA(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0700) != 0) opensslFailed("create " + dir);
    TestCA ca;
    ca.dir = dir;
    ca.caFile = dir + "/ca.pem";
    ca.certFile = dir + "/server.pem";
    ca.keyFile = dir + "/server-key.pem";
    const std::string caKeyFile = dir + "/ca-key.pem";

    KeyPtr caKey = readKey(caKeyFile);
    CertPtr caCert = readCert(ca.caFile);
    bool caKept = caKey && caCert && X509_check_private_key(caCert.get(), caKey.get()) == 1 && validForADay(caCert.get());
    if (!caKept) {
        caKey.reset(EVP_EC_gen("P-256"));
        if (!caKey) opensslFailed("key generation");
        caCert = makeCert(caKey.get(), "velkor development CA", nullptr, caKey.get(), true, 3650, "velkor development");
        writePEM(caKeyFile, [&](FILE* f) {
            return PEM_write_PrivateKey(f, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        });
        writePEM(ca.caFile, [&](FILE* f) { return PEM_write_X509(f, caCert.get()) == 1; });
        ::chmod(ca.caFile.c_str(), 0644);  // a certificate, public by nature
    }

    KeyPtr serverKey = readKey(ca.keyFile);
    CertPtr serverCert = readCert(ca.certFile);
    bool serverKept = caKept && serverKey && serverCert && X509_check_private_key(serverCert.get(), serverKey.get()) == 1 &&
                      X509_verify(serverCert.get(), caKey.get()) == 1 && validForADay(serverCert.get());
    if (!serverKept) {
        serverKey.reset(EVP_EC_gen("P-256"));
        if (!serverKey) opensslFailed("key generation");
        serverCert = makeCert(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), false, 397, "velkor development");
        writePEM(ca.keyFile, [&](FILE* f) {
            return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        });
        writePEM(ca.certFile, [&](FILE* f) { return PEM_write_X509(f, serverCert.get()) == 1; });
    }
    return ca;
}

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

TestBackend::TestBackend() {
    const TestCA& ca = testCA();
    trustTestCA();
    start(ca.certFile, ca.keyFile, 0);
}

TestBackend::TestBackend(const BackendOptions& options) : record_(options.record) {
    start(options.ca.certFile, options.ca.keyFile, options.port);
}

void TestBackend::start(const std::string& certFile, const std::string& keyFile, int port) {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test backend: TLS setup failed");
    // Every request goes through one catch-all route per method (after the server has read
    // its body) and is dispatched to the scripted handlers from there.
    auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    // No update on offer unless a test says otherwise: every player start asks first.
    on("GET", "/api/device/update", [](const httplib::Request&, httplib::Response& res) { replyJSON(res, 200, {{"version", ""}}); });
    server_->Get(".*", all);
    server_->Post(".*", all);
    server_->Put(".*", all);
    server_->Patch(".*", all);
    server_->Delete(".*", all);
    server_->Options(".*", all);
    // Idle connections close soon, so stopping the server never waits long for them.
    server_->set_keep_alive_timeout(1);
    if (port > 0) port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    else port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test backend: cannot bind 127.0.0.1" + (port > 0 ? ":" + std::to_string(port) : ""));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestBackend::~TestBackend() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestBackend::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestBackend::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard g(mu_);
    exact_[{method, path}] = std::move(handler);
}

void TestBackend::onPrefix(const std::string& method, const std::string& prefix, Handler handler) {
    std::lock_guard g(mu_);
    prefixes_.push_back({{method, prefix}, std::move(handler)});
}

std::vector<RecordedRequest> TestBackend::requests() const {
    std::lock_guard g(mu_);
    return requests_;
}

void TestBackend::clearRequests() {
    std::lock_guard g(mu_);
    requests_.clear();
}

void TestBackend::dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        std::lock_guard g(mu_);
        if (record_)
            requests_.push_back(RecordedRequest{req.method, req.target, req.path, req.body,
                                                req.get_header_value("Range"), req.headers, req.remote_port});
        if (auto it = exact_.find({req.method, req.path}); it != exact_.end()) {
            handler = it->second;
        } else {
            for (const auto& [key, h] : prefixes_) {
                if (key.first == req.method && req.path.starts_with(key.second)) {
                    handler = h;
                    break;
                }
            }
        }
    }
    // The server would otherwise cut every answer to the requested range on its own; a test
    // backend must send exactly what its handler wrote (a 200 to a range request included).
    // The request object is the server's own mutable one, handed out as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (handler) {
        handler(req, res);
        if (res.status == -1) res.status = 200;
    } else {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    }
}

bool parseByteRange(const std::string& header, uint64_t length, uint64_t& first, uint64_t& last) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit) || header.find(',') != std::string::npos) return false;
    std::string launch = header.substr(unit.size());
    auto dash = launch.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    try {
        size_t used = 0;
        first = std::stoull(launch.substr(0, dash), &used);
        if (used != dash) return false;
        std::string end = launch.substr(dash + 1);
        if (end.empty()) {
            last = length - 1;
        } else {
            last = std::stoull(end, &used);
            if (used != end.size()) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    if (length == 0 || first > last || first >= length) return false;
    if (last >= length) last = length - 1;
    return true;
}

namespace {

// Answers a media request from a reader of `length` bytes.
void answerMedia(const httplib::Request& req, httplib::Response& res, uint64_t length,
                 std::function<bool(uint64_t offset, size_t n, httplib::DataSink& sink)> read) {
    uint64_t first = 0, last = length ? length - 1 : 0;
    std::string range = req.get_header_value("Range");
    if (!range.empty()) {
        if (!parseByteRange(range, length, first, last)) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(length));
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(length));
    } else {
        res.status = 200;
    }
    uint64_t count = length ? last - first + 1 : 0;
    res.set_content_provider(size_t(count), "application/octet-stream",
                             [first, read](size_t offset, size_t n, httplib::DataSink& sink) {
                                 return read(first + offset, n, sink);
                             });
}

}  // namespace

void TestBackend::serveMedia(const std::string& path, std::shared_ptr<const std::string> content) {
    on("GET", path, [content](const httplib::Request& req, httplib::Response& res) {
        answerMedia(req, res, content->size(), [content](uint64_t offset, size_t n, httplib::DataSink& sink) {
            size_t step = std::min<size_t>(n, 1 << 20);
            return sink.write(content->data() + offset, step);
        });
    });
}

void TestBackend::serveMediaFile(const std::string& path, const std::string& file) {
    on("GET", path, [file](const httplib::Request& req, httplib::Response& res) { answerMediaFile(req, res, file); });
}

void answerMediaFile(const httplib::Request& req, httplib::Response& res, const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        res.status = 404;
        return;
    }
    auto shared = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    uint64_t length = uint64_t(::lseek(fd, 0, SEEK_END));
    answerMedia(req, res, length, [shared](uint64_t offset, size_t n, httplib::DataSink& sink) {
        std::vector<char> buf(std::min<size_t>(n, 1 << 20));
        ssize_t got = ::pread(*shared, buf.data(), buf.size(), off_t(offset));
        if (got <= 0) return false;
        return sink.write(buf.data(), size_t(got));
    });
}

void replyJSON(httplib::Response& res, int status, const nlohmann::json& value) {
    res.status = status;
    res.set_content(value.dump(), "application/json");
}

void replyRedirect(httplib::Response& res, int status, const std::string& location) {
    res.status = status;
    res.set_header("Location", location);
}

}  // namespace velkor::devbackend
