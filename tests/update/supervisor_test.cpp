// When the supervisor leaves the player stopped for a maintenance period.
#include <gtest/gtest.h>

#include "base/file_store.h"
#include "state/state.h"
#include "update/supervisor.h"
#include "test_dir.h"

namespace velkor {
namespace {

TEST(Supervisor, MaintenanceHoldsThePlayerUnlessAnUpdateNeedsOne) {
    constexpr int64_t kNow = 1'700'000'000'000;
    struct Case {
        const char* label;
        int64_t maintenanceUntil;
        const char* pending;  // data/update-pending.json, nullptr for none
        const char* result;   // data/update-result.json, nullptr for none
        bool holds;
    } cases[] = {
        {"no maintenance", 0, nullptr, nullptr, false},
        {"maintenance over", kNow - 1, nullptr, nullptr, false},
        {"maintenance", kNow + 600'000, nullptr, nullptr, true},
        {"manual quit", kManualQuitMark, nullptr, nullptr, true},
        {"a staged update", kNow + 600'000, R"({"id":"cmd-up","sha256":"00"})", nullptr, false},
        // Cut after the result, before the new player's tick took it in and ended the maintenance.
        {"an applied update's outcome", kNow + 600'000, nullptr, R"({"error":"","id":"cmd-up"})", false},
        {"an outcome for no recorded command", kNow + 600'000, nullptr, R"({"error":"","id":"cmd-other"})", true},
        {"an unreadable outcome", kNow + 600'000, nullptr, "{", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestDir t;
        ASSERT_TRUE(makeDirs(t.path + "/data"));
        if (c.pending) {
            ASSERT_TRUE(atomicWrite(t.path + "/data/update-pending.json", c.pending));
        }
        if (c.result) {
            ASSERT_TRUE(atomicWrite(t.path + "/data/update-result.json", c.result));
        }
        State state;
        state.maintenanceUntil = c.maintenanceUntil;
        state.commands["cmd-up"] = Execution{"started", "", "update_application", false, kNow - 60'000};
        EXPECT_EQ(holdsForMaintenance(t.path, state, kNow), c.holds);
    }
}

}  // namespace
}  // namespace velkor
