// libFuzzer harness for the key decoder: any bytes, cut anywhere, decode to the same keys as in
// one read, never to an empty key, and leave nothing waiting after a flush.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/tui/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vek::platform::tui::KeyDecoder;
  if (size == 0) return 0;
  // The first byte chooses where the reads are cut.
  const size_t step = 1 + data[0] % 7;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  KeyDecoder whole;
  std::vector<std::string> want = whole.Feed(input);
  KeyDecoder cut;
  std::vector<std::string> got;
  for (size_t pos = 0; pos < input.size(); pos += step) {
    std::vector<std::string> keys = cut.Feed(input.substr(pos, step));
    got.insert(got.end(), keys.begin(), keys.end());
  }
  if (got != want || cut.Pending() != whole.Pending()) std::abort();
  std::vector<std::string> rest = whole.Flush();
  want.insert(want.end(), rest.begin(), rest.end());
  if (whole.Pending()) std::abort();
  for (const std::string& k : want) {
    if (k.empty()) std::abort();
  }
  return 0;
}
