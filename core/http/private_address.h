// Which addresses lie on this machine or its local network rather than on the public internet,
// and the host names that lead there. The web_fetch tool checks the address it really connects
// to; the tool-call dispatcher asks before such a fetch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::http {

// True for a numeric IPv4 or IPv6 address (as inet_pton reads it) that is loopback, unspecified,
// private (10/8, 172.16/12, 192.168/16, 100.64/10), link-local (169.254/16, fe80::/10),
// unique-local (fc00::/7), site-local, multicast, reserved or for documentation, and for an IPv6
// address that carries such an IPv4 one (mapped, compatible, NAT64, 6to4). Text that is no
// address counts as private: it cannot be shown to be public.
bool is_private_address(std::string_view ip);

// The host as grants compare it: brackets and final dots dropped, lower-cased; an IPv4 address
// in any form inet_aton reads (decimal, hex, octal, fewer than four parts) as a dotted quad; an
// IPv6 address in its canonical form.
std::string canonical_host(std::string_view host);

// The numeric addresses `host` (as in a URL) stands for: an address literal itself, loopback for
// "localhost" and names below it, else what the resolver answers within `wait`. Empty when it
// answers nothing in time.
std::vector<std::string> host_addresses(std::string_view host, std::chrono::milliseconds wait);

// True when any address `host` stands for (host_addresses) is private.
bool host_is_private(std::string_view host, std::chrono::milliseconds wait);

}  // namespace tevra::http
