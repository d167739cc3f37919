// libFuzzer harness for decodeUploadResult. The first byte picks the mode:
//  - even: the rest is an answer body as the endpoint might send it. Decoding never crashes;
//    what decodes is JSON, and the result written out again decodes to the same result.
//  - odd: the rest describes an object whose members use the three names in any case, repeated,
//    among other names, with values of the right and the wrong types. The decoder must pick the
//    same member per field as the rule says: the last member with the exact name, else the last
//    one whose name differs only in ASCII case, in the order of the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/reports/upload.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace {

using vek::platform::Time;
using vek::platform::json::Writer;
using vek::reports::decodeUploadResult;
using vek::reports::UploadResult;
namespace text = vek::platform::text;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameResult(const UploadResult& a, const UploadResult& b) {
  return a.ID == b.ID && a.DiagnosticID == b.DiagnosticID && a.ReceivedAt == b.ReceivedAt;
}

// RFC 3339 text has four digits for the year.
bool YearFitsText(const Time& t) {
  const int64_t year = text::ToCivil(t).year;
  return year >= 0 && year <= 9999;
}

void CheckBody(std::string_view body) {
  const auto got = decodeUploadResult(body);
  if (!got) {
    Check(!got.error().Message().empty());
    return;
  }
  Check(nlohmann::json::accept(body.begin(), body.end()));
  Check(got->ReceivedAt.nanos >= 0 && got->ReceivedAt.nanos < 1000000000);
  Check(text::ValidUTF8(got->DiagnosticID));

  const auto again = decodeUploadResult(body);
  Check(again.has_value() && SameResult(*again, *got));

  // Written out in the endpoint's own form, the result reads back the same.
  Writer w;
  w.BeginObject();
  w.MemberInt("id", got->ID);
  w.Member("diagnostic_id", got->DiagnosticID);
  const bool with_time = YearFitsText(got->ReceivedAt);
  if (with_time) w.Member("received_at", text::FormatRFC3339Nano(got->ReceivedAt));
  w.EndObject();
  const auto round = decodeUploadResult(w.Result());
  Check(round.has_value());
  Check(round->ID == got->ID && round->DiagnosticID == got->DiagnosticID);
  Check(!with_time || round->ReceivedAt == got->ReceivedAt);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 3> kNames = {"id", "diagnostic_id", "received_at"};

enum class Kind { kNull, kInt, kString, kBool, kArray };

struct Member {
  std::string key;
  Kind kind = Kind::kNull;
  int64_t number = 0;
  std::string str;
};

std::string MakeKey(FuzzedDataProvider& in) {
  const auto pick = in.ConsumeIntegralInRange<size_t>(0, kNames.size());
  if (pick == kNames.size()) {
    // Other names, from letters of the real ones so that near misses come up.
    static constexpr std::string_view kLetters = "idIDagnostcAGNOSTC_reRE v";
    std::string key;
    const auto n = in.ConsumeIntegralInRange<size_t>(0, 14);
    for (size_t i = 0; i < n; ++i) {
      key.push_back(kLetters[in.ConsumeIntegralInRange<size_t>(0, kLetters.size() - 1)]);
    }
    return key;
  }
  std::string key(kNames[pick]);
  if (in.ConsumeBool()) {
    for (char& c : key) {
      if (c >= 'a' && c <= 'z' && in.ConsumeBool()) c = static_cast<char>(c - 32);
    }
  }
  return key;
}

Member MakeMember(FuzzedDataProvider& in) {
  Member m;
  m.key = MakeKey(in);
  m.kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, 4));
  if (m.kind == Kind::kInt || m.kind == Kind::kBool) m.number = in.ConsumeIntegral<int64_t>();
  if (m.kind == Kind::kString) {
    if (in.ConsumeBool()) {
      // A time in the text form, from any instant whose year fits.
      Time t;
      t.unix_seconds = in.ConsumeIntegralInRange<int64_t>(-62167219200, 253402300799);
      t.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999999999);
      m.str = text::FormatRFC3339Nano(t);
    } else {
      m.str = in.ConsumeRandomLengthString(24);
      if (!text::ValidUTF8(m.str)) m.str = "D-" + std::to_string(m.str.size());
    }
  }
  return m;
}

// What the rule gives for the members: a result, or nullopt for an error.
std::optional<UploadResult> Expected(const std::vector<Member>& members) {
  UploadResult want;
  for (size_t f = 0; f < kNames.size(); ++f) {
    const Member* chosen = nullptr;
    for (const Member& m : members) {
      if (m.key == kNames[f]) chosen = &m;
    }
    if (chosen == nullptr) {
      for (const Member& m : members) {
        if (EqualFoldASCII(m.key, kNames[f])) chosen = &m;
      }
    }
    if (chosen == nullptr || chosen->kind == Kind::kNull) continue;
    switch (f) {
      case 0:
        if (chosen->kind != Kind::kInt) return std::nullopt;
        want.ID = chosen->number;
        break;
      case 1:
        if (chosen->kind != Kind::kString) return std::nullopt;
        want.DiagnosticID = chosen->str;
        break;
      default: {
        if (chosen->kind != Kind::kString) return std::nullopt;
        auto t = text::ParseRFC3339(chosen->str);
        if (!t) return std::nullopt;
        want.ReceivedAt = *t;
      }
    }
  }
  return want;
}

void CheckMembers(FuzzedDataProvider& in) {
  std::vector<Member> members;
  const auto n = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) members.push_back(MakeMember(in));

  Writer w;
  w.BeginObject();
  for (const Member& m : members) {
    w.Key(m.key);
    switch (m.kind) {
      case Kind::kNull:
        w.Null();
        break;
      case Kind::kInt:
        w.Int(m.number);
        break;
      case Kind::kString:
        w.String(m.str);
        break;
      case Kind::kBool:
        w.Bool(m.number % 2 != 0);
        break;
      case Kind::kArray:
        w.BeginArray();
        w.Int(m.number);
        w.EndArray();
        break;
    }
  }
  w.EndObject();

  const auto got = decodeUploadResult(w.Result());
  const std::optional<UploadResult> want = Expected(members);
  Check(got.has_value() == want.has_value());
  if (want) Check(SameResult(*got, *want));
  CheckBody(w.Result());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    CheckBody(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  CheckMembers(in);
  return 0;
}
