/*
 * Builds the SQL text of the console's searches and counts together with the values to bind,
 * without touching a database. The caller passes the placeholder character, so one text serves
 * stores that write parameters as ?1 or as $1. SearchSQL and CountSQL share Match for FROM and
 * WHERE, so a page and its count select by the same conditions. Values must be bound in the order
 * of the statement's list, since the numbers in the text follow it.
 */
#include <algorithm>
#include <string>

#include "internal/ingest/console/console_store_columns.h"

namespace vek::ingest::console {

std::string ActivitySQL(char placeholder) {
  // #1 is the finding, #2 and #3 the period, #4 an earlier start. The inner count covers [#4, #2),
  // the stretch right before the period, so no row falls in both.
  std::string sql =
      "SELECT count(DISTINCT r.computer_key), count(*), min(f.received_at),"
      " (SELECT count(*) FROM console_findings u WHERE u.finding = #1 AND u.received_at >= #4"
      " AND u.received_at < #2)"
      " FROM console_findings f JOIN console_reports r ON r.report_id = f.report_id"
      " WHERE f.finding = #1 AND f.received_at >= #2 AND f.received_at < #3";
  std::replace(sql.begin(), sql.end(), '#', placeholder);
  return sql;
}

// The cap of 2^30 keeps the cast from turning negative and leaves room for the extra row SearchSQL
// adds.
int64_t Limit(size_t n) { return static_cast<int64_t>(std::min<size_t>(n, size_t{1} << 30)); }

namespace {

// Builds a statement's text and parameters, numbering each parameter as it is added.
struct Builder {
  SearchStatement out;
  char placeholder;
  // Has to run before the value is stored: with two parameters held it gives number 3, and Add
  // then stores the third.
  std::string Next() const { return placeholder + std::to_string(out.params.size() + 1); }
  template <class Value>
  void Add(std::string fragment, Value value) {
    out.sql += fragment;
    out.params.emplace_back(std::move(value));
  }
};

// FROM and WHERE of a search, with `t` the table whose time and report id order the rows.
void Match(Builder& b, const SearchQuery& q, std::string* t) {
  if (!q.finding.empty()) {
    // Driven from the findings in time order, so a rare finding does not scan every report.
    b.Add(
        " FROM console_findings f JOIN console_reports r ON r.report_id = f.report_id"
        " WHERE f.finding = " +
            b.Next(),
        q.finding);
    *t = "f";
  } else {
    // The constant condition lets every later one start with AND.
    b.out.sql += " FROM console_reports r WHERE true";
    *t = "r";
  }
  if (!q.code_key.empty()) b.Add(" AND r.code_key = " + b.Next(), q.code_key);
  if (!q.code_hex.empty()) b.Add(" AND r.code_hex = " + b.Next(), q.code_hex);
  if (!q.computer.empty()) {
    b.Add(" AND r.computer_key LIKE " + b.Next() + " ESCAPE '\\'", LikePattern(q.computer));
  }
  if (!q.user.empty()) {
    b.Add(" AND r.user_key LIKE " + b.Next() + " ESCAPE '\\'", LikePattern(q.user));
  }
  if (q.from) b.Add(" AND " + *t + ".received_at >= " + b.Next(), ToMicros(*q.from));
  if (q.to) b.Add(" AND " + *t + ".received_at < " + b.Next(), ToMicros(*q.to));
}

}  // namespace

SearchStatement SearchSQL(const SearchQuery& q, char placeholder, std::string_view int_cast) {
  Builder b{{}, placeholder};
  b.out.sql = std::string("SELECT ") + kEntryColumns;
  std::string t;
  Match(b, q, &t);
  // Continues strictly after the last row shown, newest first: with before at (100, 7) the row
  // (100, 6) may follow, while (100, 7) itself is left out.
  if (q.before) {
    b.Add(
        " AND (" + t + ".received_at, " + t + ".report_id) < (" + b.Next() + std::string(int_cast),
        q.before->first);
    b.Add(", " + b.Next() + std::string(int_cast) + ")", q.before->second);
  }
  b.Add(" ORDER BY " + t + ".received_at DESC, " + t + ".report_id DESC LIMIT " + b.Next(),
        Limit(q.limit) + 1);
  return std::move(b.out);
}

SearchStatement CountSQL(const SearchQuery& q, char placeholder, int64_t cap) {
  Builder b{{}, placeholder};
  b.out.sql = "SELECT count(*) FROM (SELECT 1 AS one";
  std::string t;
  Match(b, q, &t);
  // One more than the cap: with a cap of 1000 the count stops at 1001, which reads as "more than
  // 1000". A negative cap counts as 0.
  b.Add(" LIMIT " + b.Next(), std::max<int64_t>(cap, 0) + 1);
  b.out.sql += ") AS matches";
  return std::move(b.out);
}

SearchStatement FindingCountsSQL(const std::optional<platform::Time>& from,
                                 const std::optional<platform::Time>& to, char placeholder) {
  Builder b{{}, placeholder};
  b.out.sql = "SELECT finding, min(severity), count(*) FROM console_findings WHERE true";
  if (from) b.Add(" AND received_at >= " + b.Next(), ToMicros(*from));
  if (to) b.Add(" AND received_at < " + b.Next(), ToMicros(*to));
  b.out.sql += " GROUP BY finding";
  return std::move(b.out);
}

namespace {

// Each piece of code_hex as its index has it (console schema version 2 of either store).
constexpr const char* kPieces[kCodePieces] = {"substr(code_hex, 1, 3)", "substr(code_hex, 4, 3)",
                                              "substr(code_hex, 7, 2)"};

}  // namespace

SearchStatement CandidatesSQL(std::span<const CodeProbe> probes, int64_t since_micros,
                              char placeholder) {
  SearchStatement out;
  auto next = [&] { return placeholder + std::to_string(out.params.size() + 1); };
  for (int piece = 0; piece < kCodePieces; ++piece) {
    std::string in;
    for (const CodeProbe& p : probes) {
      if (p.piece != piece) continue;
      // The time is parameter 1, shared by all branches. Two probes of piece 0 and one of piece 2
      // give IN (?2, ?3) and IN (?4). Without probes the text and the list both stay empty.
      if (out.params.empty()) out.params.emplace_back(since_micros);
      in += (in.empty() ? "" : ", ") + next();
      out.params.emplace_back(p.text);
    }
    if (in.empty()) continue;
    // UNION ALL drops no duplicates, so a report that matches in two pieces comes back twice.
    if (!out.sql.empty()) out.sql += " UNION ALL ";
    out.sql += std::string("SELECT report_id, code_hex, received_at FROM console_reports WHERE ") +
               kPieces[piece] + " IN (" + in + ") AND received_at >= " + placeholder + "1";
  }
  return out;
}

}  // namespace vek::ingest::console
