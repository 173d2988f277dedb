#include "net/destinations.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/url.h"

namespace quillaby {

namespace {

constexpr std::string_view kFarm = "{farm}";
// Stands in for "{farm}" while a base is parsed, since a brace is no part of
// a host; a run of digits no real host carries there.
constexpr std::string_view kFarmStandIn = "9876543210";

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool local_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8)      // "this network"
         || in(0x0A000000, 8)   // 10/8
         || in(0x64400000, 10)  // 100.64/10, carrier NAT
         || in(0x7F000000, 8)   // loopback
         || in(0xA9FE0000, 16)  // link-local, where cloud metadata lives
         || in(0xAC100000, 12)  // 172.16/12
         || in(0xC0000000, 24)  // IETF protocol assignments
         || in(0xC0A80000, 16)  // 192.168/16
         || in(0xC6120000, 15)  // benchmarking
         || in(0xE0000000, 3);  // multicast, reserved, broadcast
}

}  // namespace

const std::vector<std::string>& Destinations::service_domains() {
  static const std::vector<std::string> domains = {"flickr.com", "staticflickr.com", "flickr.net",
                                                   "yahooapis.jp"};
  return domains;
}

bool Destinations::BaseHost::matches(const std::string& host) const {
  if (!farm) return host == prefix;
  if (host.size() <= prefix.size() + suffix.size()) return false;
  if (host.compare(0, prefix.size(), prefix) != 0 || !ends_with(host, suffix)) return false;
  return is_digits(
      std::string_view(host).substr(prefix.size(), host.size() - prefix.size() - suffix.size()));
}

Destinations::Destinations(const std::vector<std::string>& bases,
                           const std::vector<std::string>& domains)
    : domains_(domains) {
  for (std::string base : bases) {
    const auto farm_at = base.find(kFarm);
    if (farm_at != std::string::npos) base.replace(farm_at, kFarm.size(), kFarmStandIn);
    const auto parts = address_parts(base);
    if (!parts || parts->host.empty()) continue;
    BaseHost b;
    b.prefix = parts->host;
    if (const auto at = b.prefix.find(kFarmStandIn);
        farm_at != std::string::npos && at != std::string::npos) {
      b.suffix = b.prefix.substr(at + kFarmStandIn.size());
      b.prefix.resize(at);
      b.farm = true;
    }
    bases_.push_back(std::move(b));
  }
}

bool Destinations::is_base_host(const std::string& host) const {
  return std::any_of(bases_.begin(), bases_.end(),
                     [&](const BaseHost& b) { return b.matches(host); });
}

bool Destinations::is_service_host(const std::string& host) const {
  return std::any_of(domains_.begin(), domains_.end(),
                     [&](const std::string& d) { return host == d || ends_with(host, "." + d); });
}

std::optional<std::string> Destinations::refusal(const std::string& url,
                                                 const std::string& first) const {
  const auto parts = address_parts(url);
  if (!parts) return "not an address";
  if (parts->scheme != "http" && parts->scheme != "https")
    return "only http and https are fetched, not " + parts->scheme;
  // A first hop is its own start; a transfer's every hop is asked about,
  // so the start is read again only for a hop of a redirect.
  if (parts->scheme == "http" && first != url) {
    const auto start = address_parts(first);
    if (start && start->scheme == "https") return "https is never followed down to http";
  }
  if (!is_base_host(parts->host) && !is_service_host(parts->host))
    return "the host " + parts->host + " is neither the service's nor a configured base's";
  return std::nullopt;
}

std::optional<std::string> Destinations::connection_refusal(const std::string& host,
                                                            const sockaddr* address) const {
  // A base the user pointed elsewhere (a mirror, a test's server) may live
  // in the local network; the service itself never does.
  if (!is_local_network_address(address) || (is_base_host(host) && !is_service_host(host)))
    return std::nullopt;
  return "the host " + host + " resolves to a private, loopback or link-local address";
}

bool is_local_network_address(const sockaddr* address) {
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return local_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return true;
  sockaddr_in6 v6;
  std::memcpy(&v6, address, sizeof v6);
  const unsigned char* b = v6.sin6_addr.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    return local_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                    std::uint32_t{b[14]} << 8 | b[15]);
  }
  static constexpr unsigned char kZero[15] = {};
  if (std::memcmp(b, kZero, sizeof kZero) == 0) return b[15] <= 1;  // unspecified, loopback
  return (b[0] & 0xFE) == 0xFC                                      // unique local, fc00::/7
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)                 // link-local, fe80::/10
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)                 // site-local, fec0::/10
         || b[0] == 0xFF;                                           // multicast
}

}  // namespace quillaby
