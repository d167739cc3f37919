// libFuzzer harness for the stored form of reports: whatever bytes a row holds and whatever size
// and codec it claims, reading it either fails or gives exactly the claimed number of bytes, and
// never crashes or allocates beyond the largest body; and any body written reads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/ingest/store/report_codec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr char kDictionary[] =
    R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20250101-00000000",)"
    R"("commands":[{"id":"windows-ping","stdout":"Ответ от 10.0.0.1: число байт=32\r\n"}]})";

const vek::ingest::ReportCodec& TheCodec() {
  static vek::ingest::ReportCodec* codec = [] {
    auto* c = new vek::ingest::ReportCodec();
    Check(!c->AddDictionary(1, kDictionary, true).has_value());
    return c;
  }();
  return *codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vek::ingest::Codec;
  FuzzedDataProvider in(data, size);
  const auto codec = static_cast<Codec>(in.ConsumeIntegralInRange<int>(0, 2));
  const int64_t dictionary = in.ConsumeIntegralInRange<int64_t>(0, 2);
  // Mostly sizes near the bytes' own, sometimes anything at all.
  const bool any_size = in.ConsumeBool();
  const int64_t claimed =
      any_size ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 1 << 20);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  auto read = TheCodec().Decode(codec, dictionary, bytes, claimed);
  if (read) Check(static_cast<int64_t>(read->size()) == claimed);

  auto written = TheCodec().Encode(bytes);
  Check(written.has_value());
  Check(written->bytes.size() <= bytes.size());
  auto back = TheCodec().Decode(written->codec, written->dictionary, written->bytes,
                                static_cast<int64_t>(bytes.size()));
  Check(back.has_value() && *back == bytes);
  return 0;
}
