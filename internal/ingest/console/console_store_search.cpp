#include <algorithm>
#include <string>

#include "internal/ingest/console/console_store_columns.h"

namespace vek::ingest::console {

std::string ActivitySQL(char placeholder) {
  std::string sql =
      "SELECT count(DISTINCT r.computer_key), count(*), min(f.received_at),"
      " (SELECT count(*) FROM console_findings u WHERE u.finding = #1 AND u.received_at >= #4"
      " AND u.received_at < #2)"
      " FROM console_findings f JOIN console_reports r ON r.report_id = f.report_id"
      " WHERE f.finding = #1 AND f.received_at >= #2 AND f.received_at < #3";
  std::replace(sql.begin(), sql.end(), '#', placeholder);
  return sql;
}

int64_t Limit(size_t n) { return static_cast<int64_t>(std::min<size_t>(n, size_t{1} << 30)); }

SearchStatement SearchSQL(const SearchQuery& q, char placeholder, std::string_view int_cast) {
  SearchStatement out;
  auto next = [&] { return placeholder + std::to_string(out.params.size() + 1); };
  auto add = [&](std::string fragment, auto value) {
    out.sql += fragment;
    out.params.emplace_back(std::move(value));
  };
  out.sql = std::string("SELECT ") + kEntryColumns;
  std::string t;
  if (!q.finding.empty()) {
    // Driven from the findings in time order, so a rare finding does not scan every report.
    add(" FROM console_findings f JOIN console_reports r ON r.report_id = f.report_id"
        " WHERE f.finding = " +
            next(),
        q.finding);
    t = "f";
  } else {
    out.sql += " FROM console_reports r WHERE true";
    t = "r";
  }
  if (!q.code_key.empty()) add(" AND r.code_key = " + next(), q.code_key);
  if (!q.computer.empty()) {
    add(" AND r.computer_key LIKE " + next() + " ESCAPE '\\'", LikePattern(q.computer));
  }
  if (!q.user.empty()) add(" AND r.user_key LIKE " + next() + " ESCAPE '\\'", LikePattern(q.user));
  if (q.from) add(" AND " + t + ".received_at >= " + next(), ToMicros(*q.from));
  if (q.to) add(" AND " + t + ".received_at < " + next(), ToMicros(*q.to));
  if (q.before) {
    add(" AND (" + t + ".received_at, " + t + ".report_id) < (" + next() + std::string(int_cast),
        q.before->first);
    add(", " + next() + std::string(int_cast) + ")", q.before->second);
  }
  add(" ORDER BY " + t + ".received_at DESC, " + t + ".report_id DESC LIMIT " + next(),
      Limit(q.limit) + 1);
  return out;
}

}  // namespace vek::ingest::console
