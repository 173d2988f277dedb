#pragma once
// Where transfers may go. An answer names the addresses of images, videos
// and pages, and any hop of a redirect names the next; a hostile or
// intercepted answer could make the user's machine fetch from their router,
// a cloud's metadata address or a local admin page. So every hop is held to
// these rules: http or https only, never from https down to http, only the
// service's own hosts and the hosts of the configured bases, and no
// connection to a private, loopback or link-local address except for the
// host of a configured base outside the service's domains (tests and local
// mirrors live there; the service never does).
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace quillaby {

class Destinations {
 public:
  // The photo service's and the geocoder's own domains: each is allowed
  // with every name under it.
  static const std::vector<std::string>& service_domains();

  // `bases`: the configured base addresses; "{farm}" in a host stands for
  // the farm's digits. `domains`: the service's domains (tests give their own).
  explicit Destinations(const std::vector<std::string>& bases,
                        const std::vector<std::string>& domains = service_domains());

  // Why `url` may not be fetched as a hop of a transfer that started at
  // `first` (the same address for the first hop); nothing when it may.
  std::optional<std::string> refusal(const std::string& url, const std::string& first) const;

  // Why a connection for `host` (as the address names it) to `address` is
  // refused; nothing when it may be made.
  std::optional<std::string> connection_refusal(const std::string& host,
                                                const sockaddr* address) const;

 private:
  struct BaseHost {
    std::string prefix;  // the whole host, or what stands before "{farm}"
    std::string suffix;  // what stands after "{farm}"; farm: the host has one
    bool farm = false;
    bool matches(const std::string& host) const;
  };
  bool is_base_host(const std::string& host) const;
  bool is_service_host(const std::string& host) const;

  std::vector<BaseHost> bases_;
  std::vector<std::string> domains_;
};

// Whether `address` is in a range no photo service serves from: private,
// loopback, link-local, unspecified, shared (carrier NAT), multicast or
// reserved; an IPv4 address mapped into IPv6 counts as itself.
bool is_local_network_address(const sockaddr* address);

}  // namespace quillaby
