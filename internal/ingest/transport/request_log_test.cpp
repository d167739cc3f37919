/*
 * Pins down the two output forms of the request log, text and JSON, by feeding the formatters
 * fixed inputs and checking the returned strings. One test puts hostile bytes into several fields
 * at once and scans the output byte by byte, one checks that a target is cut at its query, and one
 * compares whole lines literally. The tests share only the fixed time below, so they can run in
 * any order.
 */
#include "internal/ingest/transport/request_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/text/utf8.h"

namespace vek::ingest {
namespace {

// 1762153509 whole seconds after the epoch is 2025-11-03T07:05:09Z, the literal that the expected
// lines spell out; changing one means changing the other.
platform::Time T() { return platform::Time::FromUnixNanos(1762153509000000000); }

// Whatever a client sends, a request gives one line, and no byte of it is a control
// character or an invalid byte.
TEST(RequestLog, NoRequestWritesALineOfItsOwn) {
  // The explicit length 9 keeps the bytes after the NUL, which a plain literal would drop. The
  // \x9b literal is split because the hex escape would otherwise take in the digits 31 that
  // follow.
  const std::string hostile[] = {
      "/x\nT 127.0.0.1:1 GET /forged 201 VEK-1 0",
      std::string("/nul\0here", 9),
      "/esc\x1b[2J\x1b]0;title\x07",
      "/cr\rover",
      "/c1\xc2\x9b"
      "31m",
      "/bad\xff\xfe",
      "/del\x7f",
      "/spaces in it",
      "/ls\u2028ps\u2029",
  };
  for (const std::string& target : hostile) {
    SCOPED_TRACE(target);
    RequestLine line;
    line.time = T();
    line.sender = "127.0.0.1:5000";
    line.method = "GET";
    line.target = target;
    line.status = 404;
    // The same bytes go into three fields, so a field that skips the escaping fails even when the
    // target is handled.
    line.diagnostic_id = target;
    line.error = target;
    const std::string text = FormatRequestLine(LogFormat::kText, line);
    ASSERT_EQ(text.find('\n'), text.size() - 1);
    // Stops before the last byte, since the closing newline is itself below 0x20.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << i << " of " << text;
    }
    EXPECT_TRUE(text.starts_with("2025-11-03T07:05:09Z 127.0.0.1:5000 GET /")) << text;
    // The fields stay where a reader splits them.
    EXPECT_EQ(std::count(text.begin(), text.begin() + text.find(" error: "), ' '), 6) << text;

    const std::string json = FormatRequestLine(LogFormat::kJSON, line);
    ASSERT_EQ(json.find('\n'), json.size() - 1);
    // Line and paragraph separators end a line in many viewers.
    for (const std::string& out : {text, json, FormatMessage(LogFormat::kText, T(), target),
                                   FormatMessage(LogFormat::kJSON, T(), target)}) {
      EXPECT_EQ(out.find("\u2028"), std::string::npos) << out;
      EXPECT_EQ(out.find("\u2029"), std::string::npos) << out;
    }
    for (size_t i = 0; i + 1 < json.size(); ++i) {
      const auto c = static_cast<unsigned char>(json[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << i << " of " << json;
      // U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f, so the byte scan above lets
      // them through. The pair c2 9b from the list fails here unless it was escaped.
      if (c == 0xc2) {
        EXPECT_GE(static_cast<unsigned char>(json[i + 1]), 0xa0) << json;
      }
    }
    auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["status"], 404);
    EXPECT_EQ(parsed["sender"], "127.0.0.1:5000");
    EXPECT_EQ(parsed["time"], "2025-11-03T07:05:09Z");
    // JSON text must be valid UTF-8, so the target ending in ff fe cannot come back unchanged; the
    // others must survive escaping and parsing exactly.
    if (platform::text::ValidUTF8(target)) {
      EXPECT_EQ(parsed["target"], target);
    }
  }
}

// A query may carry a key, so no part of it reaches either form of the log.
TEST(RequestLog, NoQueryIsLogged) {
  const std::string key = "5f0e1c2d3b4a59687766554433221100";
  const struct {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/api/v1/diagnostics/reports/VEK-20251103-0A1B2C3D?X-Diagnostics-Read-Key=" + key,
       "/api/v1/diagnostics/reports/VEK-20251103-0A1B2C3D"},
      {"/api/v1/diagnostics/reports?X-Diagnostics-Key=" + key, "/api/v1/diagnostics/reports"},
      {"/api/v1/diagnostics/reports?a=1&x-diagnostics-key=" + key + "&b",
       "/api/v1/diagnostics/reports"},
      {"/healthz?" + key, "/healthz"},
      {"?" + key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestLine line;
    line.time = T();
    line.sender = "127.0.0.1:5000";
    line.method = "GET";
    line.target = c.target;
    line.status = 401;
    const std::string text = FormatRequestLine(LogFormat::kText, line);
    const std::string json = FormatRequestLine(LogFormat::kJSON, line);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(json.find(key), std::string::npos) << json;
    // A target that is nothing but a query leaves an empty path, shown as "-" in text to keep the
    // field count, but as an empty string in JSON.
    EXPECT_EQ(text, "2025-11-03T07:05:09Z 127.0.0.1:5000 GET " +
                        (c.logged.empty() ? std::string("-") : c.logged) + " 401 - 0\n");
    EXPECT_EQ(nlohmann::json::parse(json)["target"], c.logged);
  }
}

TEST(RequestLog, TextAndJSONForms) {
  RequestLine line;
  line.time = T();
  line.sender = "[::1]:443";
  line.method = "POST";
  line.target = "/api/v1/diagnostics/reports";
  line.status = 500;
  line.diagnostic_id = "VEK-20251103-0A1B2C3D";
  line.body_bytes = 1234;
  line.error = "store report: database or disk is full";
  EXPECT_EQ(FormatRequestLine(LogFormat::kText, line),
            "2025-11-03T07:05:09Z [::1]:443 POST /api/v1/diagnostics/reports 500 "
            "VEK-20251103-0A1B2C3D 1234 error: store report: database or disk is full\n");
  EXPECT_EQ(FormatRequestLine(LogFormat::kJSON, line),
            R"({"time":"2025-11-03T07:05:09Z","sender":"[::1]:443","method":"POST",)"
            R"("target":"/api/v1/diagnostics/reports","status":500,)"
            R"("diagnostic_id":"VEK-20251103-0A1B2C3D","bytes":1234,)"
            R"("error":"store report: database or disk is full"})"
            "\n");
  // Unset method, target and diagnostic ID each print as "-", the byte count as 0, and the error
  // part is left out altogether.
  RequestLine empty;
  empty.time = T();
  empty.sender = "127.0.0.1:9";
  empty.status = 400;
  EXPECT_EQ(FormatRequestLine(LogFormat::kText, empty),
            "2025-11-03T07:05:09Z 127.0.0.1:9 - - 400 - 0\n");
  EXPECT_EQ(FormatMessage(LogFormat::kText, T(), "listening on https://127.0.0.1:8443"),
            "listening on https://127.0.0.1:8443\n");
  // The newline inside the message stays as an escaped \n within the string, and the real one ends
  // the line. The text form above carries no time, the JSON form does.
  EXPECT_EQ(FormatMessage(LogFormat::kJSON, T(), "stopped\n"),
            R"({"time":"2025-11-03T07:05:09Z","msg":"stopped\n"})"
            "\n");
}

}  // namespace
}  // namespace vek::ingest
