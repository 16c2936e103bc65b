/*
 * Decides whether an address or host name leads to this machine, its local network or another
 * range set aside from the public internet. A host is first reduced to plain lower-case text, then
 * read as an IPv6 or IPv4 literal, matched against localhost, or given to the system resolver on a
 * thread of its own. The resulting numeric addresses go through is_private_address, which tests
 * IPv4 against a table of ranges and IPv6 against prefixes, unpacking an embedded IPv4 address
 * where there is one. The only state shared between threads is one Lookup per resolver call.
 */
#include "core/http/private_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/strings.h"

namespace tevra::http {

namespace {

// An address prefix in host byte order: the first `bits` bits of `base` count, the rest are
// ignored.
struct V4Range {
  std::uint32_t base;
  int bits;
};

// Octets are widened to unsigned 32 bits before the shift, since a plain uint8_t would be promoted
// to signed int. v4(10, 0, 0, 0) gives 0x0A000000.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Keep the array size equal to the number of rows. A size too large would add zeroed rows with 0
// bits, which match every address. The order of rows does not matter.
constexpr std::array<V4Range, 15> kPrivateV4{{
    {v4(0, 0, 0, 0), 8},        // "this network"; 0.0.0.0 reaches the machine itself
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
    {v4(192, 88, 99, 0), 24},   // 6to4 relays, never a web server
}};

bool private_v4(std::uint32_t a) {
  return std::any_of(kPrivateV4.begin(), kPrivateV4.end(), [&](const V4Range& r) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    return (a & mask) == (r.base & mask);
  });
}

// Reads four bytes in network order into the host-order number private_v4 expects; b must point at
// four readable bytes.
std::uint32_t v4_at(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool private_v6(const std::array<std::uint8_t, 16>& a) {
  // True when the bytes from `from` up to but not including `to` are zero.
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t b) { return b == 0; });
  };
  // ::/96 (unspecified, loopback, the old IPv4-compatible form) and ::ffff:0:0/96 (IPv4-mapped)
  // carry an IPv4 address in their last 32 bits.
  if (zero(0, 12)) return private_v4(v4_at(&a[12]));
  if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) return private_v4(v4_at(&a[12]));
  // 64:ff9b::/96, the well-known NAT64 prefix; 64:ff9b:1::/48, NAT64 for local use.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) {
    if (zero(4, 12)) return private_v4(v4_at(&a[12]));
    if (a[4] == 0x00 && a[5] == 0x01) return true;
  }
  // 2002::/16, 6to4: the IPv4 address follows the prefix.
  if (a[0] == 0x20 && a[1] == 0x02) return private_v4(v4_at(&a[2]));
  // Masking off the lowest bit lets both fc and fd match, as a 7-bit prefix requires.
  if ((a[0] & 0xfe) == 0xfc) return true;                                         // fc00::/7 unique-local
  // The prefix ends two bits into the second byte, so fe80 to febf match here and fec0 to feff on
  // the next line.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                         // fe80::/10 link-local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;                         // fec0::/10 site-local
  if (a[0] == 0xff) return true;                                                  // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return true;  // documentation
  if (a[0] == 0x01 && a[1] == 0x00 && zero(2, 8)) return true;                    // 100::/64 discard
  return false;
}

// Both brackets must be there to be dropped, and a lone dot is kept so the text does not become
// empty. The literal parsers and the localhost comparison rely on the lower case made here.
std::string without_brackets_and_dots(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return base::ascii_lowercase(host);
}

// Expects lower-case input, as the allowed characters show. The filter comes first because some
// inet_aton implementations accept trailing text after a space. A missing part is filled in by the
// last one: 127.1 becomes 127.0.0.1.
std::optional<std::string> v4_literal(const std::string& host) {
  if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos) return std::nullopt;
  in_addr addr{};
  if (::inet_aton(host.c_str(), &addr) == 0) return std::nullopt;
  std::array<char, INET_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET, &addr, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

std::optional<std::string> v6_literal(const std::string& host) {
  in6_addr addr{};
  if (host.find(':') == std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET6, &addr, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

// The resolver's answer, shared with the thread that asks it: the waiter may give up first.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;                // guarded by mu
  std::vector<std::string> answer;  // guarded by mu
};

// Blocks until the resolver answers. A failed lookup gives an empty list, and repeated addresses
// are dropped with the resolver's order kept.
std::vector<std::string> resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    // Stays null for a family other than IPv4 and IPv6, and such an entry is skipped.
    const void* where = nullptr;
    if (ai->ai_family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (where == nullptr || ::inet_ntop(ai->ai_family, where, text.data(), text.size()) == nullptr) continue;
    std::string ip(text.data());
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

bool is_private_address(std::string_view ip) {
  const std::string text(without_brackets_and_dots(ip));
  in_addr a4{};
  // inet_pton leaves the address in network order, while the range table is in host order.
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return private_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), bytes.begin());
    return private_v6(bytes);
  }
  return true;
}

std::string canonical_host(std::string_view host) {
  const std::string plain = without_brackets_and_dots(host);
  if (auto v6 = v6_literal(plain)) return *v6;
  if (auto v4 = v4_literal(plain)) return *v4;
  return plain;
}

std::vector<std::string> host_addresses(std::string_view host, std::chrono::milliseconds wait) {
  const std::string plain = without_brackets_and_dots(host);
  if (auto v6 = v6_literal(plain)) return {*v6};
  if (auto v4 = v4_literal(plain)) return {*v4};
  // Answered here so the result does not depend on resolver settings. The dot in the suffix keeps
  // a name such as mylocalhost out.
  if (plain == "localhost" || plain.ends_with(".localhost")) return {"127.0.0.1", "::1"};
  auto lookup = std::make_shared<Lookup>();
  // Detached: getaddrinfo cannot be interrupted, and a slow resolver must not hold up the caller
  // past `wait`. The thread owns its share of the result and ends when the resolver answers.
  std::thread([lookup, plain] {
    // Resolved before the lock is taken: wait_for must get the mutex back to return, so holding it
    // during a slow lookup would defeat the time limit.
    std::vector<std::string> answer = resolve(plain);
    std::lock_guard lock(lookup->mu);
    lookup->answer = std::move(answer);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  if (!lookup->done_cv.wait_for(lock, wait, [&] { return lookup->done; })) return {};
  return lookup->answer;
}

// One private address among several is enough. An empty list, from a failed or late lookup, gives
// false, so false alone does not show that a host is public.
bool host_is_private(std::string_view host, std::chrono::milliseconds wait) {
  const std::vector<std::string> addresses = host_addresses(host, wait);
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return is_private_address(a); });
}

}  // namespace tevra::http
