/*
 * Checks the address rules with tables of inputs and expected answers, from bare addresses through
 * host spellings to the addresses a host stands for. The rows use EXPECT and print their input, so
 * one wrong row does not hide the others. The tables need no network; the last check of the file
 * does ask the system resolver.
 */
#include "core/http/private_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra::http {
namespace {

using namespace std::chrono_literals;

TEST(PrivateAddress, EveryRangeAndSpelling) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"198.18.0.1", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"1.1.1.1", false},
      {"::1", true},
      {"::", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", true},
      {"2002:7f00:1::1", true},
      {"2002:0808:0808::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"2606:4700::1111", false},
      {"2001:4860:4860::8888", false},
      {"not an address", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_private_address(c.ip), c.is_private) << c.ip;
}

TEST(PrivateAddress, CanonicalHosts) {
  struct Case {
    const char* host;
    const char* canonical;
  };
  // 2130706433 is 127 * 2^24 + 1, the whole address as one number. cafe.example begins with hex
  // digits yet must stay a name.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},    {"0x7F.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},    {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},       {"[::1]", "::1"},
      {"[0:0:0:0:0:0:0:1]", "::1"},   {"[::FFFF:127.0.0.1]", "::ffff:127.0.0.1"},
      {"LocalHost.", "localhost"},    {"Example.COM.", "example.com"},
      {"example.com", "example.com"}, {"cafe.example", "cafe.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_host(c.host), c.canonical) << c.host;
}

TEST(PrivateAddress, HostsStandForTheirAddresses) {
  struct Case {
    const char* host;
    bool is_private;
  };
  // These rows are literals or localhost names, answered without the resolver, so the 5 s limit is
  // not used.
  const Case cases[] = {
      {"localhost", true},          {"localhost.", true}, {"LOCALHOST", true},
      {"api.localhost", true},      {"2130706433", true}, {"0x7f000001", true},
      {"0177.0.0.1", true},         {"127.1", true},      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true}, {"[fe80::1]", true},  {"10.1.2.3", true},
      {"169.254.169.254", true},    {"8.8.8.8", false},   {"[2001:4860:4860::8888]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_is_private(c.host, 5s), c.is_private) << c.host;
  // The first part is hex 127 and the last part fills the remaining 24 bits, giving 127.0.0.1. The
  // name in the check after it ends in .invalid, a domain reserved so that it never resolves.
  EXPECT_EQ(host_addresses("0x7f.1", 5s), std::vector<std::string>{"127.0.0.1"});
  // A name the resolver does not know stands for nothing.
  EXPECT_TRUE(host_addresses("no-such-host.invalid", 5s).empty());
}

}  // namespace
}  // namespace tevra::http
