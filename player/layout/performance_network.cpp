/*
 * Builds one description of the machine's network from getifaddrs(3) and three text files under
 * the system root. collectPerformanceNetwork does the reading; the parsers it calls work on plain
 * text or copied entries, touch no system state and can be run on made-up input. The parsers skip
 * a line or entry they can't use instead of failing, so an unreadable source and one with nothing
 * usable both end as an empty list. The collector turns each empty list into a name in
 * Unsupported.
 */
#include "layout/performance_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/file_store.h"
#include "base/seams.h"
#include "base/text.h"

namespace velkor {

namespace {

constexpr size_t kRouteFileLimit = 4 << 20;
constexpr size_t kResolverFileLimit = 64 << 10;

// Takes the whole string or nothing. from_chars stops at the first character that is no hex digit,
// so without the end check "0x1F" would pass as 0.
std::optional<uint64_t> parseHex(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Exactly 2 × size hexadecimal digits into bytes, in the order written.
template <size_t N>
std::optional<std::array<uint8_t, N>> hexBytes(std::string_view s) {
    // With the length fixed first, each two-digit slice below stays inside the string and a short
    // or overlong field is refused as a whole.
    if (s.size() != 2 * N) return std::nullopt;
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        auto byte = parseHex(s.substr(2 * i, 2));
        if (!byte) return std::nullopt;
        out[i] = uint8_t(*byte);
    }
    return out;
}

// Expects the bytes in network order, 4 for AF_INET and 16 for AF_INET6. The buffer is sized for
// the longest IPv6 text, which also covers IPv4. A failed conversion gives an empty string.
std::string addressText(int family, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, text, sizeof text)) return {};
    return text;
}

// True for n = 0, which prefixOf relies on when the partly filled byte is the mask's last one.
bool allZero(const uint8_t* bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// Unspecified or loopback: no use to someone reading where the player is on the network.
bool unusable(int family, const std::array<uint8_t, 16>& a) {
    if (family == AF_INET) return allZero(a.data(), 4) || a[0] == 127;
    if (allZero(a.data(), 16)) return true;
    static constexpr uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a.data(), loopback6, 16) == 0) return true;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) follows the IPv4 rules.
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.data(), mapped, 12) == 0) return allZero(a.data() + 12, 4) || a[12] == 127;
    return false;
}

// One gateway can stand behind several default routes, for instance with different metrics;
// interface and address together decide what counts as a repeat. The same address on two
// interfaces is kept twice. Once the list is full, later gateways are dropped.
void addGateway(std::vector<PerformanceGateway>& out, std::string_view interface, std::string address) {
    if (out.size() >= kNetworkMaxGateways) return;
    for (const auto& g : out)
        if (g.Interface == interface && g.Address == address) return;
    out.push_back({std::string(interface), std::move(address)});
}

// The prefix length of a mask that is a run of ones followed by zeros; absent otherwise.
std::optional<int> prefixOf(const uint8_t* mask, size_t n) {
    int ones = 0;
    size_t i = 0;
    for (; i < n && mask[i] == 0xff; ++i) ones += 8;
    if (i < n) {
        int lead = std::countl_one(mask[i]);
        // The shift is done in int, so the cast back to 8 bits is what drops the leading ones;
        // without it 0xf0 << 4 would be 0xf00 and a good mask would be refused.
        if (uint8_t(mask[i] << lead) != 0) return std::nullopt;
        ones += lead;
        if (!allZero(mask + i + 1, n - i - 1)) return std::nullopt;
    }
    return ones;
}

// Copies everything it needs out of the getifaddrs node, so the entry stays valid after the list
// is freed.
interfaceEntry entryOf(const ifaddrs& ifa) {
    interfaceEntry e;
    e.name = ifa.ifa_name ? ifa.ifa_name : "";
    e.flags = ifa.ifa_flags;
    // getifaddrs may list an interface without an address. Such an entry keeps family 0 and still
    // carries its name and flags.
    if (!ifa.ifa_addr) return e;
    if (ifa.ifa_addr->sa_family == AF_INET) {
        e.family = AF_INET;
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
        // sin_addr is already in network order, so a plain byte copy gives the order that
        // inet_ntop and unusable expect.
        std::memcpy(e.address.data(), &in->sin_addr, 4);
        if (ifa.ifa_netmask) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
            e.prefixLength = prefixOf(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
        }
    } else if (ifa.ifa_addr->sa_family == AF_INET6) {
        e.family = AF_INET6;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
        std::memcpy(e.address.data(), &in6->sin6_addr, 16);
        if (ifa.ifa_netmask) {
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
            e.prefixLength = prefixOf(reinterpret_cast<const uint8_t*>(&mask->sin6_addr), 16);
        }
    } else {
        e.family = ifa.ifa_addr->sa_family;
    }
    return e;
}

}  // namespace

// Reading and writing share one field table per type, so a field added to a table in the header is
// handled in both directions.
ojson toJSON(const PerformanceInterface& i) { return writeRecord(i, kPerformanceInterfaceFields); }
Status fromJSON(const json& j, PerformanceInterface& i) { return readRecord(j, i, kPerformanceInterfaceFields); }
ojson toJSON(const PerformanceGateway& g) { return writeRecord(g, kPerformanceGatewayFields); }
Status fromJSON(const json& j, PerformanceGateway& g) { return readRecord(j, g, kPerformanceGatewayFields); }
ojson toJSON(const PerformanceNetwork& n) { return writeRecord(n, kPerformanceNetworkFields); }
Status fromJSON(const json& j, PerformanceNetwork& n) { return readRecord(j, n, kPerformanceNetworkFields); }

std::vector<PerformanceInterface> listInterfaces(const std::vector<interfaceEntry>& entries) {
    // Interfaces in the order they first appear, each with its kept addresses.
    std::vector<PerformanceInterface> seen;
    for (const auto& e : entries) {
        if (!(e.flags & IFF_UP) || (e.flags & IFF_LOOPBACK)) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& i) { return i.Name == e.name; });
        if (it == seen.end()) {
            // The name is recorded before the address is looked at, so an entry without a usable
            // address still fixes the interface's place in the order. push_back may move the
            // elements, hence the fresh iterator.
            seen.push_back({e.name, {}});
            it = seen.end() - 1;
        }
        if (e.family != AF_INET && e.family != AF_INET6) continue;
        // The limit counts kept addresses; an unusable one takes no slot. An address without a
        // proper prefix length is left out because it could not be written as address/length.
        if (!e.prefixLength || it->Addresses.size() >= kNetworkMaxAddresses || unusable(e.family, e.address)) continue;
        std::string text = addressText(e.family, e.address.data());
        if (text.empty()) continue;
        it->Addresses.push_back(text + "/" + std::to_string(*e.prefixLength));
    }
    std::vector<PerformanceInterface> listed;
    for (auto& i : seen) {
        // The interface limit is applied here and not while collecting, so that interfaces left
        // without addresses don't use up places.
        if (listed.size() >= kNetworkMaxInterfaces) break;
        if (!i.Addresses.empty()) listed.push_back(std::move(i));
    }
    return listed;
}

std::vector<PerformanceGateway> parseIPv4Gateways(std::string_view routes) {
    std::vector<PerformanceGateway> out;
    forEachLine(routes, [&](std::string_view line) {
        std::vector<std::string_view> f = textFields(line);
        // Columns 1 and 7 are destination and mask; both zero means the route matches every
        // address. The heading line fails the same test, so it needs no case of its own.
        if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") return true;
        auto flags = parseHex(f[3]);
        // Bit 1 is "up" and bit 2 is "gateway"; both must be set, while further bits are allowed.
        if (!flags || (*flags & 3) != 3) return true;
        auto little = hexBytes<4>(f[2]);
        if (!little) return true;
        // The kernel prints the address as one 32-bit number, so on a little-endian machine its
        // bytes appear reversed: 0101A8C0 becomes C0 A8 01 01, which is 192.168.1.1.
        std::array<uint8_t, 4> address{(*little)[3], (*little)[2], (*little)[1], (*little)[0]};
        if (allZero(address.data(), 4)) return true;
        addGateway(out, f[0], addressText(AF_INET, address.data()));
        return true;
    });
    return out;
}

std::vector<PerformanceGateway> parseIPv6Gateways(std::string_view routes) {
    std::vector<PerformanceGateway> out;
    forEachLine(routes, [&](std::string_view line) {
        std::vector<std::string_view> f = textFields(line);
        // Here column 1 is the destination's prefix length, 4 the next hop, 8 the flags and 9 the
        // interface. Destination and length must both be zero for a default route.
        if (f.size() != 10 || f[0] != std::string_view("00000000000000000000000000000000") || f[1] != "00")
            return true;
        auto flags = parseHex(f[8]);
        if (!flags || (*flags & 3) != 3) return true;
        // Unlike the IPv4 table, this one writes the address byte by byte in network order, so
        // nothing is reversed.
        auto address = hexBytes<16>(f[4]);
        if (!address || allZero(address->data(), 16)) return true;
        addGateway(out, f[9], addressText(AF_INET6, address->data()));
        return true;
    });
    return out;
}

std::vector<std::string> parseResolverServers(std::string_view text) {
    std::vector<std::string> out;
    forEachLine(text, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        line = line.substr(0, line.find(';'));
        std::vector<std::string_view> f = textFields(line);
        if (f.size() < 2 || f[0] != "nameserver" || out.size() >= kNetworkMaxDNSServers) return true;
        // inet_pton refuses a zone, so fe80::1%eth0 is checked as fe80::1. The stored text keeps
        // the zone, and the duplicate check compares it too: the same address with two zones gives
        // two servers.
        std::string address(f[1].substr(0, f[1].find('%')));
        uint8_t bytes[16];
        if (::inet_pton(AF_INET, address.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
            return true;
        std::string server(f[1]);
        if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(std::move(server));
        return true;
    });
    return out;
}

PerformanceNetwork collectPerformanceNetwork(TimePoint now) {
    PerformanceNetwork n;
    n.CapturedAt = unixMillis(now);
    n.DNSSource = kDNSSource;

    // getifaddrs gives the interfaces and their addresses in one answer: a failure loses both and
    // is named once, as the listing's, like a listing with nothing to show.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        // The entries own their data, which lets the system's list be freed before they are
        // filtered.
        std::vector<interfaceEntry> entries;
        for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) entries.push_back(entryOf(*ifa));
        ::freeifaddrs(list);
        n.Interfaces = listInterfaces(entries);
    }
    if (n.Interfaces.empty()) n.Unsupported.push_back("interfaces");

    const std::string& root = seams().systemRoot;
    std::vector<PerformanceGateway> v4, v6;
    if (auto routes = readFile(root + "/proc/net/route", kRouteFileLimit)) v4 = parseIPv4Gateways(*routes);
    // Judged on the parsed list, so a readable table without a default route is reported like a
    // missing file.
    if (v4.empty()) n.Unsupported.push_back("ipv4DefaultGateway");
    if (auto routes = readFile(root + "/proc/net/ipv6_route", kRouteFileLimit)) v6 = parseIPv6Gateways(*routes);
    if (v6.empty()) n.Unsupported.push_back("ipv6DefaultGateway");
    n.DefaultGateways = std::move(v4);
    for (auto& g : v6) {
        // IPv6 gateways get the places IPv4 left over: with six IPv4 gateways, two fit. Those cut
        // here were still found, so "ipv6DefaultGateway" is not reported for them.
        if (n.DefaultGateways.size() >= kNetworkMaxGateways) break;
        n.DefaultGateways.push_back(std::move(g));
    }

    if (auto resolver = readFile(root + "/etc/resolv.conf", kResolverFileLimit))
        n.DNSServers = parseResolverServers(*resolver);
    if (n.DNSServers.empty()) n.Unsupported.push_back("dnsServers");
    return n;
}

}  // namespace velkor
