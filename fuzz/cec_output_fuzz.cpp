// libFuzzer target for the readers of cec-client's output: the adapter listing and the TV's
// answer to a scan. The output comes from a program talking to whatever is on the HDMI bus, so
// it is read as hostile: whatever it holds, the adapters must be few, valid and unique, and the
// TV's state one of the four words.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "tv/cec.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);

    auto adapters = parseCECAdapters(output);
    if (adapters.size() > kCECMaxAdapters) std::abort();
    std::set<std::string> seen;
    for (const auto& a : adapters) {
        if (a.Port.empty() || a.Port.size() > kCECMaxPort || a.Port.front() == '-') std::abort();
        if (a.Port.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) std::abort();
        if (a.Port.front() == ' ' || a.Port.back() == ' ' || a.Port.front() == '\t' || a.Port.back() == '\t') std::abort();
        if (!seen.insert(a.Port).second) std::abort();
        if (a.ID != cecAdapterID(a.Port) || a.ID.size() != 16) std::abort();
        if (a.TV || a.Power != "unknown" || a.CheckedAt != 0 || !a.Message.empty()) std::abort();
    }

    CECAdapter given{.ID = "0123456789abcdef", .Port = "/dev/cec0", .TV = true, .Power = "on", .Message = "old"};
    CECAdapter tv = parseCECTV(output, given);
    if (tv.ID != given.ID || tv.Port != given.Port || tv.CheckedAt <= 0) std::abort();
    if (tv.Power != "on" && tv.Power != "standby" && tv.Power != "transitioning" && tv.Power != "unknown") std::abort();
    if (!tv.TV && tv.Power != "unknown") std::abort();
    // A TV that answers is found by its block; without "device #0:" in the text there is none.
    if (tv.TV && output.find("device #0:") == std::string_view::npos) std::abort();
    if (tv.Message != (tv.TV ? "TV responded. Test wake and standby on this combination."
                             : "TV did not respond. Check CEC settings and the HDMI connection."))
        std::abort();
    return 0;
}
