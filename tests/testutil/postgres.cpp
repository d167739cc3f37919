/*
 * Gives each caller its own database on one PostgreSQL server shared by the process.
 * FreshPostgresDatabase has Start launch the server at the first call, takes a name from NextName
 * and creates that database; the URL it returns is what PostgresExec and PostgresQuery take. Those
 * two connect anew at each call, so temporary tables, settings and open transactions do not carry
 * over to the next.
 */
#include "testutil/postgres.h"

#include <libpq-fe.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace vek::testutil {

namespace {

// Single-quoted for the shell.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added and
  // a new one opened: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Script() { return std::string(VEK_SOURCE_DIR) + "/tests/servers/pg_server.py"; }

class Server {
 public:
  // The order matters: the server is told to stop, pclose waits for the watcher to end, and only
  // then does the directory they use go. A failed start leaves dir_ set, so it is cleaned up here
  // too.
  ~Server() {
    if (dir_.empty()) return;
    const std::string stop = "python3 " + Quote(Script()) + " stop " + Quote(dir_);
    (void)std::system(stop.c_str());
    if (watcher_ != nullptr) pclose(watcher_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::expected<std::string, std::string> Start() {
    std::lock_guard lock(mu_);
    // Checked before dir_, which is already set when the server fails to come up. A failure is
    // kept and returned to later callers without another try.
    if (!error_.empty()) return std::unexpected(error_);
    if (!dir_.empty()) return dir_;
    // mkdtemp writes the final name over the six X's, so it needs a buffer it may change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vek-pg-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected(error_ = "mkdtemp failed");
    dir_ = tmpl;
    // The watcher stops the server when this process ends, even by a crash.
    const std::string serve = "exec python3 " + Quote(Script()) + " serve " + Quote(dir_);
    watcher_ = popen(serve.c_str(), "r");
    char line[4096] = {};
    // fgets blocks until the watcher prints its first line or closes the pipe. Only the "ready "
    // prefix counts.
    if (watcher_ == nullptr || std::fgets(line, sizeof line, watcher_) == nullptr ||
        std::string_view(line).substr(0, 6) != "ready ") {
      error_ = "could not start PostgreSQL (tests/servers/pg_server.py serve " + dir_ + ")";
      return std::unexpected(error_);
    }
    return dir_;
  }

  std::string NextName() {
    std::lock_guard lock(mu_);
    return "t_" + std::to_string(++count_);
  }

 private:
  std::mutex mu_;
  std::string dir_, error_;
  std::FILE* watcher_ = nullptr;
  int count_ = 0;
};

Server& TheServer() {
  // Built at the first call, even with several threads, and destroyed at normal exit, which stops
  // the server.
  static Server server;
  return server;
}

std::string URL(const std::string& dir, const std::string& db) {
  std::string encoded;
  // libpq takes a host that begins with a slash as a socket directory. Slashes are encoded to fit
  // in the query part: /tmp/x becomes %2Ftmp%2Fx.
  for (char c : dir) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql://vek@/" + db + "?host=" + encoded + "&port=5432";
}

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};

std::expected<std::unique_ptr<PGconn, ConnFree>, std::string> Connect(const std::string& url) {
  // PQconnectdb returns an object for a failed connection too; it holds the message and still
  // needs PQfinish, so it is owned before the status is checked.
  std::unique_ptr<PGconn, ConnFree> conn(PQconnectdb(url.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::unexpected(PQerrorMessage(conn.get()));
  return conn;
}

}  // namespace

std::expected<std::string, std::string> FreshPostgresDatabase() {
  auto dir = TheServer().Start();
  if (!dir) return std::unexpected(dir.error());
  const std::string name = TheServer().NextName();
  // The new database does not exist yet, so the statement runs from "postgres". It goes alone, as
  // CREATE DATABASE cannot run inside a transaction block.
  if (auto made = PostgresExec(URL(*dir, "postgres"), "CREATE DATABASE " + name); !made) {
    return std::unexpected(made.error());
  }
  return URL(*dir, name);
}

std::expected<void, std::string> PostgresExec(const std::string& url, const std::string& sql) {
  auto conn = Connect(url);
  if (!conn) return std::unexpected(conn.error());
  // With several statements in the text, the result is that of the last one run, and execution
  // stops at the first error.
  PGresult* r = PQexec(conn->get(), sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(PQerrorMessage(conn->get()));
  }
  return {};
}

std::expected<std::string, std::string> PostgresQuery(const std::string& url,
                                                      const std::string& sql) {
  auto conn = Connect(url);
  if (!conn) return std::unexpected(conn.error());
  PGresult* r = PQexec(conn->get(), sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    PQclear(r);
    return std::unexpected(PQerrorMessage(conn->get()));
  }
  // The value belongs to the result, so it is copied before PQclear. An SQL NULL also reads as "".
  std::string out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return out;
}

}  // namespace vek::testutil
