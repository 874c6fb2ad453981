/*
 * Blocking D-Bus calls to NetworkManager, with sdbus exceptions turned into errors. nmCall carries
 * both the property reads of nmProperty and the calls of wifiProfiles, and takes each call's
 * time-out from the context. wifiProfiles lists the profiles, finds out which ones active
 * connections use, then reads and filters their settings one by one. The caller owns the bus
 * connection and passes it into each call.
 */
#include "network/nm.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace velkor {

namespace {

// A call never waits longer than D-Bus's own default, even under a long or absent deadline.
constexpr std::chrono::milliseconds kLongestCall{25000};

// Gives 1 ms to 25 s in microseconds: 100 s left becomes 25,000,000 and an expired context 1,000.
// The lower bound matters because sd-bus takes a time-out of 0 as its default one.
uint64_t callTimeoutMicros(const Context& ctx) {
    auto left = std::clamp(ctx.remaining(), std::chrono::milliseconds(1), kLongestCall);
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

Error busError(const std::string& phrase, const sdbus::Error& e) {
    return Error{phrase + ": " + e.getName() + ": " + e.getMessage()};
}

}  // namespace

Result<busConnection> connectSystemBus() {
    try {
        return sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        return fail(busError("system bus", e));
    }
}

Status nmCall(const Context& ctx, sdbus::IConnection& bus, const std::string& path, const std::string& interface,
              const std::string& method, const std::function<void(sdbus::MethodCall&)>& fill,
              const std::function<void(sdbus::MethodReply&)>& read) {
    if (ctx.done()) return fail(std::string(method) + ": " + ctx.reason());
    try {
        auto proxy = sdbus::createProxy(bus, kNMService, path);
        auto call = proxy->createMethodCall(interface, method);
        if (fill) fill(call);
        auto reply = proxy->callMethod(call, callTimeoutMicros(ctx));
        // Decoding stays inside the try because a reply of another type throws here. The caller's
        // variable may then be partly filled, so it is used only after success.
        if (read) read(reply);
        return ok();
    } catch (const sdbus::Error& e) {
        // sdbus::Error derives from std::exception, so it has to be caught first to keep the D-Bus
        // error name.
        return fail(busError(method, e));
    } catch (const std::exception& e) {
        return fail(method + ": " + e.what());
    }
}

sdbus::Variant nmProperty(const Context& ctx, sdbus::IConnection& bus, const std::string& path, const std::string& name) {
    // For example, org.freedesktop.NetworkManager.ActiveConnections asks interface
    // org.freedesktop.NetworkManager for ActiveConnections.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    sdbus::Variant value;
    auto st = nmCall(
        ctx, bus, path, "org.freedesktop.DBus.Properties", "Get",
        [&](sdbus::MethodCall& call) { call << name.substr(0, dot) << name.substr(dot + 1); },
        [&](sdbus::MethodReply& reply) { reply >> value; });
    if (!st) return {};
    return value;
}

std::string settingText(const wifiSettings& s, const std::string& setting, const std::string& key) {
    auto it = s.find(setting);
    if (it == s.end()) return "";
    auto kv = it->second.find(key);
    if (kv == it->second.end()) return "";
    return variantValue<std::string>(kv->second).value_or("");
}

std::string settingSSID(const wifiSettings& s) {
    auto it = s.find("802-11-wireless");
    if (it == s.end()) return "";
    auto kv = it->second.find("ssid");
    if (kv == it->second.end()) return "";
    // NetworkManager sends the SSID as a byte array, so settingText, which wants a string, would
    // give an empty text here.
    auto bytes = variantValue<std::vector<uint8_t>>(kv->second);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

bool validConnectionId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

Result<std::map<std::string, savedWifi>> wifiProfiles(const Context& ctx, sdbus::IConnection& bus) {
    std::vector<sdbus::ObjectPath> paths;
    if (auto st = nmCall(ctx, bus, kNMSettingsPath, kNMSettingsInterface, "ListConnections", nullptr,
                         [&](sdbus::MethodReply& reply) { reply >> paths; });
        !st)
        return fail(st.error());

    // Object paths of the profiles in use: an active connection names the profile it was started
    // from, and that path ties it to the listing.
    std::set<std::string> inUse;
    auto actives = variantValue<std::vector<sdbus::ObjectPath>>(
        nmProperty(ctx, bus, kNMPath, "org.freedesktop.NetworkManager.ActiveConnections"));
    for (const auto& ac : actives.value_or(std::vector<sdbus::ObjectPath>{})) {
        auto profile = variantValue<sdbus::ObjectPath>(
            nmProperty(ctx, bus, ac, "org.freedesktop.NetworkManager.Connection.Active.Connection"));
        if (profile) inUse.insert(*profile);
    }

    std::map<std::string, savedWifi> profiles;
    for (const auto& path : paths) {
        // Counts accepted profiles, so skipped ones take no room: 45 listed with 10 wired among
        // them can still give 32.
        if (profiles.size() >= kMaxWifiProfiles) break;
        wifiSettings settings;
        if (!nmCall(ctx, bus, path, kNMConnectionInterface, "GetSettings", nullptr,
                    [&](sdbus::MethodReply& reply) { reply >> settings; }))
            continue;
        const std::string keyMgmt = settingText(settings, "802-11-wireless-security", "key-mgmt");
        const std::string uuid = settingText(settings, "connection", "uuid");
        if (settingText(settings, "connection", "type") != "802-11-wireless") continue;
        // Open, WEP and enterprise networks drop out here.
        if (keyMgmt != "wpa-psk" && keyMgmt != "sae") continue;
        if (!validConnectionId(uuid)) continue;
        // A repeated uuid replaces the earlier entry.
        profiles[uuid] = savedWifi{path, std::move(settings), inUse.contains(path)};
    }
    return profiles;
}

}  // namespace velkor
