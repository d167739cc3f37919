// PostgreSQL through libpq, for every store of the service that lives there (the reports, and
// the console's accounts, sessions, audit record and search index): a checked connection URL,
// connections with parameterised statements, a pool, and versioned migrations.
//
// Layout in the database: every table of the service lives in one schema, kSchema, which each
// connection puts first on its search_path. Each component owns its tables and records its
// layout version in kSchema.schema_versions under its own name ("reports", "console", ...);
// migrations run under one advisory lock, so instances starting together never race.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/store/transaction.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest::pg {

inline constexpr char kSchema[] = "vek";

// Refuses a URL that would be unsafe to use: one that holds a password (it would show in `ps`
// and in any message quoting the URL; libpq reads it from ~/.pgpass, a passfile=... or
// $PGPASSWORD instead), and one that reaches a host other than this machine without a verified
// TLS certificate (sslmode=verify-full or verify-ca). What the URL leaves out is judged as
// libpq would fill it: $PGHOST, $PGHOSTADDR, $PGPORT and $PGSSLMODE count, and a service
// entry (service= or $PGSERVICE) may name any host. Connection::Open connects with exactly the
// place judged here.
platform::MaybeError CheckURL(const std::string& url);

// Statement parameters, sent as text (the server reads them by the column's type) or as raw
// bytes (bytea).
class Params {
 public:
  Params& Text(std::string_view s);
  Params& Int(int64_t v);
  Params& Float(double v);
  Params& Bytes(std::string_view b);
  Params& Null();

  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void Add(const char* p, size_t n, int format);
  std::vector<std::unique_ptr<std::string>> owned_;  // numbers in text form
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A statement's rows, every column in binary form (a text column is its bytes, a bytea its
// raw bytes, numbers big-endian), so bodies never go through hex.
class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept;
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  const PGresult* get() const { return r_; }
  int Rows() const { return PQntuples(r_); }
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) == 1; }
  std::string_view Bytes(int row, int col) const;
  std::string Text(int row, int col) const { return std::string(Bytes(row, col)); }
  // smallint, integer or bigint; 0 for NULL.
  int64_t Int(int row, int col) const;
  double Float(int row, int col) const;  // double precision
  bool Bool(int row, int col) const;
  // The rows a statement without result rows touched (UPDATE, DELETE).
  int64_t Affected() const;

 private:
  PGresult* r_;
};

class Connection {
 public:
  // Connects to the place CheckURL approved, with the service's own defaults (a connect
  // timeout, TCP keepalives, an application name) which the URL may override, then sets the
  // search_path to kSchema and makes sure commits wait for the WAL flush (synchronous_commit
  // is raised from off).
  static std::expected<Connection, platform::Error> Open(const std::string& url);
  ~Connection();
  Connection(Connection&& o) noexcept : conn_(o.conn_), prepared_(std::move(o.prepared_)) {
    o.conn_ = nullptr;
  }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement; `what` begins the error message ("store report: ...").
  std::expected<Result, platform::Error> Exec(std::string_view what, const char* sql,
                                              const Params& params = Params());
  // The same, through a statement prepared on this connection at its first use under `name`:
  // the server parses and plans it once per connection instead of at every call. For the
  // statements a service runs all the time (an insert per upload).
  std::expected<Result, platform::Error> ExecPrepared(std::string_view what, const char* name,
                                                      const char* sql,
                                                      const Params& params = Params());
  // Several statements without parameters, in one round trip.
  platform::MaybeError Script(std::string_view what, const char* sql);
  // Whether the connection is lost (the server went away or restarted): it is not reused.
  bool Broken() const;
  // For an idle connection: whether the server has closed it or is closing it, which a
  // statement would only find out after being sent.
  bool ClosedByServer() const;

 private:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
  std::vector<std::string> prepared_;
};

// Up to `size` connections to one URL, made as they are needed. A connection found broken
// after a statement is dropped, and the next caller makes a new one, so the service rides out
// a restart of the server.
class Pool {
 public:
  Pool(std::string url, size_t size, platform::Duration wait = 30 * platform::kSecond);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn, size_t slot)
        : pool_(pool), conn_(std::move(conn)), slot_(slot) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    // A number below the pool's size that no other lease holds at the same moment.
    size_t slot() const { return slot_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    size_t slot_;
  };

  // A connection of the pool, waiting up to the pool's wait for one to come free.
  std::expected<Lease, platform::Error> Acquire();
  const std::string& url() const { return url_; }
  size_t size() const { return size_; }

 private:
  void Return(std::unique_ptr<Connection> conn, size_t slot);

  const std::string url_;
  const size_t size_;
  const platform::Duration wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // indexed by slot; null: none kept
  std::vector<bool> busy_;
};

// Runs `body` between BEGIN and COMMIT on the connection (`what` begins BEGIN's and COMMIT's
// error messages); when the body fails (an error, or an expected holding one) or the commit
// does, everything is rolled back and the failure returned.
platform::MaybeError Finish(Connection& conn, std::string_view what, bool body_failed);

template <typename F>
auto InTransaction(Connection& conn, std::string_view what, F&& body) -> decltype(body()) {
  return RunTransaction([&] { return conn.Script(what, "BEGIN"); },
                        [&](bool body_failed) { return Finish(conn, what, body_failed); }, body);
}

// One step of a component's layout: the statements that bring it to `version`.
struct Migration {
  int version;
  const char* sql;
};

// Creates kSchema and its schema_versions table when missing, then runs, each in its own
// transaction together with the new version, the steps of `component` above its recorded
// version. Refuses a component whose recorded version is newer than the last step's. With
// `check_write`, an up-to-date component still makes a write (its version row is rewritten),
// so a read-only server or role fails here. Returns the version reached.
std::expected<int, platform::Error> Migrate(Connection& conn, std::string_view component,
                                            std::span<const Migration> steps, bool check_write);

// The recorded version of a component, 0 when it has none.
std::expected<int, platform::Error> ComponentVersion(Connection& conn, std::string_view component);

}  // namespace vek::ingest::pg
