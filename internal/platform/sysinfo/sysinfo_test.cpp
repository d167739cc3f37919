/*
 * Checks the text forms of addresses and interface flags against fixed tables, then asks the
 * running machine for its build identity, CPU count, directory, host name, random bytes and
 * network interfaces. The tables build their inputs with two small helpers and compare exact
 * strings. The live tests cannot know exact values, so they check properties that hold on an
 * ordinary host, or compare with a second source such as the standard library. The interface test
 * feeds live addresses through the same formatter that the table covers, so a formatting fault
 * shows up there too.
 */
#include "internal/platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vek::platform::sysinfo {
namespace {

// A prefix of -1 stands for no prefix, so V4(10, 0, 0, 1) is expected to print with no slash,
// while a prefix of 0 is a real one and prints as "/0".
Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix = -1) {
  Address addr;
  addr.bytes = {a, b, c, d};
  addr.prefix_len = prefix;
  return addr;
}

// Takes the eight groups as they are read in the text form and stores each high byte first, the
// order the address bytes have on the wire.
Address V6(std::array<uint16_t, 8> groups, int prefix = -1) {
  Address addr;
  addr.v6 = true;
  for (size_t i = 0; i < 8; ++i) {
    // Group 0 of 0xfe80 puts 0xfe in bytes[0] and 0x80 in bytes[1]; group 7 fills bytes[14] and
    // bytes[15].
    addr.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    addr.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  addr.prefix_len = prefix;
  return addr;
}

TEST(FormatAddressTest, Table) {
  struct Case {
    Address addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {V4(192, 168, 1, 20, 24), "192.168.1.20/24"},
      {V4(0, 0, 0, 0, 0), "0.0.0.0/0"},
      {V4(255, 255, 255, 255, 32), "255.255.255.255/32"},
      {V4(127, 0, 0, 1, 8), "127.0.0.1/8"},
      {V4(10, 0, 0, 1), "10.0.0.1"},
      {V6({0xfe80, 0, 0, 0, 0x1c2d, 0x3e4f, 0x5a6b, 0x7c8d}, 64), "fe80::1c2d:3e4f:5a6b:7c8d/64"},
      {V6({0xff02, 0, 0, 0, 0, 0, 0, 1}), "ff02::1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}, 0), "::/0"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}, 128), "::1/128"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32), "2001:db8::/32"},
      // Leading zeros dropped, upper-case never used.
      {V6({0x2001, 0x0db8, 0x00AB, 0x0C00, 0x000f, 0x1, 0xFFFF, 0xABCD}),
       "2001:db8:ab:c00:f:1:ffff:abcd"},
      // A single zero group stays.
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {V6({0, 1, 2, 3, 4, 5, 6, 7}), "0:1:2:3:4:5:6:7"},
      {V6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
      // The longest run wins wherever it is.
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      // On a tie, the first run.
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {V6({0, 0, 1, 0, 0, 1, 0, 0}), "::1:0:0:1:0:0"},
      // Runs at either end.
      {V6({0, 0, 0, 1, 2, 3, 4, 5}), "::1:2:3:4:5"},
      {V6({1, 2, 3, 4, 5, 0, 0, 0}), "1:2:3:4:5::"},
      // IPv4-mapped addresses in the mixed form; other ::ffff-like forms stay hex.
      {V6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0114}), "::ffff:192.168.1.20"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}, 104), "::ffff:127.0.0.1/104"},
      {V6({0, 0, 0, 0, 0xffff, 0, 0xc0a8, 0x0114}), "::ffff:0:c0a8:114"},
      {V6({0, 0, 0, 0, 1, 0xffff, 0xc0a8, 0x0114}), "::1:ffff:c0a8:114"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAddress(c.addr), c.want);
  }
}

// The names come out in a fixed order whatever the order of the bits in the expression, and "0"
// stands for no named bit at all, even when unnamed bits are set.
TEST(FormatFlagsTest, Table) {
  struct Case {
    uint32_t flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {kFlagUp, "up"},
      {kFlagRunning, "running"},
      {kFlagUp | kFlagBroadcast | kFlagLoopback | kFlagPointToPoint | kFlagMulticast | kFlagRunning,
       "up|broadcast|loopback|pointtopoint|multicast|running"},
      {kFlagRunning | kFlagMulticast | kFlagBroadcast | kFlagUp, "up|broadcast|multicast|running"},
      {kFlagUp | kFlagLoopback | kFlagRunning, "up|loopback|running"},
      {kFlagPointToPoint | kFlagMulticast, "pointtopoint|multicast"},
      // Bits we do not name are left out.
      {kFlagUp | 0x40 | 0x80000000u, "up"},
      {0x40, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFlags(c.flags), c.want) << c.flags;
  }
}

TEST(SysinfoTest, BuildIdentity) {
  const std::string os = OSName();
  EXPECT_TRUE(os == "linux" || os == "windows") << os;
  const std::string arch = ArchName();
  EXPECT_TRUE(arch == "amd64" || arch == "arm64") << arch;
  // "g++ 12.2.0, C++23" where the build knows the whole version, "g++ 12, C++23" where it
  // knows only the major number (mingw-w64). The end-to-end tests hold the numbers against the
  // compiler package's own version.
  const std::string compiler = CompilerVersion();
  // The character after the major number is part of the match: with __GNUC__ at 12, "g++ 12." and
  // "g++ 12," pass but "g++ 120." does not.
  EXPECT_TRUE(compiler.starts_with("g++ " + std::to_string(__GNUC__) + ".") ||
              compiler.starts_with("g++ " + std::to_string(__GNUC__) + ","))
      << compiler;
  EXPECT_TRUE(compiler.ends_with(", C++23")) << compiler;
  // Two dots mean a whole version such as 12.2.0 and none means the major number alone; a single
  // dot would be a version cut in half.
  const auto dots = std::count(compiler.begin(), compiler.end(), '.');
  EXPECT_TRUE(dots == 0 || dots == 2) << compiler;
}

TEST(SysinfoTest, NumCPUAtLeastOne) { EXPECT_GE(NumCPU(), 1); }

TEST(SysinfoTest, WorkingDirectoryIsCurrentPath) {
  auto dir = WorkingDirectory();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  // Compared as paths rather than as strings, so that a difference in separator style alone does
  // not fail the test.
  EXPECT_EQ(std::filesystem::path(*dir), std::filesystem::current_path());
}

TEST(SysinfoTest, HostnameNotEmpty) {
  auto name = Hostname();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_FALSE(name->empty());
  // An implementation that fills an oversized buffer must trim it to the reported length, or the
  // leftover zeros would travel inside the string.
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

TEST(SysinfoTest, RandomBytesDrawsDiffer) {
  std::array<uint8_t, 16> a{};
  std::array<uint8_t, 16> b{};
  // RandomBytes returns an error or nothing, so has_value() being false is the success case.
  ASSERT_FALSE(RandomBytes(a).has_value());
  ASSERT_FALSE(RandomBytes(b).has_value());
  // Two independent 16-byte draws agree with a chance of 1 in 2^128, so an equal pair means the
  // buffers were not filled with fresh data.
  EXPECT_NE(a, b);
  const std::array<uint8_t, 16> zero{};
  EXPECT_NE(a, zero);
}

TEST(SysinfoTest, RandomBytesFillsLargeAndEmptyBuffers) {
  // An empty buffer is a valid request that succeeds without an error.
  EXPECT_FALSE(RandomBytes({}).has_value());
  // Large enough that a source returning short reads has to be called again; every 64-byte
  // block being non-zero shows the whole buffer was written.
  std::vector<uint8_t> buf(4 << 20, 0);
  ASSERT_FALSE(RandomBytes(buf).has_value());
  // The 4 MiB buffer is 65536 blocks of 64 bytes exactly, so the last subspan also stays inside
  // it.
  for (size_t i = 0; i < buf.size(); i += 64) {
    const auto block = std::span(buf).subspan(i, 64);
    ASSERT_TRUE(std::any_of(block.begin(), block.end(), [](uint8_t v) { return v != 0; }))
        << "zero block at " << i;
  }
}

TEST(SysinfoTest, InterfacesHaveALoopbackWithAddresses) {
  auto list = Interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_FALSE(list->empty());
  const auto lo = std::find_if(list->begin(), list->end(),
                               [](const Interface& i) { return (i.flags & kFlagLoopback) != 0; });
  // An ASSERT and not an EXPECT, because the checks below dereference the iterator.
  ASSERT_NE(lo, list->end());
  EXPECT_FALSE(lo->name.empty());
  EXPECT_GT(lo->index, 0);
  EXPECT_FALSE(lo->addresses_failed);
  std::vector<std::string> addrs;
  for (const Address& a : lo->addresses) addrs.push_back(FormatAddress(a));
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1/8"), addrs.end())
      << ::testing::PrintToString(addrs);
  // Names are unique: each interface is listed once.
  std::vector<std::string> names;
  for (const Interface& i : *list) names.push_back(i.name);
  // Sorting brings equal names next to each other, which is what adjacent_find needs to see a
  // duplicate.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
      << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace vek::platform::sysinfo
