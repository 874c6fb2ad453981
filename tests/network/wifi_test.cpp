/*
 * Runs Wi-Fi changes against a fake NetworkManager on a private bus and a backend on loopback, and
 * checks which network ends up active, what is saved and which message comes back. A switch takes
 * a checkpoint, activates the profile and asks the backend's wifi-verify path for an answer; the
 * checkpoint is then destroyed on success or rolled back on failure, and the fake counts both.
 * WifiFixture supplies the backend and short time limits, while tests that need the bus start
 * their own fakeNetworkManager and check its error() first. The last test goes through the
 * controller and searches what was written or sent for the password.
 */
#include "network/wifi.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_store.h"
#include "base/log.h"
#include "base/seams.h"
#include "commands/command_test_support.h"
#include "core/checkin.h"
#include "core/controller.h"
#include "fake_network_manager.h"
#include "network/diagnostics.h"
#include "test_backend.h"
#include "tv/cec.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using devbackend::TestBackend;

// The same message is expected whether the profile never activated or the backend did not answer
// as it should.
constexpr const char* kUnreachable = "Wi-Fi could not reach velkor; restoring the previous connection";

// A backend on loopback for the verification request, and the switch's limits made short.
struct WifiFixture : ::testing::Test {
    // Declared before cfg, which takes the backend's address when the fixture is built.
    TestBackend backend;
    Config cfg{backend.origin(), "tok", "dev", "name"};
    void SetUp() override {
        // A switch that fails keeps trying until this deadline, so each failing case takes about
        // 2.5 seconds; the poll of 100 ms leaves room for several attempts within it.
        seams().wifiDeadline = 2500ms;
        seams().wifiPoll = 100ms;
        verifyAnswers(200);
    }
    void TearDown() override { resetSeams(); }
    // Called again by a test to replace the answer set in SetUp. The status is captured by value
    // because the handler runs later, when a request arrives. A redirect needs a Location as well,
    // so 302 is answered separately.
    void verifyAnswers(int status) {
        backend.on("GET", "/api/device/wifi-verify", [status](const httplib::Request&, httplib::Response& res) {
            if (status == 302) return devbackend::replyRedirect(res, 302, "http://captive.example/login");
            res.status = status;
            res.set_content("{}", "application/json");
        });
    }
    std::vector<devbackend::RecordedRequest> verifications() const {
        std::vector<devbackend::RecordedRequest> out;
        for (const auto& r : backend.requests())
            if (r.path == "/api/device/wifi-verify") out.push_back(r);
        return out;
    }
};

// An empty password means that none was given. The context carries no time limit of its own, so a
// switch is bounded by the limits set in the fixture.
Status apply(const Config& cfg, std::string op, std::string id, std::string ssid, std::string password = "") {
    return applyWifi(cfg, wifiChange{std::move(op), std::move(id), std::move(ssid), std::move(password)}, Context());
}

// Success becomes the empty string, so a table can hold one expected text for both outcomes;
// error() is read only when the status is a failure.
std::string errorText(const Status& st) { return st ? "" : st.error().message; }

// The order shows in rows that break two rules at once. "forget" with the id "home.1" reports the
// network settings, so those come before the operation; "forget" with the password "short" reports
// the operation, so that comes before the password.
TEST(WifiValidation, RulesInTheirOrder) {
    struct row {
        // The limits are tested from both sides where it matters: passwords of 8 and 63 characters
        // pass while 7 and 64 fail, and a name of 32 bytes passes while 33 fails. The password
        // with the two-byte letter is 10 bytes long, so only its characters can be at fault.
        wifiChange change;
        const char* want;  // "" when valid
    } rows[] = {
        {{"save", "home", "HomeNet", std::string(8, 'a')}, ""},
        {{"save", "home", "HomeNet", std::string(63, '~')}, ""},
        {{"save", "home", "HomeNet", " !az09~x"}, ""},
        {{"connect", "home", std::string(32, 's'), ""}, ""},
        {{"save", "home", "HomeNet", std::string(7, 'a')}, "Invalid Wi-Fi password length"},
        {{"save", "home", "HomeNet", std::string(64, 'a')}, "Invalid Wi-Fi password length"},
        {{"save", "home", "HomeNet", "passw\xc3\xb6rd1"}, "Invalid Wi-Fi password characters"},
        {{"save", "home", "HomeNet", "pass\tword1"}, "Invalid Wi-Fi password characters"},
        {{"save", "home", std::string(33, 's'), "password1"}, "Invalid Wi-Fi network settings"},
        {{"save", "home", "Home\nNet", "password1"}, "Invalid Wi-Fi network settings"},
        {{"save", "home", "", "password1"}, "Invalid Wi-Fi network settings"},
        {{"save", "home.1", "HomeNet", "password1"}, "Invalid Wi-Fi network settings"},
        {{"save", std::string(65, 'h'), "HomeNet", "password1"}, "Invalid Wi-Fi network settings"},
        {{"forget", "home", "HomeNet", "short"}, "Unsupported Wi-Fi operation"},
        {{"forget", "home.1", "HomeNet", ""}, "Invalid Wi-Fi network settings"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(errorText(validateWifiChange(r.change)), r.want) << r.change.ConnectionID << " " << r.change.SSID << " " << r.change.Password;
}

TEST(WifiSettings, NewProfileAndAnExistingOneUpdated) {
    // A null last argument means there is no profile yet, so every setting has to come from the
    // function itself.
    wifiSettings s = wifiSettingsFor("office-1", "Office", "officepass", nullptr);
    EXPECT_EQ(settingText(s, "connection", "id"), "velkor Office");
    EXPECT_EQ(settingText(s, "connection", "uuid"), "office-1");
    EXPECT_EQ(settingText(s, "connection", "type"), "802-11-wireless");
    EXPECT_EQ(variantValue<bool>(s["connection"]["autoconnect"]), true);
    EXPECT_EQ(settingText(s, "802-11-wireless", "mode"), "infrastructure");
    EXPECT_EQ(settingSSID(s), "Office");
    EXPECT_EQ(settingText(s, "802-11-wireless-security", "key-mgmt"), "wpa-psk");
    EXPECT_EQ(settingText(s, "802-11-wireless-security", "psk"), "officepass");
    // In NetworkManager, flags of 0 mean that it stores the password itself, so the profile can
    // connect without anyone logged in to supply it.
    EXPECT_EQ(variantValue<uint32_t>(s["802-11-wireless-security"]["psk-flags"]), 0u);
    for (const char* ip : {"ipv4", "ipv6"}) {
        EXPECT_EQ(settingText(s, ip, "method"), "auto");
        // The type matters as much as the number: the route metric is a signed 64-bit value on the
        // bus.
        EXPECT_EQ(variantValue<int64_t>(s[ip]["route-metric"]), 600);
    }

    wifiSettings existing = s;
    existing["connection"]["id"] = sdbus::Variant(std::string("Kept name"));
    // NetworkManager leaves secrets out when it hands over a profile's settings, so an existing
    // profile arrives without its psk, as here.
    existing["802-11-wireless-security"].erase("psk");
    wifiSettings renamed = wifiSettingsFor("office-1", "Office 2", "", &existing);
    EXPECT_EQ(settingText(renamed, "connection", "id"), "Kept name") << "the profile's other settings stay";
    EXPECT_EQ(settingSSID(renamed), "Office 2");
    EXPECT_FALSE(renamed["802-11-wireless-security"].contains("psk")) << "no password known, none set";
    // The network name is unchanged this time and a password is given, so the missing psk must be
    // filled in.
    wifiSettings repassworded = wifiSettingsFor("office-1", "Office", "newpass99", &existing);
    EXPECT_EQ(settingText(repassworded, "802-11-wireless-security", "psk"), "newpass99");
}

// A switch is kept only when the adapter activates the profile and the backend answers over it;
// otherwise the checkpoint is rolled back and the previous network is active again.
TEST_F(WifiFixture, SwitchesAreVerifiedOrRolledBack) {
    // verify is the HTTP status the backend gives to the verification request, and wantActive is
    // the profile expected on wlan0 at the end. Saving "home" is in the table because that profile
    // is active, so a new password for it has to be tried out like a switch.
    struct row {
        const char* name;
        std::string op, id, ssid, password;
        int verify;
        const char* wantError;
        const char* wantActive;
    } rows[] = {
        {"connect, reaches the backend", "connect", "cafe", "Cafe", "", 200, "", "cafe"},
        {"wrong password typed for the active network", "save", "home", "HomeNet", "wrongpass99", 200, kUnreachable, "home"},
        {"associates, captive portal redirects", "connect", "cafe", "Cafe", "", 302, kUnreachable, "home"},
        {"associates, backend unreachable behind a portal", "connect", "cafe", "Cafe", "", 511, kUnreachable, "home"},
        {"network out of range never activates", "connect", "far", "FarAway", "", 200, kUnreachable, "home"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new fake for each row starts with "home" active and its counters at zero, so the
        // counts below belong to this row alone.
        fakeNetworkManager nm(homeNetwork());
        ASSERT_EQ(nm.error(), "");
        verifyAnswers(r.verify);
        // The backend is shared by all rows, so its recorded requests are emptied to keep an
        // earlier row's verifications out.
        backend.clearRequests();
        EXPECT_EQ(errorText(apply(cfg, r.op, r.id, r.ssid, r.password)), r.wantError);
        json after = nm.describe();
        EXPECT_EQ(after["active"]["wlan0"], r.wantActive);
        // 100 is NetworkManager's device state for activated, so after a rollback the adapter must
        // be connected again and not merely assigned to its old profile.
        EXPECT_EQ(after["deviceState"]["wlan0"], 100);
        EXPECT_EQ(after["checkpoints"], 0) << "no checkpoint left behind";
        const bool kept = *r.wantError == '\0';
        // Each row takes exactly one checkpoint, which ends one way or the other: destroyed 1 and
        // rolled back 0 when the switch is kept, the reverse when it is not.
        EXPECT_EQ(after["destroyed"], kept ? 1 : 0);
        EXPECT_EQ(after["rolledBack"], kept ? 0 : 1);
        EXPECT_EQ(after["profiles"]["home"]["psk"], "homepass1") << "the rollback restores the saved password too";
        for (const auto& v : verifications()) EXPECT_EQ(v.header("Authorization"), "Bearer tok");
        if (r.verify == 302) {
            auto v = verifications();
            ASSERT_GE(v.size(), 2u) << "retried until the deadline";
            std::set<int> ports;
            // Each open connection has its own local port, so as many ports as requests means that
            // none was reused. A connection left from before the switch would say nothing about
            // the new network.
            for (const auto& req : v) ports.insert(req.remotePort);
            EXPECT_EQ(ports.size(), v.size()) << "each verification on a connection of its own";
        }
        if (std::string(r.name) == "network out of range never activates") {
            // The backend is asked only once the profile is active. Asking earlier could get an
            // answer over some other connection and pass a network that was never joined.
            EXPECT_TRUE(verifications().empty());
        }
    }
}

// A new network is saved without switching to it; connecting to it afterwards is verified.
TEST_F(WifiFixture, AddingANetworkThenConnectingToIt) {
    fakeNetworkManager nm(homeNetwork());
    ASSERT_EQ(nm.error(), "");
    // "office-1" is not among the saved profiles, so this creates one, and the password is
    // required.
    EXPECT_EQ(errorText(apply(cfg, "save", "office-1", "Office", "officepass")), "");
    json saved = nm.describe();
    EXPECT_EQ(saved["active"]["wlan0"], "home") << "a new profile is not switched to";
    EXPECT_EQ(saved["profiles"]["office-1"], json::parse(R"({"autoconnect": true, "id": "velkor Office", "psk": "officepass", "ssid": "Office"})"));
    // Both counters at zero show that saving an inactive profile went through no checkpoint at
    // all.
    EXPECT_EQ(saved["destroyed"], 0);
    EXPECT_EQ(saved["rolledBack"], 0);

    // No password is passed; the one stored by the save above is used.
    EXPECT_EQ(errorText(apply(cfg, "connect", "office-1", "Office")), "");
    json after = nm.describe();
    EXPECT_EQ(after["active"]["wlan0"], "office-1");
    EXPECT_EQ(after["destroyed"], 1);
    EXPECT_EQ(after["checkpoints"], 0);
}

// Saving, removing and the messages of what cannot be done, on one network in turn.
TEST_F(WifiFixture, SaveAndRemoveRules) {
    fakeNetworkManager nm(homeNetwork());
    ASSERT_EQ(nm.error(), "");
    // The rows run one after another on the same fake, so a refused row must leave nothing behind
    // for the next. "cafe" shows this: its renaming is refused first, and the save after it still
    // finds the old name.
    struct row {
        std::string op, id, ssid, password;
        const char* want;
    } rows[] = {
        {"save", "new-1", "NewNet", "", "A password is required for a new Wi-Fi network"},
        {"save", "cafe", "Cafe 2", "", "A password is required when changing the Wi-Fi name"},
        {"save", "cafe", "Cafe", "", ""},  // the stored password is kept
        {"remove", "home", "HomeNet", "", "Switch to another Wi-Fi network before removing this active network"},
        {"remove", "nope", "Nope", "", "Saved Wi-Fi network no longer exists"},
        {"connect", "nope", "Nope", "", "Saved Wi-Fi network no longer exists"},
        {"connect", "open-1", "Open", "", "Saved Wi-Fi network no longer exists"},  // not WPA: not ours to change
        {"remove", "far", "FarAway", "", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(errorText(apply(cfg, r.op, r.id, r.ssid, r.password)), r.want) << r.op << " " << r.id;
    json after = nm.describe();
    // The accepted save had an empty password, which must not overwrite the stored one.
    EXPECT_EQ(after["profiles"]["cafe"]["psk"], "cafepass1");
    EXPECT_EQ(after["profiles"]["cafe"]["ssid"], "Cafe");
    EXPECT_FALSE(after["profiles"].contains("far"));
    // The save refused for want of a password must not leave a half-made profile.
    EXPECT_FALSE(after["profiles"].contains("new-1"));
    EXPECT_EQ(after["active"]["wlan0"], "home");
    EXPECT_EQ(after["destroyed"], 0);
    EXPECT_EQ(after["rolledBack"], 0) << "nothing here switched";
}

// Without exactly one Wi-Fi adapter, or without the checkpoint permission, nothing switches;
// saving an inactive profile needs neither.
TEST_F(WifiFixture, ProtectedSwitchingNeedsOneAdapterAndCheckpoints) {
    json two = homeNetwork();
    // Type 2 is a Wi-Fi device in NetworkManager and type 1 a wired one, so this makes two Wi-Fi
    // adapters and the next case leaves none.
    two["devices"].push_back({{"iface", "wlan1"}, {"type", 2}});
    json none = homeNetwork();
    none["devices"] = json::parse(R"([{"iface": "eth0", "type": 1}])");
    json denied = homeNetwork();
    denied["denyCheckpoints"] = true;
    struct row {
        const char* name;
        json network;
        const char* want;
    } rows[] = {
        {"two adapters", two, "Protected switching requires exactly one Wi-Fi adapter"},
        {"no adapter", none, "Protected switching requires exactly one Wi-Fi adapter"},
        {"no checkpoint permission", denied, "Protected switching is unavailable; update the PC installer\u2019s network permissions"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fakeNetworkManager nm(r.network);
        ASSERT_EQ(nm.error(), "");
        // Taken before any change, so that the comparison below covers the whole state, counters
        // included. A checkpoint that was opened and closed again would show up too.
        json before = nm.describe();
        EXPECT_EQ(errorText(apply(cfg, "connect", "cafe", "Cafe")), r.want);
        // Without a Wi-Fi adapter there is no entry for wlan0, and value() then returns null
        // instead of failing. The inner check is made only where "home" is active, since saving it
        // is a switch only then.
        if (before["active"].value("wlan0", json()) == "home") {
            EXPECT_EQ(errorText(apply(cfg, "save", "home", "HomeNet", "otherpass1")), r.want) << "saving the active one switches";
        }
        EXPECT_EQ(nm.describe(), before) << "nothing changed";
        // "cafe" is not active, so the save only stores the new password; it must work in all
        // three rows, even with no adapter present.
        EXPECT_EQ(errorText(apply(cfg, "save", "cafe", "Cafe", "newcafepass")), "");
        EXPECT_EQ(nm.describe()["profiles"]["cafe"]["psk"], "newcafepass");
    }
}

// The first change goes to a network out of range, which never activates and so holds its
// checkpoint until the 2.5 second deadline. That leaves time to try the second one.
TEST_F(WifiFixture, ASecondChangeWhileOneRunsIsRefused) {
    fakeNetworkManager nm(homeNetwork());
    ASSERT_EQ(nm.error(), "");
    Status first;
    std::thread running([&] { first = apply(cfg, "connect", "far", "FarAway"); });
    // An open checkpoint is the sign that the first change is under way. This is not an ASSERT,
    // because returning here would destroy a thread that has not been joined, which ends the whole
    // program.
    EXPECT_TRUE(eventually([&] { return nm.describe()["checkpoints"] == 1; }, 5s));
    EXPECT_EQ(errorText(apply(cfg, "connect", "cafe", "Cafe")), "Another Wi-Fi change is running");
    // The thread writes first, so it may be read only after the join.
    running.join();
    EXPECT_EQ(errorText(first), kUnreachable);
    EXPECT_EQ(errorText(apply(cfg, "connect", "cafe", "Cafe")), "") << "the lock is free again";
}

TEST_F(WifiFixture, ReportListsProfilesAndPermissions) {
    json network = homeNetwork();
    fakeNetworkManager nm(network);
    ASSERT_EQ(nm.error(), "");
    // The open network is missing from the expected list although it is a saved profile: it does
    // not use WPA, and the changes above refuse it as well.
    json report = wifiReport(Context::withTimeout(5s));
    EXPECT_EQ(report["supported"], true);
    EXPECT_EQ(report["canTest"], false) << "checkpoint-rollback answered \"auth\", not \"yes\"";
    // The list is sorted before comparing, so the test does not depend on the order of the
    // profiles. Entries compare by "active" first, which puts the active "home" last.
    std::sort(report["networks"].begin(), report["networks"].end());
    EXPECT_EQ(report["networks"], json::parse(R"([
      {"active": false, "id": "cafe", "ssid": "Cafe"},
      {"active": false, "id": "far", "ssid": "FarAway"},
      {"active": true, "id": "home", "ssid": "HomeNet"}])"));

    network["permissions"]["org.freedesktop.NetworkManager.checkpoint-rollback"] = "yes";
    // A second fake on a bus of its own. The bus address now points at it, and since it is
    // destroyed first, each fake puts back the address it found.
    fakeNetworkManager granted(network);
    ASSERT_EQ(granted.error(), "");
    EXPECT_EQ(wifiReport(Context::withTimeout(5s))["canTest"], true);
}

// The whole command through the player: the change and its password come from the backend,
// and the password shows up nowhere the player writes or sends; the change forces a fresh
// network report.
TEST_F(WifiFixture, PasswordGoesOnlyToNetworkManager) {
    using namespace testing_support;
    // Distinctive enough that finding it in any text means a leak and not a chance match, and
    // valid by the length and character rules, so it gets as far as NetworkManager.
    const std::string password = "Sekr1t-Wifi-Pa55";
    TestDir root;
    ASSERT_TRUE(makeDirs(root.path + "/data"));
    ASSERT_TRUE(openLogFile(playerLogPath(root.path)));
    // Results and the cached report are shared by the whole process, so leftovers from earlier
    // tests are removed before anything is counted or compared.
    drainCommandResults();
    clearNetworkDiagnostics();
    const std::string runs = root.path + "/nmcli-runs";
    // This nmcli only leaves a mark for each run, which later shows that a collection took place.
    writeScript(root.path + "/bin/nmcli", "echo run >> '" + runs + "'\n");
    searchPath path(root.path + "/bin");

    fakeNetworkManager nm(homeNetwork());
    ASSERT_EQ(nm.error(), "");
    controller c = newController(root.path, cfg);
    c.wantSync = false;
    // The three steps cover a change that succeeds, one that is rolled back and one whose settings
    // cannot be fetched.
    struct step {
        const char* id;
        json change;
        const char* want;
    } steps[] = {
        {"wifi-add", {{"operation", "save"}, {"connectionId", "office-1"}, {"ssid", "Office"}, {"password", password}}, "Completed"},
        {"wifi-bad", {{"operation", "save"}, {"connectionId", "home"}, {"ssid", "HomeNet"}, {"password", password}}, kUnreachable},
        {"wifi-gone", json::object(), "Secure Wi-Fi settings could not be retrieved"},
    };
    for (const auto& s : steps) {
        // The empty change registers no answer at the backend, so fetching the settings for
        // "wifi-gone" fails.
        if (!s.change.empty())
            backend.on("GET", std::string("/api/device/wifi-command/") + s.id,
                       [change = s.change](const httplib::Request&, httplib::Response& res) { devbackend::replyJSON(res, 200, change); });
        // The payload is empty: the command carries only its id, and the network name and password
        // are fetched from the backend under that id.
        Command cmd = makeCommand(s.id, "configure_wifi", nowMillis() + 600000, Payload{});
        // The command is entered as started before it is performed, as it would be in normal
        // running; its result is read from this same entry below.
        c.state.commands[cmd.id] = Execution{kStarted, "", cmd.action, false, nowMillis()};
        c.perform(cmd);
        // The work finishes elsewhere and sends its result back, so the test waits for it and
        // hands it to completeMessage, which records either the error's text or "Completed".
        auto r = receiveResultFor(cmd.id, 20s);
        ASSERT_TRUE(r) << s.id;
        c.completeMessage(r->err, "Completed", r->command);
        EXPECT_EQ(c.state.commands[cmd.id].result, s.want) << s.id;
    }
    EXPECT_EQ(nm.describe()["profiles"]["office-1"]["psk"], password) << "NetworkManager has it";
    // The second step tried the password on the active profile, and the rollback must have put the
    // old one back.
    EXPECT_EQ(nm.describe()["profiles"]["home"]["psk"], "homepass1");

    // Each change made the next report a fresh one.
    ASSERT_TRUE(eventually([&] { return networkDiagnostics() != nullptr; }));
    EXPECT_NE(readWhole(runs), "") << "collected after the changes";
    // Kept as text, because this is the form in which it is searched for the password below.
    const std::string body = checkInBody(c).dump();
    EXPECT_NE(body.find("office-1"), std::string::npos) << "the report lists the new profile";
    c.flushCommands();  // reports the results to the backend
    ASSERT_TRUE(eventually([&] {
        int reports = 0;
        for (const auto& r : backend.requests())
            if (r.method == "POST" && r.path.starts_with("/api/device/commands/")) reports++;
        return reports >= 3;
    }));
    // The controller is stopped and the log closed before any file is read, so that the texts
    // searched below are final.
    quiesce(c);
    closeLogFile();

    std::vector<std::pair<std::string, std::string>> written = {
        {"player.log", readWhole(playerLogPath(root.path))}, {"state.json", readWhole(statePath(root.path))}, {"check-in", body}};
    // The target is searched along with the body, so a password in a query string would be found
    // too.
    for (const auto& r : backend.requests()) written.push_back({r.method + " " + r.path, r.body + r.target});
    // Walks the whole directory instead of a list of names, so a file added later is searched
    // without changing the test.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path))
        if (entry.is_regular_file()) written.push_back({entry.path(), readWhole(entry.path())});
    // Shows that the log really holds the failed change; otherwise an empty or wrong file would
    // pass the search below.
    EXPECT_NE(readWhole(playerLogPath(root.path)).find(kUnreachable), std::string::npos) << "the failure is logged";
    for (const auto& [where, text] : written) EXPECT_EQ(text.find(password), std::string::npos) << "password in " << where;
    // The last change's collection reads PATH and the bus address, which the test now restores;
    // the check-in body's CEC scan reads the clock seam, which TearDown resets.
    clearNetworkDiagnostics();
    clearCEC();
}

}  // namespace
}  // namespace velkor
