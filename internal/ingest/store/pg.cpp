#include "internal/ingest/store/pg.h"

#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/ingest/store/store.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest::pg {

using platform::Error;
using platform::MaybeError;

namespace {

// Taken around migrations: "vek_migr" in ASCII.
constexpr const char* kMigrationLock = "SELECT pg_advisory_lock(8531315626470139762)";
constexpr const char* kMigrationUnlock = "SELECT pg_advisory_unlock(8531315626470139762)";

std::string LibpqText(const char* message) {
  return platform::LowerFirst(
      std::string(platform::text::TrimSpace(message != nullptr ? message : "")));
}

// A statement's error. One that lost the connection, or that the server gave while going away
// or before it takes connections again, means the store is out of reach for now.
Error StatementError(PGconn* conn, std::string_view what, const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view code = state != nullptr ? state : "";
  const bool gone = PQstatus(conn) != CONNECTION_OK || code.starts_with("08") || code == "57P01" ||
                    code == "57P02" || code == "57P03";
  return Error(std::string(what) + ": " + LibpqText(PQerrorMessage(conn)),
               gone ? kStoreUnavailable : platform::ErrorKind::kGeneric);
}

bool LocalHost(std::string_view host) {
  if (host.empty() || host.starts_with('/') || host.starts_with('@')) return true;  // a socket
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (host.starts_with("127.")) {
    int dots = 0;
    for (char c : host) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        return false;
      }
    }
    return dots == 3;
  }
  return false;
}

// The URL resolved into the whole set of parameters libpq is to connect with. libpq fills what
// a URL leaves out from a service file and then from PG* variables, so the place it connects to
// (host, hostaddr, port) and sslmode are resolved here the same way and written out
// explicitly (an empty value included): the judgement below is made on the connection that
// will be made, and nothing read later can move it elsewhere. Only a service entry is left to
// libpq, and it must then be reached over verified TLS.
std::expected<std::string, Error> Resolve(const std::string& url) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
  if (options == nullptr) {
    Error err("the database URL does not read: " + LibpqText(parse_error));
    PQfreemem(parse_error);
    return std::unexpected(std::move(err));
  }
  struct Option {
    std::string keyword;
    std::optional<std::string> value;  // as the URL gives it
    std::string env;                   // the variable libpq reads when the URL leaves it out
  };
  std::vector<Option> all;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    all.push_back({o->keyword,
                   o->val != nullptr ? std::optional<std::string>(o->val) : std::nullopt,
                   o->envvar != nullptr ? o->envvar : ""});
  }
  PQconninfoFree(options);
  auto find = [&](std::string_view keyword) -> Option* {
    for (Option& o : all) {
      if (o.keyword == keyword) return &o;
    }
    return nullptr;
  };
  auto given = [&](std::string_view keyword) {
    const Option* o = find(keyword);
    return o != nullptr && o->value ? *o->value : std::string();
  };
  auto resolved = [&](std::string_view keyword) {
    const Option* o = find(keyword);
    if (o == nullptr) return std::string();
    if (o->value) return *o->value;
    const char* v = o->env.empty() ? nullptr : std::getenv(o->env.c_str());
    return std::string(v != nullptr ? v : "");
  };
  if (!given("password").empty()) {
    return std::unexpected(
        Error("the database URL holds a password, which would show in the process list: give it in "
              "~/.pgpass, a file named by passfile=..., or $PGPASSWORD"));
  }
  const std::string service = resolved("service");
  std::string sslmode = resolved("sslmode");
  // Where a service is named, its entry fills what the URL leaves out: any host may come of it.
  bool local = service.empty();
  const std::string hostaddr = resolved("hostaddr");
  const std::string hosts = hostaddr.empty() ? resolved("host") : hostaddr;
  size_t start = 0;
  while (local) {
    const size_t comma = hosts.find(',', start);
    if (!LocalHost(std::string_view(hosts).substr(start, comma - start))) local = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!local && sslmode != "verify-full" && sslmode != "verify-ca") {
    return std::unexpected(Error(
        "the database is on another host: the URL must ask for a verified TLS connection "
        "(sslmode=verify-full, with sslrootcert=... when the server's CA is not the system's)"));
  }
  if (sslmode.empty()) sslmode = "prefer";  // libpq's own default
  // The service's own defaults, which the URL may override: a dead server or a cut network is
  // noticed within a minute rather than at TCP's two hours.
  const std::pair<const char*, const char*> defaults[] = {
      {"connect_timeout", "10"},     {"keepalives", "1"},       {"keepalives_idle", "30"},
      {"keepalives_interval", "10"}, {"keepalives_count", "3"}, {"application_name", "vek-ingest"},
  };
  std::string conninfo;
  auto add = [&](std::string_view keyword, std::string_view value) {
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += keyword;
    conninfo += "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') conninfo += '\\';
      conninfo += c;
    }
    conninfo += '\'';
  };
  for (const Option& o : all) {
    const bool place = o.keyword == "host" || o.keyword == "hostaddr" || o.keyword == "port";
    if (o.keyword == "sslmode") {
      add(o.keyword, sslmode);
    } else if (o.keyword == "service" && !service.empty()) {
      add(o.keyword, service);
    } else if (place && service.empty()) {
      add(o.keyword, resolved(o.keyword));
    } else if (o.value) {
      add(o.keyword, *o.value);
    } else {
      for (const auto& [keyword, value] : defaults) {
        if (o.keyword == keyword) add(keyword, value);
      }
    }
  }
  return conninfo;
}

}  // namespace

platform::MaybeError CheckURL(const std::string& url) {
  auto resolved = Resolve(url);
  if (!resolved) return std::move(resolved.error());
  return std::nullopt;
}

void Params::Add(const char* p, size_t n, int format) {
  values_.push_back(p);
  lengths_.push_back(static_cast<int>(n));
  formats_.push_back(format);
}

Params& Params::Text(std::string_view s) {
  // A text parameter is read up to its NUL, whatever its length says: it gets a copy that ends
  // in one.
  owned_.push_back(std::make_unique<std::string>(s));
  Add(owned_.back()->c_str(), s.size(), 0);
  return *this;
}

Params& Params::Int(int64_t v) {
  owned_.push_back(std::make_unique<std::string>(std::to_string(v)));
  Add(owned_.back()->c_str(), owned_.back()->size(), 0);
  return *this;
}

Params& Params::Float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  owned_.push_back(std::make_unique<std::string>(buf, ec == std::errc() ? end : buf));
  Add(owned_.back()->c_str(), owned_.back()->size(), 0);
  return *this;
}

Params& Params::Bytes(std::string_view b) {
  Add(b.data(), b.size(), 1);
  return *this;
}

Params& Params::Null() {
  Add(nullptr, 0, 0);
  return *this;
}

Result& Result::operator=(Result&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

std::string_view Result::Bytes(int row, int col) const {
  return std::string_view(PQgetvalue(r_, row, col), PQgetlength(r_, row, col));
}

int64_t Result::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const char* p = PQgetvalue(r_, row, col);
  switch (PQgetlength(r_, row, col)) {
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<int64_t>(be64toh(v));
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<int32_t>(be32toh(v));
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<int16_t>(be16toh(v));
    }
    default:
      return 0;
  }
}

double Result::Float(int row, int col) const {
  if (IsNull(row, col) || PQgetlength(r_, row, col) != 8) return 0;
  uint64_t v;
  std::memcpy(&v, PQgetvalue(r_, row, col), 8);
  v = be64toh(v);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

bool Result::Bool(int row, int col) const {
  return !IsNull(row, col) && PQgetlength(r_, row, col) == 1 && PQgetvalue(r_, row, col)[0] != 0;
}

int64_t Result::Affected() const {
  const std::string_view n = PQcmdTuples(r_);
  int64_t v = 0;
  std::from_chars(n.data(), n.data() + n.size(), v);
  return v;
}

std::expected<Connection, Error> Connection::Open(const std::string& url) {
  auto conninfo = Resolve(url);
  if (!conninfo) return std::unexpected(std::move(conninfo.error()));
  PGconn* conn = PQconnectdb(conninfo->c_str());
  if (conn == nullptr) return std::unexpected(Error("connect to the database: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err("connect to the database: " + LibpqText(PQerrorMessage(conn)), kStoreUnavailable);
    PQfinish(conn);
    return std::unexpected(std::move(err));
  }
  Connection c(conn);
  if (auto err = c.Script("set up the database connection",
                          "SET search_path TO vek; SET client_encoding TO 'UTF8'")) {
    return std::unexpected(std::move(*err));
  }
  // A report is acknowledged only once its commit is on disk: a server or database set to
  // asynchronous commits would break that.
  auto sync =
      c.Exec("set up the database connection", "SELECT current_setting('synchronous_commit')");
  if (!sync) return std::unexpected(std::move(sync.error()));
  if (sync->Rows() == 1 && sync->Bytes(0, 0) == "off") {
    if (auto err = c.Script("set up the database connection", "SET synchronous_commit TO on")) {
      return std::unexpected(std::move(*err));
    }
  }
  return c;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::expected<Result, Error> Connection::Exec(std::string_view what, const char* sql,
                                              const Params& params) {
  Result r(PQexecParams(conn_, sql, params.size(), nullptr, params.values(), params.lengths(),
                        params.formats(), /*resultFormat=binary*/ 1));
  // A null result (out of memory, the connection gone) reads as PGRES_FATAL_ERROR.
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  return std::unexpected(StatementError(conn_, what, r.get()));
}

std::expected<Result, Error> Connection::ExecPrepared(std::string_view what, const char* name,
                                                      const char* sql, const Params& params) {
  if (std::find(prepared_.begin(), prepared_.end(), name) == prepared_.end()) {
    Result made(PQprepare(conn_, name, sql, 0, nullptr));
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(StatementError(conn_, what, made.get()));
    }
    prepared_.emplace_back(name);
  }
  Result r(PQexecPrepared(conn_, name, params.size(), params.values(), params.lengths(),
                          params.formats(), /*resultFormat=binary*/ 1));
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  return std::unexpected(StatementError(conn_, what, r.get()));
}

platform::MaybeError Connection::Script(std::string_view what, const char* sql) {
  Result r(PQexec(conn_, sql));
  const ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
  return StatementError(conn_, what, r.get());
}

bool Connection::Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

bool Connection::ClosedByServer() const {
  if (Broken()) return true;
  // Nothing is due on an idle connection: anything to read is the server's farewell (a
  // termination by an administrator, a shutdown, an idle timeout) or the end of the stream.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

Pool::Pool(std::string url, size_t size, platform::Duration wait)
    : url_(std::move(url)), size_(size < 1 ? 1 : size), wait_(wait), idle_(size_), busy_(size_) {}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_), slot_);
}

std::expected<Pool::Lease, Error> Pool::Acquire() {
  std::unique_lock lock(mu_);
  size_t slot = size_;
  auto free_slot = [&] {
    for (size_t i = 0; i < size_; ++i) {
      if (!busy_[i]) {
        slot = i;
        return true;
      }
    }
    return false;
  };
  if (!cv_.wait_for(lock, wait_, free_slot)) {
    return std::unexpected(Error("no database connection came free within " +
                                     std::to_string(wait_ / platform::kSecond) + " s",
                                 kStoreUnavailable));
  }
  busy_[slot] = true;
  std::unique_ptr<Connection> conn = std::move(idle_[slot]);
  lock.unlock();
  // One the server has closed since would fail the caller's statement: a fresh one takes its
  // place before anything is sent on it.
  if (conn != nullptr && conn->ClosedByServer()) conn.reset();
  if (conn != nullptr) return Lease(this, std::move(conn), slot);
  auto opened = Connection::Open(url_);
  if (opened) return Lease(this, std::make_unique<Connection>(std::move(*opened)), slot);
  lock.lock();
  busy_[slot] = false;
  cv_.notify_one();
  return std::unexpected(std::move(opened.error()));
}

void Pool::Return(std::unique_ptr<Connection> conn, size_t slot) {
  // A broken connection is closed here, outside the lock; its slot makes a new one when next
  // taken.
  if (conn->Broken()) conn.reset();
  std::lock_guard lock(mu_);
  idle_[slot] = std::move(conn);
  busy_[slot] = false;
  cv_.notify_one();
}

MaybeError Finish(Connection& conn, std::string_view what, bool body_failed) {
  MaybeError err;
  if (!body_failed) err = conn.Script(what, "COMMIT");
  // The one way out of a transaction that did not commit.
  if (body_failed || err) (void)conn.Script(what, "ROLLBACK");
  return err;
}

std::expected<int, Error> ComponentVersion(Connection& conn, std::string_view component) {
  auto r = conn.Exec("read the layout version",
                     "SELECT version FROM vek.schema_versions WHERE component = $1",
                     Params().Text(component));
  if (!r) {
    auto exists = conn.Exec("read the layout version",
                            "SELECT to_regclass('vek.schema_versions') IS NOT NULL");
    if (exists && exists->Rows() == 1 && !exists->Bool(0, 0)) return 0;
    return std::unexpected(std::move(r.error()));
  }
  return r->Rows() == 0 ? 0 : static_cast<int>(r->Int(0, 0));
}

std::expected<int, Error> Migrate(Connection& conn, std::string_view component,
                                  std::span<const Migration> steps, bool check_write) {
  if (auto err = conn.Script("lock the layout for migration", kMigrationLock)) {
    return std::unexpected(std::move(*err));
  }
  auto migrate = [&]() -> std::expected<int, Error> {
    // CREATE ... IF NOT EXISTS asks for the privilege to create even when there is nothing to
    // make: a role that may only use the tables gets through when they are there.
    auto present = conn.Exec("read the layout",
                             "SELECT to_regnamespace('vek') IS NOT NULL,"
                             " to_regclass('vek.schema_versions') IS NOT NULL");
    if (!present) return std::unexpected(std::move(present.error()));
    if (!present->Bool(0, 0)) {
      if (auto err = conn.Script("create schema vek", "CREATE SCHEMA vek")) {
        return std::unexpected(std::move(*err));
      }
    }
    if (!present->Bool(0, 1)) {
      if (auto err = conn.Script("create the layout versions",
                                 "CREATE TABLE vek.schema_versions ("
                                 " component TEXT PRIMARY KEY,"
                                 " version INTEGER NOT NULL)")) {
        return std::unexpected(std::move(*err));
      }
    }
    auto version = ComponentVersion(conn, component);
    if (!version) return std::unexpected(std::move(version.error()));
    const int last = steps.empty() ? 0 : steps.back().version;
    if (*version > last) {
      return std::unexpected(Error("database layout version " + std::to_string(*version) + " of " +
                                   std::string(component) + " is newer than this program's " +
                                   std::to_string(last)));
    }
    int reached = *version;
    for (const Migration& step : steps) {
      if (step.version <= reached) continue;
      const std::string what =
          "migrate " + std::string(component) + " to version " + std::to_string(step.version);
      auto err = InTransaction(conn, what, [&]() -> MaybeError {
        if (auto e = conn.Script(what, step.sql)) return e;
        auto set = conn.Exec(what,
                             "INSERT INTO vek.schema_versions (component, version) VALUES ($1, $2)"
                             " ON CONFLICT (component) DO UPDATE SET version = EXCLUDED.version",
                             Params().Text(component).Int(step.version));
        if (!set) return std::move(set.error());
        return std::nullopt;
      });
      if (err) return std::unexpected(std::move(*err));
      reached = step.version;
    }
    if (check_write && reached == *version) {
      auto touched =
          conn.Exec("the database does not take writes",
                    "UPDATE vek.schema_versions SET version = version WHERE component = $1",
                    Params().Text(component));
      if (!touched) return std::unexpected(std::move(touched.error()));
    }
    return reached;
  };
  auto reached = migrate();
  (void)conn.Script("unlock the layout", kMigrationUnlock);
  return reached;
}

}  // namespace vek::ingest::pg
