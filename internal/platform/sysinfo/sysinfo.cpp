#include "internal/platform/sysinfo/sysinfo.h"

#include <string_view>

namespace vek::platform::sysinfo {

namespace {

void AppendIPv4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(b[i]));
  }
}

void AppendHexGroup(std::string& out, unsigned group) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (group >> shift) & 0xF;
    if (nibble != 0 || started || shift == 0) {
      out.push_back(kHex[nibble]);
      started = true;
    }
  }
}

void AppendIPv6(std::string& out, const std::array<uint8_t, 16>& b) {
  bool v4_mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && v4_mapped; ++i) v4_mapped = b[i] == 0;
  if (v4_mapped) {
    out.append("::ffff:");
    AppendIPv4(out, b.data() + 12);
    return;
  }

  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) out.push_back(':');
    AppendHexGroup(out, groups[i]);
  }
}

}  // namespace

std::string FormatAddress(const Address& a) {
  std::string out;
  if (a.v6) {
    AppendIPv6(out, a.bytes);
  } else {
    AppendIPv4(out, a.bytes.data());
  }
  if (a.prefix_len >= 0) {
    out.push_back('/');
    out.append(std::to_string(a.prefix_len));
  }
  return out;
}

std::string FormatFlags(uint32_t flags) {
  static constexpr std::string_view kNames[] = {"up",           "broadcast", "loopback",
                                                "pointtopoint", "multicast", "running"};
  std::string out;
  for (size_t bit = 0; bit < std::size(kNames); ++bit) {
    if ((flags & (uint32_t{1} << bit)) == 0) continue;
    if (!out.empty()) out.push_back('|');
    out.append(kNames[bit]);
  }
  return out.empty() ? "0" : out;
}

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string CompilerVersion() {
  // The version numbers alone, the same form on every build: the compilers' own version texts
  // differ by distribution ("12.2.0" on Linux, "12-posix" from mingw-w64 for the same g++).
  // The build finds the numbers it can vouch for (VEK_COMPILER_VERSION); without them, the
  // major number alone, since a compiler may define the others as made-up zeros.
  std::string out;
#if defined(__clang__)
  out = "clang++ ";
#elif defined(__GNUC__)
  out = "g++ ";
#elif defined(_MSC_VER)
  out = "msvc ";
#else
  out = "unknown compiler";
#endif
#if defined(VEK_COMPILER_VERSION)
  out += VEK_COMPILER_VERSION;
#elif defined(__clang__)
  out += std::to_string(__clang_major__);
#elif defined(__GNUC__)
  out += std::to_string(__GNUC__);
#elif defined(_MSC_VER)
  out += std::to_string(_MSC_FULL_VER);
#endif

  constexpr long kStandard = __cplusplus;
  const char* language = kStandard > 202002L    ? "C++23"
                         : kStandard >= 202002L ? "C++20"
                         : kStandard >= 201703L ? "C++17"
                                                : "C++14 or older";
  out.append(", ").append(language);
  return out;
}

}  // namespace vek::platform::sysinfo
