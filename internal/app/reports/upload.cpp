#include "internal/app/reports/upload.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::reports {

namespace http = platform::http;
using platform::Error;

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string TypeName(const nlohmann::json& v) {
  if (v.is_number_float()) return "number";
  return v.type_name();
}

}  // namespace

std::expected<UploadResult, Error> decodeUploadResult(std::string_view body) {
  nlohmann::json doc;
  // nlohmann::json keeps an object's members sorted by name, but "later" below means later in
  // the text: the top-level names are noted in the order the parser meets them.
  std::vector<std::string> names;
  try {
    doc = nlohmann::json::parse(
        body.begin(), body.end(),
        [&names](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            names.push_back(parsed.get<std::string>());
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    // Not only parse_error: a number beyond double's range (1e400) throws out_of_range.
    return std::unexpected(Error(e.what()));
  }
  UploadResult result;
  if (doc.is_null()) return result;
  if (!doc.is_object()) {
    return std::unexpected(Error("cannot decode " + TypeName(doc) + " into an upload result"));
  }
  // An exact key wins over one that differs only in case, as does a later duplicate.
  const nlohmann::json* id = nullptr;
  const nlohmann::json* diagnostic_id = nullptr;
  const nlohmann::json* received_at = nullptr;
  auto pick = [](const std::string& key, std::string_view want, const nlohmann::json& value,
                 const nlohmann::json*& slot, bool& exact) {
    if (key == want) {
      slot = &value;
      exact = true;
    } else if (!exact && EqualFoldASCII(key, want)) {
      slot = &value;
    }
  };
  bool id_exact = false, diag_exact = false, recv_exact = false;
  for (const std::string& key : names) {
    // A repeated name holds the value of its last occurrence, as the parser keeps it.
    const auto it = doc.find(key);
    if (it == doc.end()) continue;
    const nlohmann::json& value = *it;
    pick(key, "id", value, id, id_exact);
    pick(key, "diagnostic_id", value, diagnostic_id, diag_exact);
    pick(key, "received_at", value, received_at, recv_exact);
  }
  if (id != nullptr && !id->is_null()) {
    if (id->is_number_integer() &&
        !(id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      result.ID = id->get<int64_t>();
    } else {
      return std::unexpected(Error("cannot decode " + TypeName(*id) + " " + id->dump() +
                                   " into field id of type int64"));
    }
  }
  if (diagnostic_id != nullptr && !diagnostic_id->is_null()) {
    if (!diagnostic_id->is_string()) {
      return std::unexpected(Error("cannot decode " + TypeName(*diagnostic_id) +
                                   " into field diagnostic_id of type string"));
    }
    result.DiagnosticID = diagnostic_id->get<std::string>();
  }
  if (received_at != nullptr && !received_at->is_null()) {
    if (!received_at->is_string()) {
      return std::unexpected(Error("cannot decode " + TypeName(*received_at) +
                                   " into field received_at of type time"));
    }
    auto t = platform::text::ParseRFC3339(received_at->get<std::string>());
    if (!t) return std::unexpected(std::move(t.error()));
    result.ReceivedAt = *t;
  }
  return result;
}

UploadOutcome Upload(const platform::Context& ctx, std::string_view endpoint_text,
                     std::string_view key_text, platform::Duration timeout,
                     const diagnostics::Report& report) {
  const std::string_view endpoint = platform::text::TrimSpace(endpoint_text);
  if (endpoint.empty()) return {{}, Error("report endpoint is empty")};
  const std::string_view key = platform::text::TrimSpace(key_text);
  if (key.empty()) return {{}, Error("report upload key is empty")};

  http::Request req{"POST",
                    std::string(endpoint),
                    {{"Content-Type", "application/json"},
                     {"User-Agent", "vek-diagnostics/1"},
                     {"X-Diagnostics-Key", std::string(key)}},
                    diagnostics::MarshalReport(report, false),
                    // The key goes to the endpoint's own origin and nowhere else.
                    http::Redirects::kSameOrigin};

  if (timeout <= platform::Duration(0)) timeout = kDefaultUploadTimeout;
  auto [upload_ctx, cancel] = platform::WithTimeout(ctx, timeout);
  platform::ScopedCancel release(cancel);

  if (auto err = http::ValidateRequest(req)) {
    return {{}, Error::Wrap("build upload request", std::move(*err))};
  }
  // The key must not travel where others can read it.
  if (auto err = http::RequireConfidential(req.url)) {
    return {{}, Error::Wrap("build upload request", std::move(*err))};
  }
  // The request goes whole to the client: the report's body, a megabyte and more, is not copied.
  auto response = http::Do(upload_ctx, std::move(req));
  if (!response) return {{}, Error::Wrap("send report", std::move(response.error()))};

  // A failed read is not reported: what arrived counts as the body.
  const std::string body = response->ReadBody(kUploadAnswerLimit);
  const int code = response->StatusCode();
  const std::string status = response->Status();
  response->Close();

  if (code >= 200 && code <= 299) {
    if (body.empty()) return {};
    auto decoded = decodeUploadResult(body);
    if (!decoded) return {{}, Error::Wrap("decode upload response", std::move(decoded.error()))};
    return {std::move(*decoded), std::nullopt};
  }
  std::string_view text = platform::text::TrimSpace(body);
  return {{},
          Error("upload failed: " + std::string(text.empty() ? std::string_view(status) : text))};
}

}  // namespace vek::reports
