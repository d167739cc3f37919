// The upload keys the service accepts, each under a label that the metrics count uploads by,
// so that an old key can be retired once no agent presents it any more.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// The label of the single upload key (-upload-key-file, $VEK_INGEST_UPLOAD_KEY or the
// configuration file's upload-key).
inline constexpr char kDefaultUploadKeyLabel[] = "default";
inline constexpr size_t kMaxUploadKeyLabel = 32;
inline constexpr size_t kMinUploadKeySize = 16;

struct UploadKey {
  std::string label;
  std::string key;
  friend bool operator==(const UploadKey&, const UploadKey&) = default;
};

// A keys file's text: one "label key" a line, blank lines and lines starting with # left out.
// A label is 1 to 32 of A-Z a-z 0-9 . _ -, a key at least 16 bytes of visible ASCII; neither
// appears twice. A refusal reads "<file>:<line>: <reason>" and never shows a key.
std::expected<std::vector<UploadKey>, platform::Error> ParseUploadKeys(std::string_view text,
                                                                       const std::string& file);

// The keys of `file` (refused when others may read it), after the single key as "default"
// when there is one. Without a file, the single key alone. Refused when no key is left, or
// when the file takes the label "default" or the single key itself.
std::expected<std::vector<UploadKey>, platform::Error> LoadUploadKeys(const std::string& file,
                                                                      const std::string& single);

// The labels, in the keys' order.
std::vector<std::string> UploadKeyLabels(const std::vector<UploadKey>& keys);

}  // namespace vek::ingest
