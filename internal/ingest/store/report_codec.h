// The stored form of report bodies: zstd, primed with a dictionary of what every report of the
// agent repeats (member names, the probes' titles and commands, status words), so even a report
// of a few KB shrinks several times. The dictionaries live in the database beside the reports:
// a later program may bring another one, and every row still names the one it was written
// with.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// How a row's body is kept (the `codec` column).
enum class Codec : int {
  kIdentity = 0,  // the bytes as received (rows of the first layout, or nothing to gain)
  kZstd = 1,      // a zstd frame, with the row's dictionary when it names one
};

// The largest body a row may hold (and -max-body may allow): a damaged or forged size in a
// row is refused before anything is allocated for it.
inline constexpr int64_t kMaxBodySize = int64_t{1} << 30;

// The dictionary this program writes with: a report in the agent's form, compact and indented,
// with the agent's own probes and checks for its default targets and nothing of any real run.
std::string BuiltinReportDictionary();

// Lower-case hex SHA-256, the name a dictionary is found by in the database.
std::string DictionaryDigest(std::string_view content);

// The SHA-256 of a body as received (32 bytes), kept in its row: a zstd frame without a
// checksum decodes many a flipped bit into a report that reads well but says something else.
std::string BodyDigest(std::string_view body);

struct EncodedBody {
  Codec codec = Codec::kIdentity;
  int64_t dictionary = 0;  // 0: none
  std::string bytes;
  std::string digest;  // BodyDigest of the body as received
};

class ReportCodec {
 public:
  // zstd level 1: with the dictionary it keeps nearly all of level 3's ratio on reports
  // (8.25 x against 8.29 x on the test corpus, compact), is faster on large ones, and its
  // tables are smaller, which matters when they are cold.
  static constexpr int kLevel = 1;

  ReportCodec();
  ~ReportCodec();
  ReportCodec(const ReportCodec&) = delete;
  ReportCodec& operator=(const ReportCodec&) = delete;

  // Makes a dictionary known by its id in the database. The first one added with
  // `write` set is the one new bodies are compressed with.
  platform::MaybeError AddDictionary(int64_t id, std::string_view content, bool write);
  bool HasDictionary(int64_t id) const;

  // Compresses with the write dictionary. Safe from any thread. A body that would not get
  // smaller is kept as it is.
  std::expected<EncodedBody, platform::Error> Encode(std::string_view body) const;

  // The body as received, `size` bytes long and matching `digest` (the row's BodyDigest; empty
  // for a row written before rows had one). Anything else is an error, so a damaged row never
  // reaches a look-up as a cut, padded or altered report.
  std::expected<std::string, platform::Error> Decode(Codec codec, int64_t dictionary,
                                                     std::string_view bytes, int64_t size,
                                                     std::string_view digest = {}) const;

 private:
  std::expected<std::string, platform::Error> DecodeFrame(Codec codec, int64_t dictionary,
                                                          std::string_view bytes,
                                                          int64_t size) const;

  struct Dictionaries;
  std::unique_ptr<Dictionaries> dicts_;
};

}  // namespace vek::ingest
