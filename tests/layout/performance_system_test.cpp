/*
 * Checks how Linux system files become performance readings, from single parsers up to complete
 * samples and their JSON. The parsers take plain text, so their tests are tables of input and
 * expected value. The sampling tests point the global system root at a fixture tree, or leave it
 * on the real machine, and pass in the counters of an earlier reading; CPU shares need two
 * readings, and each sample stores its counters for the next. Values that cannot be read are left
 * absent and named in a list of unsupported items, which many tests compare in order.
 */
#include "layout/performance_system.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file_store.h"
#include "base/seams.h"
#include "display/displays.h"
#include "layout/performance_network.h"
#include "test_dir.h"

namespace velkor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Ends with a slash, so a machine's name can be appended directly. Below each name lies a tree
// laid out like the real root, for example proc/stat.
const std::string kFixtures = std::string(VELKOR_SOURCE_DIR) + "/tests/fixtures/system/";

std::string fixtureText(const std::string& relative) {
    auto text = readFile(kFixtures + relative);
    EXPECT_TRUE(text) << relative;
    return text.value_or("");
}

// Tests that change the system root or record a display query must use this fixture. Both are
// global state, and a leftover value would reach whichever test runs next.
class PerformanceSampling : public ::testing::Test {
protected:
    void TearDown() override {
        resetSeams();
        resetDisplayDiscoveryForTest();
    }
};

// ---- /proc/stat ------------------------------------------------------------------------------

TEST(ParseCPUCounters, ReadsTheFirstLineOnly) {
    // The total is the sum of the first eight counters, and idle is the fourth plus the fifth,
    // idle and I/O wait. The first row gives 100+0+50+800+50 = 1000 and 800+50 = 850. Guest time,
    // the last two columns, is already contained in the earlier ones, so the second row totals 8
    // and not 208. At least four counters are required, and one bad counter or an overflowing sum
    // rejects the line.
    struct Case {
        const char* name;
        const char* stat;
        std::optional<std::pair<uint64_t, uint64_t>> want;  // total, idle
    } cases[] = {
        {"ten counters", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 1 1 1 1\n", std::pair<uint64_t, uint64_t>{1000, 850}},
        {"guest time is not added twice", "cpu 1 1 1 1 1 1 1 1 100 100\n", std::pair<uint64_t, uint64_t>{8, 2}},
        {"four counters", "cpu 10 20 30 40\n", std::pair<uint64_t, uint64_t>{100, 40}},
        {"three counters", "cpu 10 20 30\n", std::nullopt},
        {"a core line first", "cpu0 10 20 30 40 50\n", std::nullopt},
        {"not a counter", "cpu 10 20 x 40 50\n", std::nullopt},
        {"a sign", "cpu 10 20 -3 40 50\n", std::nullopt},
        {"a sum past 64 bits", "cpu 18446744073709551615 1 0 0 0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseCPUCounters(c.stat);
        // Stops on a mismatch, so that got and want are either both present or both absent when
        // they are dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->total, c.want->first) << c.name;
            EXPECT_EQ(got->idle, c.want->second) << c.name;
        }
    }
}

TEST(CPUBusyPercent, TheShareNotIdleBetweenTwoReadings) {
    // The totals are 1000 and 1900 and the idle times 850 and 1600. So 900 ticks passed, 750 of
    // them idle, which leaves 150 busy.
    auto before = parseCPUCounters("cpu  100 0 50 800 50 0 0 0 0 0\n");
    auto after = parseCPUCounters("cpu  200 0 100 1500 100 0 0 0 0 0\n");
    ASSERT_TRUE(before && after);
    auto percent = cpuBusyPercent(*before, *after);
    ASSERT_TRUE(percent);
    EXPECT_NEAR(*percent, 100.0 * 150 / 900, 1e-9);  // ≈ 16.67

    // Pairs that give no meaningful share. The counters are unsigned, so subtracting a backward
    // step would wrap to a huge number, and equal totals would divide by zero. In the last row 150
    // idle ticks fall within 100 elapsed ones, which would give a negative share.
    struct Case {
        const char* name;
        cpuTimes previous, current;
    } absent[] = {
        {"no time passed", {1000, 850}, {1000, 850}},
        {"total went backwards", {1000, 850}, {900, 850}},
        {"idle went backwards", {1000, 850}, {1900, 800}},
        {"more idle than time", {1000, 850}, {1100, 1000}},
    };
    for (const auto& c : absent) EXPECT_FALSE(cpuBusyPercent(c.previous, c.current)) << c.name;
}

TEST(ParseCoreCounters, KeepsEveryNumberedCPULine) {
    // Two lines survive. The summary line has no number, "cpux" is not numbered, cpu3 has too few
    // counters, cpu4 has a bad one, and "intr" is no CPU. A bad core line drops that core alone
    // and leaves the rest.
    auto cores = parseCoreCounters(
        "cpu  9 9 9 9 9\n"
        "cpu0 10 0 10 70 10 0 0 0 0 0\n"
        "cpu12 1 2 3 4\n"
        "cpux 1 2 3 4 5\n"
        "cpu3 1 2 3\n"
        "cpu4 1 2 x 4 5\n"
        "intr 1 2 3 4 5 6\n");
    // Checked before the lookups, because operator[] on a map inserts a zeroed entry for a key
    // that is not there.
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_EQ(cores["cpu0"].total, 100u);
    EXPECT_EQ(cores["cpu0"].idle, 80u);
    // Four counters without I/O wait: the total is 1+2+3+4 = 10 and idle is just the fourth, 4.
    EXPECT_EQ(cores["cpu12"].total, 10u);
    EXPECT_EQ(cores["cpu12"].idle, 4u);
}

TEST(BusiestCore, TheLargestShareAmongCoresInBothReadings) {
    // Each core starts at total 100 and idle 50. For cpu1 the total grows by 100 and idle by 40,
    // so it was busy for 60 %. Cores are visited in the map's key order, which settles ties. A
    // core without an earlier reading is ignored, even though cpu3 has no idle time at all.
    std::map<std::string, cpuTimes> before{{"cpu0", {100, 50}}, {"cpu1", {100, 50}}, {"cpu2", {100, 50}}};
    std::map<std::string, cpuTimes> after{
        {"cpu0", {200, 120}},  // 30 %
        {"cpu1", {200, 90}},   // 60 %
        {"cpu2", {200, 90}},   // 60 %, a tie: the first stays
        {"cpu3", {900, 0}},    // not in the earlier reading
    };
    auto busiest = busiestCore(before, after);
    ASSERT_TRUE(busiest);
    EXPECT_EQ(busiest->name, "cpu1");
    EXPECT_NEAR(busiest->percent, 60, 1e-9);

    EXPECT_FALSE(busiestCore({}, after));
    EXPECT_FALSE(busiestCore(before, before));  // no time passed on any core
}

// ---- the other files ---------------------------------------------------------------------------

TEST(ParseCPUModel, TheFirstModelNameOrHardwareLine) {
    // The key must match exactly after trimming, so "model" and "model names" do not count. The
    // value is what follows the first colon, which is why a later colon stays part of the name.
    // Some ARM machines have no "model name" line and name the chip under "Hardware".
    struct Case {
        const char* cpuinfo;
        const char* want;
    } cases[] = {
        {"processor\t: 0\nmodel name\t: Intel(R) Celeron(R) J4125 CPU @ 2.00GHz  \nmodel name\t: other\n",
         "Intel(R) Celeron(R) J4125 CPU @ 2.00GHz"},
        {"processor\t: 0\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\nRevision\t: c03111\n", "BCM2835"},
        {"  model name :  spaced : with colon\n", "spaced : with colon"},
        {"model name\t:\nHardware\t: later\n", ""},  // the first match decides, even empty
        {"model\t\t: 142\nmodel names: x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCPUModel(c.cpuinfo), c.want) << c.cpuinfo;
}

TEST(ParseLoad1, TheFirstFieldWhenItIsANonNegativeNumber) {
    // A present zero is a valid load and differs from an absent one. "nan" needs its own row
    // because number parsers commonly accept it.
    struct Case {
        const char* loadavg;
        std::optional<double> want;
    } cases[] = {
        {"0.42 0.35 0.30 2/311 12345\n", 0.42}, {"0 0 0 1/1 1\n", 0.0}, {"-1.5 0 0\n", std::nullopt},
        {"abc 0 0\n", std::nullopt},          {"nan 0 0\n", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseLoad1(c.loadavg), c.want) << c.loadavg;
}

TEST(ParseMemory, TotalAndAvailableInBytes) {
    // Values are kB and are multiplied by 1024. The largest that fits is 2^54 - 1 kB, which gives
    // 2^64 - 1024 bytes; 2^54 kB would be exactly 2^64 and overflow. The two fields are judged
    // separately, so a bad total still leaves 500 kB as 512000 bytes available.
    struct Case {
        const char* name;
        const char* meminfo;
        std::optional<uint64_t> total, available;
    } cases[] = {
        {"both", "MemTotal:       3905040 kB\nMemFree: 1 kB\nMemAvailable:   2450168 kB\n", 3905040ull * 1024,
         2450168ull * 1024},
        {"no MemAvailable (old kernel)", "MemTotal: 1000 kB\nMemFree: 500 kB\n", 1024000, std::nullopt},
        {"another unit", "MemTotal: 1000 MB\nMemAvailable: 500 kB\n", std::nullopt, 512000},
        {"four fields", "MemTotal: 1000 kB x\nMemAvailable: 500 kB\n", std::nullopt, 512000},
        {"just below 2^54 kB", "MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024, std::nullopt},
        {"2^54 kB", "MemTotal: 18014398509481984 kB\n", std::nullopt, std::nullopt},
        {"not a number", "MemTotal: lots kB\nMemAvailable: -5 kB\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        memoryInfo m = parseMemory(c.meminfo);
        EXPECT_EQ(m.totalBytes, c.total) << c.name;
        EXPECT_EQ(m.availableBytes, c.available) << c.name;
    }
}

TEST(HottestCPUZone, OnlyCPUZonesCountAndTheHottestWins) {
    // Each zone is a pair of type and temperature, as the kernel writes them, in thousandths of a
    // degree: 51250 is 51.25. The type decides whether a zone counts, without regard to letter
    // case, while the source is reported in its original spelling with the newline removed.
    // Readings from 0 to 150000 inclusive are accepted.
    struct Case {
        const char* name;
        std::vector<thermalZoneText> zones;
        std::optional<double> celsius;
        const char* source;
    } cases[] = {
        {"a hotter ACPI zone is not the CPU", {{"acpitz\n", "60000\n"}, {"x86_pkg_temp\n", "45000\n"}}, 45.0,
         "x86_pkg_temp"},
        {"cpu and soc zones: the hotter", {{"cpu-thermal", "48500"}, {"soc-thermal", "51250"}}, 51.25, "soc-thermal"},
        {"a tie keeps the first", {{"cpu0-thermal", "50000"}, {"cpu1-thermal", "50000"}}, 50.0, "cpu0-thermal"},
        {"any letter case", {{"CPU_Therm", "40000"}}, 40.0, "CPU_Therm"},
        {"out of range or unreadable",
         {{"cpu-a", "150001"}, {"cpu-b", "-1000"}, {"cpu-c", "warm"}, {"cpu-d", ""}, {"", "30000"}},
         std::nullopt, ""},
        {"the range ends included", {{"cpu-a", "150000"}, {"cpu-b", "0"}}, 150.0, "cpu-a"},
        {"no zones", {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = hottestCPUZone(c.zones);
        ASSERT_EQ(got.has_value(), c.celsius.has_value()) << c.name;
        if (got) {
            EXPECT_DOUBLE_EQ(got->celsius, *c.celsius) << c.name;
            EXPECT_EQ(got->source, c.source) << c.name;
        }
    }
}

// ---- routes and resolver --------------------------------------------------------------------

std::vector<std::string> gatewayTexts(const std::vector<PerformanceGateway>& gateways) {
    // Flattens each gateway to "interface address", so expected lists can be written and compared
    // as plain strings.
    std::vector<std::string> out;
    for (const auto& g : gateways) out.push_back(g.Interface + " " + g.Address);
    return out;
}

TEST(ParseIPv4Gateways, DefaultRoutesThatAreUpAndGoThroughAGateway) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // Flag bit 1 means the route is up and bit 2 that it uses a gateway, so 0003 and 0007 pass
    // while 0001 does not. The row with seven fields stops before the mask, so it cannot be shown
    // to be a default route. Duplicates are judged by interface and address together, whatever the
    // metric.
    struct Case {
        const char* name;
        std::string routes;
        std::vector<std::string> want;
    } cases[] = {
        {"flags 0003", header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {"eth0 192.168.1.1"}},
        {"flags 0001", header + "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        {"not the default route", "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
        {"a mask", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
        {"no gateway address", "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        {"a short gateway", "eth0\t00000000\t0101A8\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        {"seven fields", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n", {}},
        {"duplicates once, other interfaces apart",
         "eth0 00000000 0101A8C0 0003 0 0 100 00000000 0 0 0\n"
         "eth0 00000000 0101A8C0 0003 0 0 200 00000000 0 0 0\n"
         "wlan0 00000000 0101A8C0 0003 0 0 600 00000000 0 0 0\n"
         "wlan0 00000000 FE00000A 0007 0 0 600 00000000 0 0 0\n",
         {"eth0 192.168.1.1", "wlan0 192.168.1.1", "wlan0 10.0.0.254"}},
    };
    for (const auto& c : cases) EXPECT_EQ(gatewayTexts(parseIPv4Gateways(c.routes)), c.want) << c.name;

    // Ten different interfaces, so removing duplicates cannot shorten the list. Ending at eth8
    // shows that the limit is eight and that the earliest routes are kept.
    std::string many;
    for (int i = 1; i <= 10; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "eth%d 00000000 0101A8C0 0003 0 0 0 00000000 0 0 0\n", i);
        many += line;
    }
    auto capped = parseIPv4Gateways(many);
    ASSERT_EQ(capped.size(), kNetworkMaxGateways);
    EXPECT_EQ(capped.back().Interface, "eth8");
}

TEST(ParseIPv6Gateways, DefaultRoutesWithANextHop) {
    const std::string zero = "00000000000000000000000000000000";
    // Builds a line with the ten fields of the kernel's IPv6 route table: destination, its prefix
    // length, source, its prefix length, next hop, metric, two counters, flags and device. Unlike
    // the IPv4 table, the address digits are in reading order. Numbers are hex, so the prefix "40"
    // used below is 64.
    auto line = [&](std::string dest, std::string prefix, std::string hop, std::string flags, std::string dev) {
        return dest + " " + prefix + " " + zero + " 00 " + hop + " 00000400 00000003 00000000 " + flags + "     " +
               dev + "\n";
    };
    // Flags are tested bit by bit, so 00040003 passes with a further bit set. The route of lo
    // fails twice over: its next hop is zero, and 00200200 has neither the up nor the gateway bit.
    // A line with an eleventh field is rejected whole.
    struct Case {
        const char* name;
        std::string routes;
        std::vector<std::string> want;
    } cases[] = {
        {"a router", line(zero, "00", "fe800000000000000000000000000001", "00000003", "eth0"), {"eth0 fe80::1"}},
        {"standard text form", line(zero, "00", "20010db8000000000000000000000abc", "00040003", "wlan0"),
         {"wlan0 2001:db8::abc"}},
        {"not through a gateway", line(zero, "00", "fe800000000000000000000000000001", "00000001", "eth0"), {}},
        {"not the default route", line("fd000000000000000000000000000000", "00", "fe800000000000000000000000000001", "00000003", "eth0"), {}},
        {"a prefix", line(zero, "40", "fe800000000000000000000000000001", "00000003", "eth0"), {}},
        {"no next hop", line(zero, "00", zero, "00000003", "eth0"), {}},
        {"the unreachable route of lo", line(zero, "00", zero, "00200200", "lo"), {}},
        {"eleven fields", zero + " 00 " + zero + " 00 fe800000000000000000000000000001 0 0 0 00000003 eth0 x\n", {}},
        {"a duplicate", line(zero, "00", "fe800000000000000000000000000001", "00000003", "eth0") +
                            line(zero, "00", "fe800000000000000000000000000001", "00000003", "eth0"),
         {"eth0 fe80::1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(gatewayTexts(parseIPv6Gateways(c.routes)), c.want) << c.name;
}

TEST(ParseResolverServers, NameserverLinesWithAnAddress) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"a zone is kept as written", "nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},
        {"a host name is dropped", "nameserver dns.example.net\nnameserver 9.9.9.9\n", {"9.9.9.9"}},
        {"behind a #", "#nameserver 1.1.1.1\n  # nameserver 1.0.0.1\nnameserver 8.8.8.8 # primary\n", {"8.8.8.8"}},
        {"behind a ;", "; nameserver 1.1.1.1\nnameserver 8.8.4.4;x\n", {"8.8.4.4"}},
        {"other keywords and no address", "search lan\noptions edns0\nnameserver\ndomain nameserver\n", {}},
        {"duplicates once", "nameserver 10.0.0.1\nnameserver\t10.0.0.1\nnameserver 2001:db8::53\n",
         {"10.0.0.1", "2001:db8::53"}},
        {"not quite an address", "nameserver 256.1.1.1\nnameserver 1.2.3\nnameserver %eth0\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseResolverServers(c.text), c.want) << c.name;

    // Ten distinct servers for a limit of eight: the first eight are kept in file order.
    std::string many;
    for (int i = 1; i <= 10; ++i) many += "nameserver 10.0.0." + std::to_string(i) + "\n";
    auto capped = parseResolverServers(many);
    ASSERT_EQ(capped.size(), kNetworkMaxDNSServers);
    EXPECT_EQ(capped.back(), "10.0.0.8");
}

// ---- interfaces ------------------------------------------------------------------------------

interfaceEntry entry(const std::string& name, unsigned flags, const std::string& address = "",
                     std::optional<int> prefix = std::nullopt) {
    // Imitates what the system's interface list contains. Without an address it gives a link-level
    // entry, which an interface has even when it has no IP address. Otherwise a colon selects
    // IPv6. Leaving the prefix out stands for a netmask that cannot be written as a prefix length.
    interfaceEntry e{name, flags};
    if (address.empty()) {
        e.family = AF_PACKET;
        return e;
    }
    e.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    EXPECT_EQ(inet_pton(e.family, address.c_str(), e.address.data()), 1) << address;
    e.prefixLength = prefix;
    return e;
}

TEST(ListInterfaces, UpInterfacesWithTheirUsableAddresses) {
    const unsigned up = IFF_UP | IFF_RUNNING;
    std::vector<interfaceEntry> entries = {
        entry("lo", up | IFF_LOOPBACK),
        entry("eth0", up),
        entry("wlan0", 0),
        entry("docker0", up),
        entry("lo", up | IFF_LOOPBACK, "127.0.0.1", 8),
        entry("eth0", up, "192.168.1.20", 24),
        entry("eth0", up, "127.0.0.2", 8),
        entry("eth0", up, "0.0.0.0", 0),
        entry("eth0", up, "10.1.2.3"),  // a mask that is not a prefix
        entry("wlan0", 0, "192.168.5.5", 24),
        entry("lo", up | IFF_LOOPBACK, "::1", 128),
        entry("eth0", up, "::ffff:127.0.0.1", 128),
        entry("eth0", up, "fe80::1ff:fe23:4567:890a", 64),
    };
    auto list = listInterfaces(entries);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "eth0");
    EXPECT_THAT(list[0].Addresses, ElementsAre("192.168.1.20/24", "fe80::1ff:fe23:4567:890a/64"));

    // Goes over both limits at once. Ten addresses on eth0 are cut to eight, ending at 10.0.0.8.
    // Of 21 interfaces 16 remain, eth0 and then veth0 to veth14, so the order of first appearance
    // is kept.
    std::vector<interfaceEntry> crowded;
    for (int i = 0; i < 10; ++i) crowded.push_back(entry("eth0", up, "10.0.0." + std::to_string(i + 1), 8));
    for (int i = 0; i < 20; ++i) crowded.push_back(entry("veth" + std::to_string(i), up, "10.1.0." + std::to_string(i + 1), 16));
    list = listInterfaces(crowded);
    ASSERT_EQ(list.size(), kNetworkMaxInterfaces);
    EXPECT_EQ(list[0].Addresses.size(), kNetworkMaxAddresses);
    EXPECT_EQ(list[0].Addresses.back(), "10.0.0.8/8");
    EXPECT_EQ(list.back().Name, "veth14");
}

// ---- whole readings against fixture trees ---------------------------------------------------

cpuCounters countersOf(const std::string& stat) {
    // Builds counters from text the way a sample leaves them. The cores are filled in even when
    // the summary line is bad; valid describes the summary line alone.
    cpuCounters c;
    if (auto whole = parseCPUCounters(stat)) {
        c.whole = *whole;
        c.valid = true;
    }
    c.cores = parseCoreCounters(stat);
    return c;
}

TEST_F(PerformanceSampling, ReadingsOfFixtureMachines) {
    const TimePoint at = fromUnixMillis(1700000000123);
    // The unsupported list is compared in order: GPU acceleration comes first in every row, then
    // the items that could not be read. A first reading has no earlier counters, so both CPU
    // shares are absent although the stat file itself is readable.
    struct Case {
        const char* name;
        std::string machine;
        bool earlier;  // counters from the machine's earlier-stat, else a capture's first reading
        std::vector<std::string> unsupported;
        std::optional<double> cpuPercent, maxCorePercent, temperature;
    } cases[] = {
        {"no thermal zones, first reading", "server-no-thermal", false,
         {"gpuAcceleration", "cpuPercent", "maxCorePercent", "temperature"}, std::nullopt, std::nullopt, std::nullopt},
        {"no thermal zones, later reading", "server-no-thermal", true, {"gpuAcceleration", "temperature"},
         100.0 * 150 / 900, 100.0 * 120 / 470, std::nullopt},
        {"a desktop without a battery", "desktop-no-battery", true, {"gpuAcceleration"}, 100.0 * 600 / 910,
         100.0 * 225 / 275, 45.0},
        {"64 cores", "many-cores", true, {"gpuAcceleration", "temperature"}, 100.0 * 31225 / 64000, 90.0, std::nullopt},
        {"nothing readable", "absent-machine", false,
         {"gpuAcceleration", "cpuModel", "cpuPercent", "maxCorePercent", "load1", "memory", "temperature"},
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seams().systemRoot = kFixtures + c.machine;
        // Default counters are not valid, which marks a capture's first reading. The sample
        // overwrites this variable, so each row needs its own.
        cpuCounters counters = c.earlier ? countersOf(fixtureText(c.machine + "/earlier-stat")) : cpuCounters{};
        PerformanceSystem s = samplePerformanceSystem(at, counters);
        EXPECT_EQ(s.Unsupported, c.unsupported);
        EXPECT_EQ(s.SampledAt, 1700000000123);
        EXPECT_EQ(s.Platform, "linux/amd64");
        EXPECT_EQ(s.PlayerVersion, "0.7.16");
        EXPECT_EQ(s.CPUScope, "whole-system");
        EXPECT_GE(s.LogicalCPUs, 1);
        // Absence is mapped to -1, which no share can equal. If just one side is absent the values
        // differ and the check fails.
        EXPECT_NEAR(s.CPUPercent.value_or(-1), c.cpuPercent.value_or(-1), 1e-9);
        EXPECT_NEAR(s.MaxCorePercent.value_or(-1), c.maxCorePercent.value_or(-1), 1e-9);
        EXPECT_EQ(s.TemperatureC, c.temperature);
        EXPECT_EQ(s.TemperatureSource, c.temperature ? "x86_pkg_temp" : "");
        // The reading's counters are the next reading's previous ones.
        if (c.machine != "absent-machine") {
            // The tree's current stat file holds what the sample has just read, so the counters
            // passed in must now match it. The absent machine has no such file and is excluded.
            cpuCounters now = countersOf(fixtureText(c.machine + "/proc/stat"));
            EXPECT_TRUE(counters.valid);
            EXPECT_EQ(counters.whole.total, now.whole.total);
            EXPECT_EQ(counters.cores.size(), now.cores.size());
        }
    }
}

TEST_F(PerformanceSampling, TheBusiestOfSixtyFourCores) {
    // Works on the core counters alone, which ties the 90 % expected for this machine in the table
    // above to one named core.
    auto before = parseCoreCounters(fixtureText("many-cores/earlier-stat"));
    auto after = parseCoreCounters(fixtureText("many-cores/proc/stat"));
    ASSERT_EQ(after.size(), 64u);
    auto busiest = busiestCore(before, after);
    ASSERT_TRUE(busiest);
    EXPECT_EQ(busiest->name, "cpu41");
    EXPECT_DOUBLE_EQ(busiest->percent, 90);
}

TEST_F(PerformanceSampling, ADesktopReadingCarriesEveryValue) {
    // Recorded before sampling, because the sample copies the last query that was noted. 12500
    // microseconds appear as 12.5 milliseconds.
    recordDisplayQuery(fromUnixMillis(1700000000000), std::chrono::microseconds(12500));
    seams().systemRoot = kFixtures + "desktop-no-battery";
    cpuCounters counters = countersOf(fixtureText("desktop-no-battery/earlier-stat"));
    PerformanceSystem s = samplePerformanceSystem(fromUnixMillis(1700000001000), counters);
    EXPECT_EQ(s.CPUModel, "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
    EXPECT_EQ(s.Load1, 1.27);
    EXPECT_EQ(s.MemoryTotalBytes, 16303164ull * 1024);
    EXPECT_EQ(s.MemoryAvailableBytes, 11204880ull * 1024);
    EXPECT_EQ(s.DisplayQueryAt, 1700000000000);
    EXPECT_EQ(s.DisplayQueryMs, 12.5);
    EXPECT_EQ(s.DisplayQueryMode, "cached-current");
    // Taking a sample does not fill in the network; that is collected by a separate call.
    EXPECT_FALSE(s.Network);
}

TEST_F(PerformanceSampling, AnUnreadableStatKeepsThePreviousCounters) {
    seams().systemRoot = kFixtures + "absent-machine";
    // Two cores and a total of 1000 from the earlier file. The sample finds no stat file and must
    // leave them alone, so that the next successful reading still has something to compare with.
    cpuCounters counters = countersOf(fixtureText("server-no-thermal/earlier-stat"));
    samplePerformanceSystem(now(), counters);
    EXPECT_TRUE(counters.valid);
    EXPECT_EQ(counters.whole.total, 1000u);
    EXPECT_EQ(counters.cores.size(), 2u);

    // A readable stat whose first line is broken replaces them, and marks them invalid.
    TestDir dir;
    // The summary line has too few counters, but cpu0 is well formed. The cores are therefore
    // replaced by one entry while the summary is marked invalid, and no CPU share is reported.
    ASSERT_TRUE(atomicWrite(dir.path + "/proc/stat", "cpu 1 2\ncpu0 1 2 3 4 5\n"));
    seams().systemRoot = dir.path;
    PerformanceSystem s = samplePerformanceSystem(now(), counters);
    EXPECT_FALSE(counters.valid);
    EXPECT_EQ(counters.cores.size(), 1u);
    EXPECT_FALSE(s.CPUPercent);
}

TEST_F(PerformanceSampling, ThisMachineReadsPlausibly) {
    // No system root is set here, so the real /proc is read. The checks are therefore ranges and
    // not fixed values.
    cpuCounters counters;
    PerformanceSystem first = samplePerformanceSystem(now(), counters);
    EXPECT_TRUE(counters.valid);
    EXPECT_FALSE(first.CPUPercent);
    // A few jiffies on every core, so the second reading has a difference to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    PerformanceSystem s = samplePerformanceSystem(now(), counters);
    ASSERT_TRUE(s.CPUPercent);
    EXPECT_GE(*s.CPUPercent, 0);
    EXPECT_LE(*s.CPUPercent, 100);
    ASSERT_TRUE(s.MaxCorePercent);
    EXPECT_GE(*s.MaxCorePercent, 0);
    EXPECT_LE(*s.MaxCorePercent, 100);
    ASSERT_TRUE(s.Load1);
    EXPECT_GE(*s.Load1, 0);
    ASSERT_TRUE(s.MemoryTotalBytes && s.MemoryAvailableBytes);
    EXPECT_GT(*s.MemoryAvailableBytes, 0u);
    EXPECT_LE(*s.MemoryAvailableBytes, *s.MemoryTotalBytes);
    // 64 MiB, or 67108864 bytes. The bound is low enough for small machines but would catch kB
    // returned without conversion: 3905040 kB left as it stands falls below it.
    EXPECT_GE(*s.MemoryTotalBytes, uint64_t(64) << 20);
    // The number of logical CPUs must agree with the number of core lines in the real stat file.
    EXPECT_EQ(s.LogicalCPUs, int(parseCoreCounters(readFile("/proc/stat").value_or("")).size()));
    if (s.TemperatureC) {
        EXPECT_GT(*s.TemperatureC, 0);
        EXPECT_LE(*s.TemperatureC, 150);
    }
    // What is named unsupported is exactly what is missing.
    for (const auto& name : s.Unsupported)
        EXPECT_THAT(name, ::testing::AnyOf("gpuAcceleration", "cpuModel", "temperature"));
    EXPECT_EQ(s.Unsupported.front(), "gpuAcceleration");
    // Ties the list to the values in both directions: the model is empty exactly when it is named
    // once as unsupported. The next line does the same for the temperature.
    EXPECT_EQ(s.CPUModel.empty(), std::ranges::count(s.Unsupported, "cpuModel") == 1);
    EXPECT_EQ(!s.TemperatureC, std::ranges::count(s.Unsupported, "temperature") == 1);
}

TEST_F(PerformanceSampling, ANetworkFromFixtureFiles) {
    seams().systemRoot = kFixtures + "desktop-no-battery";
    PerformanceNetwork n = collectPerformanceNetwork(fromUnixMillis(1700000000500));
    EXPECT_EQ(n.CapturedAt, 1700000000500);
    // IPv4 gateways are listed before IPv6 ones, and both may belong to the same interface.
    EXPECT_THAT(gatewayTexts(n.DefaultGateways), ElementsAre("eth0 192.168.1.1", "eth0 fe80::1"));
    EXPECT_THAT(n.DNSServers, ElementsAre("192.168.1.1", "fe80::1%eth0"));
    EXPECT_EQ(n.DNSSource, "/etc/resolv.conf");
    // Interfaces come from this machine, whatever it has.
    EXPECT_EQ(n.Unsupported, n.Interfaces.empty() ? std::vector<std::string>{"interfaces"} : std::vector<std::string>{});
    for (const auto& i : n.Interfaces) {
        EXPECT_NE(i.Name, "lo");
        // An interface without a usable address must have been left out of the list, so an empty
        // address list here is an error.
        ASSERT_FALSE(i.Addresses.empty());
        EXPECT_LE(i.Addresses.size(), kNetworkMaxAddresses);
        for (const auto& a : i.Addresses) {
            EXPECT_NE(a.find('/'), std::string::npos) << a;
            EXPECT_FALSE(a.starts_with("127.")) << a;
            EXPECT_NE(a, "::1/128");
        }
    }
}

TEST_F(PerformanceSampling, IPv4GatewaysComeFirstAndTheListStopsAtEight) {
    TestDir dir;
    std::string v4, v6;
    const std::string zero = "00000000000000000000000000000000";
    // Six IPv4 and four IPv6 gateways make ten. The limit of eight covers both families together,
    // so all six IPv4 entries stay and two IPv6 ones fill the rest.
    for (int i = 1; i <= 6; ++i) v4 += "eth" + std::to_string(i) + " 00000000 0101A8C0 0003 0 0 0 00000000 0 0 0\n";
    for (int i = 1; i <= 4; ++i)
        v6 += zero + " 00 " + zero + " 00 fe80000000000000000000000000000" + std::to_string(i) +
              " 00000400 00000003 00000000 00000003 wlan0\n";
    ASSERT_TRUE(atomicWrite(dir.path + "/proc/net/route", v4));
    ASSERT_TRUE(atomicWrite(dir.path + "/proc/net/ipv6_route", v6));
    seams().systemRoot = dir.path;
    PerformanceNetwork n = collectPerformanceNetwork(now());
    EXPECT_THAT(gatewayTexts(n.DefaultGateways),
                ElementsAre("eth1 192.168.1.1", "eth2 192.168.1.1", "eth3 192.168.1.1", "eth4 192.168.1.1",
                            "eth5 192.168.1.1", "eth6 192.168.1.1", "wlan0 fe80::1", "wlan0 fe80::2"));
    // This tree has route files but no resolver file, so the DNS servers are named as unsupported.
    EXPECT_EQ(std::ranges::count(n.Unsupported, "dnsServers"), 1);
}

TEST_F(PerformanceSampling, AMissingNetworkFileIsNamedAndTheListsStay) {
    seams().systemRoot = kFixtures + "absent-machine";
    PerformanceNetwork n = collectPerformanceNetwork(fromUnixMillis(5));
    // Skips a leading "interfaces" entry, which depends on the machine running the test. The three
    // that follow come from the empty tree and must keep this order.
    std::vector<std::string> named(n.Unsupported.begin() + (n.Interfaces.empty() ? 1 : 0), n.Unsupported.end());
    EXPECT_THAT(named, ElementsAre("ipv4DefaultGateway", "ipv6DefaultGateway", "dnsServers"));
    ojson j = toJSON(n);
    // Lists with nothing in them are written as empty arrays and not left out, so a reader can
    // iterate over them without checking first.
    EXPECT_EQ(j["defaultGateways"], ojson::array());
    EXPECT_EQ(j["dnsServers"], ojson::array());
    EXPECT_TRUE(j["interfaces"].is_array());
    EXPECT_EQ(j["dnsSource"], "/etc/resolv.conf");
}

// ---- records ---------------------------------------------------------------------------------

std::vector<std::string> keysOf(const ojson& j) {
    // Collects the keys in the order the object yields them, which lets the tests check field
    // order as well as presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

TEST(PerformanceRecords, ANewCaptureStartsWithEverythingUnsupported) {
    // Before any sample, no measured value is written and each one is listed as unsupported. The
    // CPU count depends on the machine, so it is taken from the record and inserted into the
    // expected text.
    PerformanceSystem s = initialPerformanceSystem(fromUnixMillis(1700000000000));
    EXPECT_EQ(encodeCompact(toJSON(s)),
              R"({"sampledAt":1700000000000,"platform":"linux/amd64","playerVersion":"0.7.16","logicalCPUs":)" +
                  std::to_string(s.LogicalCPUs) +
                  R"(,"cpuScope":"whole-system","unsupported":["cpuModel","cpuPercent","maxCorePercent","load1","memory","temperature","gpuAcceleration"]})");
    EXPECT_GE(s.LogicalCPUs, 1);
}

TEST(PerformanceRecords, AReadingWritesItsValuesAndLeavesOutTheAbsent) {
    PerformanceSystem s = initialPerformanceSystem(fromUnixMillis(1000));
    s.CPUPercent = 16.5;
    s.MaxCorePercent = 90;
    s.Load1 = 0;  // a present zero is written
    // Values this large test that whole numbers stay whole. A double holds integers exactly up to
    // 2^53, so 2^62 + 1, used for the total below, would lose its last digit on a detour through
    // one.
    s.MemoryAvailableBytes = uint64_t(1) << 62;
    s.DisplayQueryAt = 900;
    s.DisplayQueryMs = 12.5;
    s.DisplayQueryMode = "cached-current";
    s.CPUModel = "Model";
    s.MemoryTotalBytes = (uint64_t(1) << 62) + 1;
    s.Unsupported = {"gpuAcceleration", "temperature"};
    // Just the time is given. The record's defaults must supply the empty lists and the resolver
    // path that appear in the expected text below.
    s.Network = PerformanceNetwork{.CapturedAt = 1100};
    ojson j = toJSON(s);
    EXPECT_THAT(keysOf(j), ElementsAreArray({"sampledAt", "cpuPercent", "maxCorePercent", "load1",
                                             "memoryAvailableBytes", "displayQueryAt", "displayQueryMs",
                                             "displayQueryMode", "platform", "playerVersion", "cpuModel",
                                             "logicalCPUs", "cpuScope", "memoryTotalBytes", "unsupported",
                                             "network"}));
    EXPECT_EQ(j["load1"], 0);
    EXPECT_EQ(j["memoryTotalBytes"].get<uint64_t>(), (uint64_t(1) << 62) + 1);
    EXPECT_EQ(encodeCompact(j["network"]),
              R"({"capturedAt":1100,"interfaces":[],"defaultGateways":[],"dnsServers":[],"dnsSource":"/etc/resolv.conf","unsupported":[]})");

    // The sample part alone: none of the machine's fields.
    EXPECT_THAT(keysOf(toJSON(sampleOf(s))),
                ElementsAre("sampledAt", "cpuPercent", "maxCorePercent", "load1", "memoryAvailableBytes",
                            "displayQueryAt", "displayQueryMs", "displayQueryMode"));

    // Read back, a reading is what was written.
    PerformanceSystem back;
    ASSERT_TRUE(fromJSON(json::parse(encodeCompact(j)), back));
    // Compares the encoded texts, which covers each written field and its order, and also shows
    // that fields absent from the input stay absent after reading.
    EXPECT_EQ(encodeCompact(toJSON(back)), encodeCompact(j));
}

TEST(PerformanceRecords, ANetworkDescriptionInJSON) {
    // Each list has an entry, which complements the record with empty lists above. Note that a
    // gateway's device is written under the key "interface", while an interface's own is written
    // as "name".
    PerformanceNetwork n{.CapturedAt = 7,
                         .Interfaces = {{"eth0", {"192.168.1.20/24", "fe80::1/64"}}},
                         .DefaultGateways = {{"eth0", "192.168.1.1"}},
                         .DNSServers = {"fe80::1%eth0"},
                         .Unsupported = {"ipv6DefaultGateway"}};
    EXPECT_EQ(encodeCompact(toJSON(n)),
              R"({"capturedAt":7,"interfaces":[{"name":"eth0","addresses":["192.168.1.20/24","fe80::1/64"]}],)"
              R"("defaultGateways":[{"interface":"eth0","address":"192.168.1.1"}],"dnsServers":["fe80::1%eth0"],)"
              R"("dnsSource":"/etc/resolv.conf","unsupported":["ipv6DefaultGateway"]})");
    PerformanceNetwork back;
    // Reads its own output back and encodes it again, so a field that is written but not read
    // would show up as a difference.
    ASSERT_TRUE(fromJSON(json::parse(encodeCompact(toJSON(n))), back));
    EXPECT_EQ(encodeCompact(toJSON(back)), encodeCompact(toJSON(n)));
}

}  // namespace
}  // namespace velkor
