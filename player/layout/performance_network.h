// The network a performance capture runs on, described once per capture: the addresses of the
// interfaces that are up, the default gateways from the kernel's routing tables and the name
// servers of the resolver configuration. Nothing is run; what cannot be read is named in
// `Unsupported` and the capture goes on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"

namespace velkor {

inline constexpr size_t kNetworkMaxInterfaces = 16;
inline constexpr size_t kNetworkMaxAddresses = 8;  // per interface
inline constexpr size_t kNetworkMaxGateways = 8;
inline constexpr size_t kNetworkMaxDNSServers = 8;
inline constexpr const char* kDNSSource = "/etc/resolv.conf";

struct PerformanceInterface {
    std::string Name;
    std::vector<std::string> Addresses;  // address/prefix-length, at most 8
};

struct PerformanceGateway {
    std::string Interface;
    std::string Address;
};

struct PerformanceNetwork {
    int64_t CapturedAt = 0;
    std::vector<PerformanceInterface> Interfaces;     // at most 16
    std::vector<PerformanceGateway> DefaultGateways;  // IPv4 first, then IPv6; at most 8
    std::vector<std::string> DNSServers;              // as written, zone included; at most 8
    std::string DNSSource = kDNSSource;
    // From "interfaces", "interfaceAddresses", "ipv4DefaultGateway", "ipv6DefaultGateway",
    // "dnsServers", in that order.
    std::vector<std::string> Unsupported;
};

inline constexpr auto kPerformanceInterfaceFields = std::tuple{
    recordField("name", &PerformanceInterface::Name),
    recordField("addresses", &PerformanceInterface::Addresses),
};
inline constexpr auto kPerformanceGatewayFields = std::tuple{
    recordField("interface", &PerformanceGateway::Interface),
    recordField("address", &PerformanceGateway::Address),
};
// The lists are always written, empty or not: an empty list is an answer, not a gap.
inline constexpr auto kPerformanceNetworkFields = std::tuple{
    recordField("capturedAt", &PerformanceNetwork::CapturedAt),
    recordField("interfaces", &PerformanceNetwork::Interfaces),
    recordField("defaultGateways", &PerformanceNetwork::DefaultGateways),
    recordField("dnsServers", &PerformanceNetwork::DNSServers),
    recordField("dnsSource", &PerformanceNetwork::DNSSource),
    recordField("unsupported", &PerformanceNetwork::Unsupported),
};

ojson toJSON(const PerformanceInterface& i);
Status fromJSON(const json& j, PerformanceInterface& i);
ojson toJSON(const PerformanceGateway& g);
Status fromJSON(const json& j, PerformanceGateway& g);
ojson toJSON(const PerformanceNetwork& n);
Status fromJSON(const json& j, PerformanceNetwork& n);

// Describes the network now: interfaces through getifaddrs(3); /proc/net/route,
// /proc/net/ipv6_route and /etc/resolv.conf under seams().systemRoot. Never fails: a listing or
// file that cannot be read, or that yields nothing, is named in Unsupported.
PerformanceNetwork collectPerformanceNetwork(TimePoint now);

// One address entry of the interface listing, as getifaddrs(3) gives it.
struct interfaceEntry {
    std::string name;
    unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
    int family = 0;      // AF_INET or AF_INET6 for an address; anything else carries none
    std::array<uint8_t, 16> address{};    // the first 4 bytes for AF_INET
    std::optional<int> prefixLength;      // absent: no mask, or one that is not a prefix
};

// The interfaces that are up and not loopback with their usable addresses (not unspecified,
// not loopback), in listing order: at most 8 addresses each, at most 16 interfaces, each
// interface once with at least one address.
std::vector<PerformanceInterface> listInterfaces(const std::vector<interfaceEntry>& entries);

// IPv4 default gateways of a /proc/net/route text: up and gateway flags set, destination and
// mask 0, a specified gateway; each interface and address once, at most 8.
std::vector<PerformanceGateway> parseIPv4Gateways(std::string_view routes);

// IPv6 default gateways of a /proc/net/ipv6_route text, under the same rules.
std::vector<PerformanceGateway> parseIPv6Gateways(std::string_view routes);

// Name servers of a resolv.conf text: "nameserver" lines whose address (before any "%" zone)
// is an IPv4 or IPv6 address, kept as written; comments after "#" or ";" ignored; each once,
// at most 8.
std::vector<std::string> parseResolverServers(std::string_view text);

}  // namespace velkor
