#include "internal/ingest/common/site.h"

#include <gtest/gtest.h>

namespace vek::ingest {
namespace {

TEST(SplitTarget, OriginAndAbsoluteFormsGiveThePathAndQuery) {
  const struct {
    std::string_view target;
    std::string path, query, authority;
    bool absolute, valid;
  } cases[] = {
      {"/api/v1/diagnostics/reports", "/api/v1/diagnostics/reports", "", "", false, true},
      {"/r/X?a=1&b", "/r/X", "a=1&b", "", false, true},
      {"https://ingest.example/api/v1/diagnostics/reports", "/api/v1/diagnostics/reports", "",
       "ingest.example", true, true},
      {"HTTP://127.0.0.1:8443/r/X?a=1", "/r/X", "a=1", "127.0.0.1:8443", true, true},
      {"http://[::1]:8443", "/", "", "[::1]:8443", true, true},
      {"http://h?q", "/", "q", "h", true, true},
      // User information hides the host a reader sees, and may be a password: never kept.
      {"https://user:secret@ingest.example/r", "/r", "", "ingest.example", true, false},
      {"http:///r", "/r", "", "", true, false},
      // Other forms route nowhere.
      {"*", "*", "", "", false, true},
      {"ftp://h/r", "ftp://h/r", "", "", false, true},
      {"/r?http://h/", "/r", "http://h/", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const RequestTarget t = SplitTarget(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
    EXPECT_EQ(t.authority, c.authority);
    EXPECT_EQ(t.absolute, c.absolute);
    EXPECT_EQ(t.valid, c.valid);
  }
  EXPECT_EQ(SplitTarget("https://h/r/X?a=1").OriginForm(), "/r/X?a=1");
  EXPECT_EQ(SplitTarget("https://h").OriginForm(), "/");
}

}  // namespace
}  // namespace vek::ingest
