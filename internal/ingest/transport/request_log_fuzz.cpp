// libFuzzer harness for what a client controls in vek-ingest's log and in its idea of the
// sender: the request target, the diagnostic code and X-Forwarded-For. A request line must
// stay one line of printable text in both log formats (the JSON one one valid UTF-8 object),
// and the sender is either the peer or an address that parses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/ingest/common/net.h"
#include "internal/ingest/transport/request_log.h"
#include "internal/platform/text/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckOneLine(const std::string& line, bool json) {
  Check(!line.empty() && line.back() == '\n');
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    Check(c >= 0x20 && c != 0x7f);
  }
  if (json) Check(vek::platform::text::ValidUTF8(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string target = in.ConsumeRandomLengthString(512);
  const std::string code = in.ConsumeRandomLengthString(128);
  const std::string forwarded = in.ConsumeRemainingBytesAsString();

  static const auto trusted = *vek::ingest::ParseCidrList("10.0.0.0/8,::1/128");
  const std::string client = vek::ingest::ClientAddress("10.1.2.3", forwarded, trusted);
  Check(client == "10.1.2.3" || vek::ingest::ParseIP(client).has_value());
  // Whatever parses as a range contains its own base address.
  if (auto range = vek::ingest::ParseCidr(forwarded)) Check(range->Contains(range->base));

  vek::ingest::RequestLine line;
  line.time = vek::platform::Time::FromUnixNanos(1762153509000000000);
  line.sender = client;
  line.method = "GET";
  line.target = target;
  line.status = 404;
  line.diagnostic_id = code;
  line.error = forwarded;
  CheckOneLine(vek::ingest::FormatRequestLine(vek::ingest::LogFormat::kText, line), false);
  CheckOneLine(vek::ingest::FormatRequestLine(vek::ingest::LogFormat::kJSON, line), true);
  CheckOneLine(vek::ingest::FormatMessage(vek::ingest::LogFormat::kText, line.time, target), false);
  return 0;
}
