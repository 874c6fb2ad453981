// Wi-Fi changes from the dashboard: save, connect to or remove a WPA-protected network through
// NetworkManager. A change that would switch the active network is made under a NetworkManager
// checkpoint and kept only once the player has reached its backend over the new connection;
// anything else rolls it back, so a wrong password cannot leave a remote player offline.
//
// The password goes from the backend's answer to NetworkManager and nowhere else: it is never
// logged, stored or reported, and our copy is wiped once the change is applied.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "commands/command.h"
#include "content/config.h"
#include "network/nm.h"

namespace velkor {

inline constexpr std::chrono::seconds kWifiFetchLimit{10};     // fetching the change
inline constexpr std::chrono::seconds kWifiSwitchLimit{100};   // the whole change
inline constexpr std::chrono::seconds kWifiPoll{3};            // between checks of a switch
inline constexpr std::chrono::seconds kWifiVerifyLimit{5};     // each verification request
inline constexpr std::chrono::seconds kWifiRollbackLimit{5};   // the rollback, on its own
inline constexpr uint32_t kCheckpointRollbackSeconds = 120;    // NetworkManager undoes it alone after this

// The change as the backend returns it.
struct wifiChange {
    std::string Operation;     // "save", "connect" or "remove"
    std::string ConnectionID;  // the NetworkManager connection uuid of the profile
    std::string SSID;
    std::string Password;      // empty, or 8 to 63 printable ASCII characters
};
Status fromJSON(const json& j, wifiChange& c);

// Fetches the change of a "configure_wifi" command from the backend and applies it; afterwards
// the network diagnostics are collected afresh. The error is the command's result.
Status runWifiCommand(const Config& cfg, const Command& command, const Context& ctx);

// Applies one change (one at a time in the process; a second one fails at once).
Status applyWifi(const Config& cfg, const wifiChange& change, const Context& ctx);

// The change's fields against their rules, in the order the messages are chosen.
Status validateWifiChange(const wifiChange& change);

// The settings to save: a new profile's from scratch, or `existing` with the SSID (and the
// password, when known) replaced.
wifiSettings wifiSettingsFor(const std::string& connectionId, const std::string& ssid, const std::string& password,
                             const wifiSettings* existing);

// GET /api/device/wifi-verify on its own connection, no redirects followed: ok on status 200.
Status verifyBackend(const Config& cfg, const Context& ctx);

}  // namespace velkor
