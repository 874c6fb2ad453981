// NetworkManager over the D-Bus system bus: the bus connection, blocking calls bound to a
// context's deadline, one-property reads, and the saved Wi-Fi profiles the dashboard may change.
// The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, or the standard socket.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkor {

inline constexpr const char* kNMService = "org.freedesktop.NetworkManager";
inline constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kNMSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* kNMInterface = "org.freedesktop.NetworkManager";
inline constexpr const char* kNMSettingsInterface = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* kNMConnectionInterface = "org.freedesktop.NetworkManager.Settings.Connection";

// NetworkManager's device type of a Wi-Fi adapter and the device state "fully activated".
inline constexpr uint32_t kNMDeviceWifi = 2;
inline constexpr uint32_t kNMDeviceActivated = 100;

// Saved Wi-Fi profiles beyond this many are not looked at.
inline constexpr size_t kMaxWifiProfiles = 32;

// A connection settings map: setting name → (key → value), D-Bus type a{sa{sv}}.
using wifiSettings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

struct savedWifi {
    std::string path;       // the profile's object path
    wifiSettings settings;  // without secrets
    bool active = false;    // some active connection uses this profile
};

using busConnection = std::unique_ptr<sdbus::IConnection>;

// Opens a connection to the system bus.
Result<busConnection> connectSystemBus();

// One method call on NetworkManager's object `path`, bound to the context's time left. `fill`
// writes the arguments into the call and `read` takes the reply apart; D-Bus and decoding
// failures come back as errors.
Status nmCall(const Context& ctx, sdbus::IConnection& bus, const std::string& path, const std::string& interface,
              const std::string& method, const std::function<void(sdbus::MethodCall&)>& fill,
              const std::function<void(sdbus::MethodReply&)>& read);

// One org.freedesktop.DBus.Properties.Get of `name` ("interface.Property", split at the last
// "."); any failure gives an empty variant, which callers treat as a missing value.
sdbus::Variant nmProperty(const Context& ctx, sdbus::IConnection& bus, const std::string& path, const std::string& name);

// The variant's value when it holds a T, else nothing.
template <class T>
std::optional<T> variantValue(const sdbus::Variant& v) {
    try {
        if (v.isEmpty() || !v.containsValueOfType<T>()) return std::nullopt;
        return v.get<T>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// A text value of the settings ("" when missing or of another type).
std::string settingText(const wifiSettings& s, const std::string& setting, const std::string& key);
// The SSID bytes of 802-11-wireless.ssid as text.
std::string settingSSID(const wifiSettings& s);

// Whether `id` can be a connection id: 1 to 64 ASCII letters, digits, "-" and "_".
bool validConnectionId(const std::string& id);

// The saved WPA-PSK/SAE Wi-Fi profiles by connection uuid (at most 32, in listing order).
// ListConnections failing is the error; a profile whose settings cannot be read is skipped.
Result<std::map<std::string, savedWifi>> wifiProfiles(const Context& ctx, sdbus::IConnection& bus);

}  // namespace velkor
