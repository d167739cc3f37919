/*
 * Builds the list of labelled upload keys from a single key, a file of label and key lines, or
 * both. LoadUploadKeys puts the single key first, reads the file, refuses it when it is open to
 * others, has ParseUploadKeys check the lines and then compares the two sources. The first mistake
 * ends the work with an error and no partial list. In the result each label and each key occurs
 * once.
 */
#include "internal/ingest/api/upload_keys.h"

#include <algorithm>
#include <map>

#include "internal/ingest/common/secret_file.h"
#include "internal/ingest/common/setting_lines.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

using platform::Error;

namespace {

// Spelled-out ranges rather than isalnum, whose answer depends on the locale and which must not be
// given a negative char.
bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Accepts 0x21 to 0x7e. Bytes of 0x80 and above fail in either case: as negative values where char
// is signed, by the upper bound where it is not.
bool VisibleASCII(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

std::expected<std::vector<UploadKey>, Error> ParseUploadKeys(std::string_view text,
                                                             const std::string& file) {
  std::vector<UploadKey> out;
  std::map<std::string, size_t, std::less<>> labels, keys;  // each: the line it is on
  for (const SettingLine& line : SettingLines(text)) {
    const size_t number = line.number;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    auto fail = [&](const std::string& reason) { return std::unexpected(Error(where + reason)); };
    UploadKey k{std::string(line.name), std::string(line.value)};
    if (k.key.empty()) return fail("want \"label key\"");
    if (k.label.size() > kMaxUploadKeyLabel || !std::ranges::all_of(k.label, LabelChar)) {
      return fail("a label is 1 to 32 of the letters A-Z a-z, digits and . _ -");
    }
    if (k.key.size() < kMinUploadKeySize || !std::ranges::all_of(k.key, VisibleASCII)) {
      // The messages give the label and the line, not the text of the key, which is a secret.
      return fail("the key of " + k.label + " is not at least " +
                  std::to_string(kMinUploadKeySize) + " visible ASCII characters without spaces");
    }
    if (auto [at, fresh] = labels.try_emplace(k.label, number); !fresh) {
      return fail("label " + k.label + " is already on line " + std::to_string(at->second));
    }
    // With one key under two labels, the key would no longer tell which label is meant.
    if (auto [at, fresh] = keys.try_emplace(k.key, number); !fresh) {
      return fail("the key of " + k.label + " is already on line " + std::to_string(at->second));
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::expected<std::vector<UploadKey>, Error> LoadUploadKeys(const std::string& file,
                                                            const std::string& single) {
  std::vector<UploadKey> out;
  if (!single.empty()) out.push_back({kDefaultUploadKeyLabel, single});
  if (!file.empty()) {
    auto text = ReadFileText(file);
    if (!text) return std::unexpected(text.error());
    if (text->OpenToOthers()) {
      return std::unexpected(OpenToOthersError(file, text->mode, "upload keys"));
    }
    auto keys = ParseUploadKeys(text->text, file);
    if (!keys) return std::unexpected(keys.error());
    for (const UploadKey& k : *keys) {
      // The default label is taken only while a single key is set; without one the file may use
      // it.
      if (!single.empty() && k.label == kDefaultUploadKeyLabel) {
        return std::unexpected(Error(file +
                                     ": the label default is the single upload key's "
                                     "(-upload-key-file, upload-key or $VEK_INGEST_UPLOAD_KEY)"));
      }
      if (!single.empty() && k.key == single) {
        return std::unexpected(
            Error(file + ": the key of " + k.label + " is the single upload key's as well"));
      }
    }
    out.insert(out.end(), keys->begin(), keys->end());
    // Reached only without a single key, since that would already be in out. With neither source
    // given, the function returns an empty list and no error.
    if (out.empty()) return std::unexpected(Error(file + ": holds no upload key"));
  }
  return out;
}

std::vector<std::string> UploadKeyLabels(const std::vector<UploadKey>& keys) {
  std::vector<std::string> out;
  for (const UploadKey& k : keys) out.push_back(k.label);
  return out;
}

}  // namespace vek::ingest
