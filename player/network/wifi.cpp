/*
 * Carries out one Wi-Fi change against NetworkManager and reports how it ended. runWifiCommand
 * fetches the change, applyWifi takes the process-wide lock and validates it, and applyLocked
 * deletes, saves or switches within one deadline. A switch runs in a fixed order: create the
 * checkpoint, save if asked, activate, then poll until the device runs the wanted profile and
 * verifyBackend succeeds. Only destroying the checkpoint makes the switch stick; checkpointGuard
 * asks for a rollback on the other ways out.
 */
#include "network/wifi.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "base/seams.h"
#include "content/backend_client.h"
#include "content/http_client.h"
#include "network/diagnostics.h"

namespace velkor {

namespace {

// One Wi-Fi change at a time in the process; tried, never waited for.
std::mutex& wifiLock() {
    static std::mutex mu;
    return mu;
}

// Overwrites the text before it is released, so the password does not linger in freed memory.
void wipe(std::string& s) {
    // Volatile keeps the compiler from dropping these writes as having no later reader.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); i++) p[i] = 0;
    s.clear();
}

std::chrono::milliseconds switchLimit() {
    return seams().wifiDeadline.count() > 0 ? seams().wifiDeadline : std::chrono::milliseconds(kWifiSwitchLimit);
}
std::chrono::milliseconds pollPause() {
    return seams().wifiPoll.count() > 0 ? seams().wifiPoll : std::chrono::milliseconds(kWifiPoll);
}

// A failed read gives nullopt, which equals no number, so in applyLocked it counts as not Wi-Fi or
// not activated yet.
std::optional<uint32_t> deviceNumber(const Context& ctx, sdbus::IConnection& bus, const std::string& dev, const char* prop) {
    return variantValue<uint32_t>(nmProperty(ctx, bus, dev, std::string("org.freedesktop.NetworkManager.Device.") + prop));
}

// The profile the device's active connection uses, or "" when it has none.
std::string deviceProfile(const Context& ctx, sdbus::IConnection& bus, const std::string& dev) {
    auto ac = variantValue<sdbus::ObjectPath>(nmProperty(ctx, bus, dev, "org.freedesktop.NetworkManager.Device.ActiveConnection"));
    // NetworkManager writes "no object" as the path "/".
    if (!ac || *ac == "/") return "";
    auto profile = variantValue<sdbus::ObjectPath>(nmProperty(ctx, bus, *ac, "org.freedesktop.NetworkManager.Connection.Active.Connection"));
    return profile ? std::string(*profile) : "";
}

// The switch is undone unless it was confirmed: on every way out after the checkpoint exists.
struct checkpointGuard {
    // A reference: the connection must outlive the guard, as the destructor still calls over it.
    sdbus::IConnection& bus;
    std::string checkpoint;
    bool confirmed = false;
    ~checkpointGuard() {
        if (confirmed) return;
        // Its own deadline: the change's may be what ran out. The outcome changes nothing:
        // NetworkManager rolls back by itself when the checkpoint's time-out passes.
        auto ctx = Context::withTimeout(kWifiRollbackLimit);
        (void)nmCall(ctx, bus, kNMPath, kNMInterface, "CheckpointRollback",
                     [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(checkpoint); }, nullptr);
    }
};

// libcurl takes any other return value as a write error, and without a callback it would print the
// body to standard output.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Saves the profile (step "save"): the password to use is the change's or the stored one.
std::optional<std::string> saveProfile(const Context& ctx, sdbus::IConnection& bus, const wifiChange& change,
                                       const savedWifi* existing) {
    std::string password = change.Password;
    if (existing && password.empty()) {
        // The stored password belongs to the old name, so it is not carried over to another one.
        if (change.SSID != settingSSID(existing->settings)) return "A password is required when changing the Wi-Fi name";
        wifiSettings secrets;
        // The profile's settings were read without secrets, and Update replaces the whole profile,
        // so the stored password must be fetched and sent again.
        auto st = nmCall(
            ctx, bus, existing->path, kNMConnectionInterface, "GetSecrets",
            [](sdbus::MethodCall& call) { call << std::string("802-11-wireless-security"); },
            [&](sdbus::MethodReply& reply) { reply >> secrets; });
        password = st ? settingText(secrets, "802-11-wireless-security", "psk") : "";
        secrets.clear();
        if (password.empty()) return "Enter the Wi-Fi password to update this network";
    }
    if (!existing && password.empty()) return "A password is required for a new Wi-Fi network";

    wifiSettings settings = wifiSettingsFor(change.ConnectionID, change.SSID, password, existing ? &existing->settings : nullptr);
    wipe(password);
    Status st = existing ? nmCall(ctx, bus, existing->path, kNMConnectionInterface, "Update",
                                  [&](sdbus::MethodCall& call) { call << settings; }, nullptr)
                         : nmCall(ctx, bus, kNMSettingsPath, kNMSettingsInterface, "AddConnection",
                                  [&](sdbus::MethodCall& call) { call << settings; }, nullptr);
    if (!st) return "NetworkManager could not save this Wi-Fi network";
    return std::nullopt;
}

// The body of applyWifi once the lock is held and the change is valid.
Status applyLocked(const Config& cfg, const wifiChange& change, const Context& parent) {
    // One budget for all the steps below. By default it ends at 100 seconds, at least 20 before
    // the checkpoint's own 120 run out, which leaves time for the explicit rollback.
    auto deadline = Context::withTimeout(parent, switchLimit());
    auto bus = connectSystemBus();
    if (!bus) return fail("NetworkManager is unavailable");

    auto profiles = wifiProfiles(deadline, **bus);
    if (!profiles) return fail("Saved Wi-Fi networks could not be read");
    auto found = profiles->find(change.ConnectionID);
    // Points into the map, so profiles must stay unchanged while it is used. Null also stands for
    // a profile that wifiProfiles filtered out, such as a wired one.
    const savedWifi* existing = found == profiles->end() ? nullptr : &found->second;
    if (!existing && change.Operation != "save") return fail("Saved Wi-Fi network no longer exists");

    if (change.Operation == "remove") {
        if (existing->active) return fail("Switch to another Wi-Fi network before removing this active network");
        if (!nmCall(deadline, **bus, existing->path, kNMConnectionInterface, "Delete", nullptr, nullptr))
            return fail("NetworkManager could not remove this Wi-Fi network");
        return ok();
    }

    // Saving the active profile counts as a switch, since a wrong password there could cut the
    // connection in use. A switch always has an existing profile: a connect without one was
    // refused above.
    const bool switching = change.Operation == "connect" || (existing && existing->active);
    if (!switching) {
        if (auto err = saveProfile(deadline, **bus, change, existing)) return fail(*err);
        return ok();
    }

    std::vector<sdbus::ObjectPath> devices;
    if (!nmCall(deadline, **bus, kNMPath, kNMInterface, "GetDevices", nullptr,
                [&](sdbus::MethodReply& reply) { reply >> devices; }))
        return fail("Network adapters could not be read");
    std::vector<std::string> wifi;
    for (const auto& d : devices)
        if (deviceNumber(deadline, **bus, d, "DeviceType") == kNMDeviceWifi) wifi.push_back(d);
    // The change names no adapter, so with two there would be no telling which one to protect;
    // having none fails too.
    if (wifi.size() != 1) return fail("Protected switching requires exactly one Wi-Fi adapter");
    const std::string adapter = wifi.front();

    sdbus::ObjectPath checkpoint;
    if (!nmCall(
            deadline, **bus, kNMPath, kNMInterface, "CheckpointCreate",
            [&](sdbus::MethodCall& call) {
                call << std::vector<sdbus::ObjectPath>{sdbus::ObjectPath(adapter)} << kCheckpointRollbackSeconds << uint32_t(0);
            },
            [&](sdbus::MethodReply& reply) { reply >> checkpoint; }))
        return fail("Protected switching is unavailable; update the PC installer\u2019s network permissions");
    checkpointGuard guard{**bus, checkpoint};

    std::string profilePath = existing ? existing->path : "";
    // Saving after the checkpoint means a failed save also leaves through the guard. A connect
    // uses the stored profile as it is and ignores the change's SSID and password.
    if (change.Operation == "save") {
        if (auto err = saveProfile(deadline, **bus, change, existing)) return fail(*err);
    }

    // The reply says only that activation has started, hence the polling below. The last path,
    // "/", leaves the choice of access point to NetworkManager.
    if (!nmCall(deadline, **bus, kNMPath, kNMInterface, "ActivateConnection",
                [&](sdbus::MethodCall& call) {
                    call << sdbus::ObjectPath(profilePath) << sdbus::ObjectPath(adapter) << sdbus::ObjectPath("/");
                },
                nullptr))
        return fail("Wi-Fi could not connect; restoring the previous connection");

    while (!deadline.done()) {
        // The profile is compared as well because shortly after the call the device can still be
        // activated on the old one, and a request sent then would only prove that the old network
        // works. The backend request comes last, so it is sent only once both D-Bus checks pass.
        if (deviceNumber(deadline, **bus, adapter, "State") == kNMDeviceActivated &&
            deviceProfile(deadline, **bus, adapter) == profilePath && verifyBackend(cfg, deadline)) {
            // Without this the checkpoint would still expire and undo a switch already reported as
            // done.
            if (!nmCall(deadline, **bus, kNMPath, kNMInterface, "CheckpointDestroy",
                        [&](sdbus::MethodCall& call) { call << checkpoint; }, nullptr))
                return fail("Wi-Fi confirmation failed; restoring the previous connection");
            guard.confirmed = true;
            return ok();
        }
        deadline.sleepFor(pollPause());
    }
    return fail("Wi-Fi could not reach velkor; restoring the previous connection");
}

}  // namespace

Status fromJSON(const json& j, wifiChange& c) {
    ObjectReader rd(j);
    rd.field("operation", c.Operation).field("connectionId", c.ConnectionID).field("ssid", c.SSID).field("password", c.Password);
    return rd.status();
}

Status validateWifiChange(const wifiChange& change) {
    const std::string& ssid = change.SSID;
    // The length 3 is needed: read as a C string, the literal would end at its leading zero byte
    // and forbid nothing. The limit counts bytes, so 11 characters of 3 bytes each make 33 and are
    // refused.
    const bool ssidOk = !ssid.empty() && ssid.size() <= 32 && ssid.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
    if (!validConnectionId(change.ConnectionID) || !ssidOk) return fail("Invalid Wi-Fi network settings");
    if (change.Operation != "save" && change.Operation != "connect" && change.Operation != "remove")
        return fail("Unsupported Wi-Fi operation");
    // An empty password passes here; saveProfile decides whether the stored one can serve.
    if (!change.Password.empty()) {
        if (change.Password.size() < 8 || change.Password.size() > 63) return fail("Invalid Wi-Fi password length");
        for (unsigned char c : change.Password)
            if (c < 32 || c > 126) return fail("Invalid Wi-Fi password characters");
    }
    return ok();
}

wifiSettings wifiSettingsFor(const std::string& connectionId, const std::string& ssid, const std::string& password,
                             const wifiSettings* existing) {
    const std::vector<uint8_t> ssidBytes(ssid.begin(), ssid.end());
    if (existing) {
        // Starting from a copy keeps what the change does not name, such as key-mgmt "sae" or a
        // fixed IP address, because Update replaces the whole profile.
        wifiSettings s = *existing;
        s["802-11-wireless"]["ssid"] = sdbus::Variant(ssidBytes);
        if (!password.empty()) {
            s["802-11-wireless-security"]["psk"] = sdbus::Variant(password);
            // Flag 0 has NetworkManager store the password itself, so it can reconnect without
            // asking a user session.
            s["802-11-wireless-security"]["psk-flags"] = sdbus::Variant(uint32_t(0));
        }
        return s;
    }
    wifiSettings s;
    s["connection"]["id"] = sdbus::Variant("velkor " + ssid);
    s["connection"]["uuid"] = sdbus::Variant(connectionId);
    s["connection"]["type"] = sdbus::Variant(std::string("802-11-wireless"));
    s["connection"]["autoconnect"] = sdbus::Variant(true);
    s["802-11-wireless"]["mode"] = sdbus::Variant(std::string("infrastructure"));
    s["802-11-wireless"]["ssid"] = sdbus::Variant(ssidBytes);
    s["802-11-wireless-security"]["key-mgmt"] = sdbus::Variant(std::string("wpa-psk"));
    s["802-11-wireless-security"]["psk"] = sdbus::Variant(password);
    s["802-11-wireless-security"]["psk-flags"] = sdbus::Variant(uint32_t(0));
    s["ipv4"]["method"] = sdbus::Variant(std::string("auto"));
    // Lower metrics win. NetworkManager's default for Ethernet is 100, so a cable keeps the
    // default route. The property is a signed 64-bit integer on D-Bus.
    s["ipv4"]["route-metric"] = sdbus::Variant(int64_t(600));
    s["ipv6"]["method"] = sdbus::Variant(std::string("auto"));
    s["ipv6"]["route-metric"] = sdbus::Variant(int64_t(600));
    return s;
}

Status verifyBackend(const Config& cfg, const Context& parent) {
    auto ctx = Context::withTimeout(parent, kWifiVerifyLimit);
    if (ctx.done()) return fail(ctx.reason());
    CURL* easy = curl_easy_init();
    if (!easy) return fail("wifi verification: no HTTP client");
    const std::string url = cfg.backend + "/api/device/wifi-verify";
    const std::string auth = "Authorization: Bearer " + cfg.token;
    const std::string agent = std::string("User-Agent: ") + kUserAgent;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, agent.c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A connection of its own, never reused: the point is to prove the new route works.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The request carries the device token, so it must not go out over plain HTTP.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Following a redirect could let another server's 200 pass for the backend; a 3xx becomes an
    // error below.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    // libcurl reads 0 as no time-out, hence at least 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, ctx.remaining().count())));
    // libcurl keeps only the pointer, so the list is freed after the transfer.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return fail(std::string("wifi verification: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    if (status >= 300 && status < 400) return fail("redirect rejected");
    if (status != 200) return fail("wifi verification HTTP " + std::to_string(status));
    return ok();
}

Status applyWifi(const Config& cfg, const wifiChange& change, const Context& ctx) {
    // Held until applyLocked has returned, and so also through a rollback by its guard.
    std::unique_lock lock(wifiLock(), std::try_to_lock);
    if (!lock.owns_lock()) return fail("Another Wi-Fi change is running");
    if (auto st = validateWifiChange(change); !st) return st;
    return applyLocked(cfg, change, ctx);
}

Status runWifiCommand(const Config& cfg, const Command& command, const Context& ctx) {
    wifiChange change;
    auto fetch = Context::withTimeout(ctx, kWifiFetchLimit);
    // Only the fetch gets this limit; applyWifi starts from ctx, so a slow fetch takes nothing
    // from the change's own 100 seconds.
    Status st = request(fetch, "GET", "/api/device/wifi-command/" + command.id, std::nullopt, cfg, change);
    if (st) st = applyWifi(cfg, change, ctx);
    else st = fail("Secure Wi-Fi settings could not be retrieved");
    wipe(change.Password);
    // What the change did shows in the next report at once, not 5 minutes later.
    forgetNetworkDiagnosticsTime();
    (void)networkDiagnostics();
    return st;
}

}  // namespace velkor
