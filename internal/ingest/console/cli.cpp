/*
 * Carries out the console's `user`, `token`, `audit` and `reindex` commands. Each one parses its
 * arguments, opens the stored reports, then opens the console's tables in the same database, does
 * its work and writes the result. Results go to `out`, while usage and problems go to `err`. The
 * exit status is 0 when done, 1 for a failure and 2 for wrong usage, unless the flag parser stops
 * the command with a status of its own. Output::Write yields something true when it fails, hence
 * the `? 1 : 0` at the ends.
 */
#include "internal/ingest/console/cli.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/tokens.h"
#include "internal/ingest/store/store.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

using platform::console::Output;

namespace {

// Messages can carry text from the command line or from an error, so they go through Neutralize
// before they reach the terminal. Returning 1 lets callers end with `return Fail(...)`.
int Fail(Output& err, const std::string& message) {
  (void)err.Write("vek-ingest: " + platform::text::Neutralize(message) + "\n");
  return 1;
}

// Nothing is returned only when the input ends before a single byte. An empty line gives an empty
// string, and a last line without its newline still counts. A final '\r' is dropped, so input with
// Windows line ends gives the same password.
std::optional<std::string> ReadLine(std::FILE* in) {
  std::string line;
  // An int, not a char, so that EOF stays distinct from the byte 0xFF.
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class StdPasswords : public PasswordSource {
 public:
  // Without a terminal, one line is taken from standard input and `confirm` has no effect, so a
  // script supplies the password once. On a terminal it is asked for a second time if `confirm` is
  // set. Whenever nothing is returned, `error` holds the reason.
  std::optional<std::string> Read(bool confirm, std::string* error) override {
    if (!::isatty(STDIN_FILENO)) {
      auto line = ReadLine(stdin);
      if (!line) *error = "no password on standard input";
      return line;
    }
    auto first = Ask("Password: ", error);
    if (!first || !confirm) return first;
    auto second = Ask("Again: ", error);
    if (!second) return std::nullopt;
    if (*first != *second) {
      *error = "the passwords do not match";
      return std::nullopt;
    }
    return first;
  }

 private:
  // Echo is off while the password is typed and back on whatever happens.
  static std::optional<std::string> Ask(const char* prompt, std::string* error) {
    // The prompt goes to standard error, which keeps it out of a redirected standard output.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios old{};
    // If the settings cannot be read, the line is still read but the terminal is left as it is,
    // since there would be nothing to restore.
    const bool have = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (have) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Canonical mode hands over whole lines, so the terminal's own erase keys still work
      // although nothing is shown.
      quiet.c_lflag |= ICANON;
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    auto line = ReadLine(stdin);
    // Put back before the line is looked at, so an end of input also leaves the echo as it was.
    // TCSAFLUSH throws away input typed but not yet read.
    if (have) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter that was typed is not echoed, so the line is ended here.
    std::fputs("\n", stderr);
    if (!line) *error = "no password typed";
    return line;
  }
};

// The usual split: NAME (or CODE) may come before or after the options.
struct Parsed {
  std::vector<std::string> positional;
  // When set, the flag parser has ended the command: its output is already written, and the caller
  // returns `status` at once.
  bool stop = false;
  int status = 0;
};

Parsed ParseArgs(platform::flags::FlagSet& flags, std::vector<std::string> args, Output& err) {
  Parsed p;
  // Words before the first option are taken off here, and those the parser leaves over are
  // appended afterwards. `add anna -db x` and `-db x add anna` both give {add, anna}.
  while (!args.empty() && !args[0].starts_with("-")) {
    p.positional.push_back(args[0]);
    args.erase(args.begin());
  }
  auto parsed = flags.Parse(args);
  if (parsed.stop) {
    (void)err.Write(parsed.output);
    p.stop = true;
    p.status = parsed.exit_status;
    return p;
  }
  for (auto& r : parsed.remaining) p.positional.push_back(std::move(r));
  return p;
}

std::string ShowTime(const platform::Time& t) { return platform::text::FormatRFC3339(t); }

// The form of `user` and `token`: VERB NAME -db DB, NAME an account name, left out for `list`.
struct NamedCommand {
  std::string db, verb, name;
};
// Nothing when `c` is filled; otherwise the exit status, with the usage (2) or the name's
// problem (1) told on err.
std::optional<int> ParseNamed(const std::string& program, const std::string& command,
                              std::initializer_list<std::string_view> verbs,
                              std::vector<std::string> args, Output& err, NamedCommand* c) {
  // For `user` this becomes "add|remove|list|passwd", used in both the flag set's title and the
  // usage line.
  std::string verb_list;
  for (std::string_view v : verbs) verb_list += (verb_list.empty() ? "" : "|") + std::string(v);
  const std::string form = program + " " + command + " " + verb_list + " NAME";
  platform::flags::FlagSet flags(form);
  flags.String("db", &c->db, "vek-ingest.db",
               "the stored reports: a SQLite file or a postgres:// URL");
  Parsed p = ParseArgs(flags, std::move(args), err);
  if (p.stop) return p.status;
  c->verb = p.positional.empty() ? std::string() : p.positional[0];
  const bool list = c->verb == "list";
  // `list` stands alone and the other verbs need exactly one name, so `list anna` and a bare `add`
  // both get the usage. With no words at all the verb is empty, which is not among the verbs.
  if (std::ranges::find(verbs, c->verb) == verbs.end() || p.positional.size() != (list ? 1u : 2u)) {
    (void)err.Write("usage: " + form + " -db DB\n");
    return 2;
  }
  if (list) return std::nullopt;
  c->name = p.positional[1];
  // Checked before any database is opened, so both commands go on only with a well-formed name, or
  // an empty one for `list`.
  if (std::string problem = NameProblem(c->name); !problem.empty()) return Fail(err, problem);
  return std::nullopt;
}

// The console's tables of `db`, for a command that changes them. `make`: a SQLite file missing
// is made (the first account or token may come before the service ever ran); otherwise the
// reports must be there, and are only read. The reports' connection is closed before the
// tables open: a read-only connection would make SQLite's shared memory of the file read-only
// for every connection of this process while a running service keeps the file open.
std::expected<std::unique_ptr<ConsoleStore>, platform::Error> OpenTables(const std::string& db,
                                                                         bool make) {
  StoreOptions options;
  options.serve = make;
  options.connections = 1;
  // `reports` lives only as long as this if statement, and that is what closes the connection
  // before OpenConsoleStore runs. Declared outside it, the connection would still be open at that
  // point.
  if (auto reports = Store::Open(db, options); !reports) {
    return std::unexpected(std::move(reports.error()));
  }
  return OpenConsoleStore(db, 1);
}

}  // namespace

// The commands that only read and add to the console's tables open the reports as `show` does:
// nothing made, nothing migrated.
StoreOptions ReadOnly() {
  StoreOptions options;
  options.serve = false;
  options.connections = 1;
  return options;
}

PasswordSource& StandardPasswordSource() {
  // Made on first use and shared by every caller, who gets a reference and must not delete it.
  // RunUser takes the source as a parameter, so another one can stand in for the terminal.
  static StdPasswords source;
  return source;
}

// For `add` and `passwd` the account is looked up before the password is asked for, so nobody
// types one for a name that will be refused. The password is then checked against the rules and
// hashed, and only the hash reaches the store.
int RunUser(const std::string& program, std::vector<std::string> args, PasswordSource& passwords,
            Output& out, Output& err) {
  NamedCommand c;
  if (auto status = ParseNamed(program, "user", {"add", "remove", "list", "passwd"},
                               std::move(args), err, &c)) {
    return *status;
  }
  const std::string& verb = c.verb;
  const std::string& name = c.name;
  const bool list = verb == "list";
  // The first account may come before the service ever ran: then the file is made here.
  auto tables = OpenTables(c.db, /*make=*/verb == "add");
  if (!tables) return Fail(err, tables.error().Message());
  ConsoleStore& s = **tables;

  if (list) {
    auto accounts = s.ListAccounts();
    if (!accounts) return Fail(err, accounts.error().Message());
    std::string text;
    for (const Account& a : *accounts) text += a.name + "\tadded " + ShowTime(a.created_at) + "\n";
    return out.Write(text) ? 1 : 0;
  }
  if (verb == "remove") {
    auto removed = s.RemoveAccount(name);
    if (!removed) return Fail(err, removed.error().Message());
    // A name that was not there is a failure, not a quiet success, so a script notices a misspelt
    // one.
    if (!*removed) return Fail(err, "no account " + name);
    return out.Write("removed account " + name + " and ended its sessions\n") ? 1 : 0;
  }
  if (verb == "add") {
    auto existing = s.FindAccount(name);
    if (!existing) return Fail(err, existing.error().Message());
    if (*existing) return Fail(err, "account " + name + " exists already");
  } else {
    auto existing = s.FindAccount(name);
    if (!existing) return Fail(err, existing.error().Message());
    if (!*existing) return Fail(err, "no account " + name);
  }
  std::string why;
  auto password = passwords.Read(/*confirm=*/true, &why);
  if (!password) return Fail(err, "read password: " + why);
  if (std::string problem = PasswordProblem(*password); !problem.empty()) {
    return Fail(err, problem);
  }
  auto hash = HashPassword(*password);
  std::fill(password->begin(), password->end(), '\0');
  if (!hash) return Fail(err, hash.error().Message());
  if (verb == "add") {
    auto id = s.AddAccount(name, *hash, platform::Now());
    if (!id) return Fail(err, id.error().Message());
    return out.Write("added account " + name + "\n") ? 1 : 0;
  }
  auto changed = s.SetPassword(name, *hash);
  if (!changed) return Fail(err, changed.error().Message());
  // Asked again because the account may have been removed by another process while the password
  // was being typed.
  if (!*changed) return Fail(err, "no account " + name);
  return out.Write("changed the password of " + name + " and ended its sessions\n") ? 1 : 0;
}

// A token is known by the name it was given to. The store receives only its hash, so `list` can
// show names and times but not the token itself.
int RunToken(const std::string& program, std::vector<std::string> args, Output& out, Output& err) {
  NamedCommand c;
  if (auto status =
          ParseNamed(program, "token", {"add", "remove", "list"}, std::move(args), err, &c)) {
    return *status;
  }
  const std::string& verb = c.verb;
  const std::string& name = c.name;
  // The shared read key's look-ups are recorded under this name.
  if (name == kSharedReadKeyReader) {
    return Fail(err, "the name " + name + " is the shared read key's in the audit record");
  }
  auto tables = OpenTables(c.db, /*make=*/verb == "add");
  if (!tables) return Fail(err, tables.error().Message());
  ConsoleStore& s = **tables;

  if (verb == "list") {
    auto tokens = s.ListTokens();
    if (!tokens) return Fail(err, tokens.error().Message());
    std::string text;
    for (const ApiToken& t : *tokens) {
      text += t.name + "\tadded " + ShowTime(t.created_at) + "\t" +
              (t.last_used ? "last used " + ShowTime(*t.last_used) : std::string("never used")) +
              "\n";
    }
    return out.Write(text) ? 1 : 0;
  }
  if (verb == "remove") {
    auto removed = s.RemoveToken(name);
    if (!removed) return Fail(err, removed.error().Message());
    if (!*removed) return Fail(err, "no token " + name);
    return out.Write("removed the token of " + name + "\n") ? 1 : 0;
  }
  std::string token = NewApiToken();
  // The hash is stored before the token is printed, so a token that reaches standard output is one
  // the store already knows. If the name is taken, the new token is dropped without being shown.
  auto added = s.AddToken(name, TokenHash(token), platform::Now());
  if (!added) return Fail(err, added.error().Message());
  if (!*added) return Fail(err, "token " + name + " exists already");
  // The token alone on standard output, for a script to take; it is shown this once.
  if (out.Write(token + "\n")) return 1;
  (void)err.Write("added token " + name + ": give it to " + name +
                  " now, it cannot be shown again\n");
  // Success rests on the token having reached standard output; a failed write of the hint to `err`
  // does not change it.
  return 0;
}

int RunAudit(const std::string& program, std::vector<std::string> args, Output& out, Output& err) {
  std::string db_path, account, limit_text;
  platform::flags::FlagSet flags(program + " audit");
  flags.String("db", &db_path, "vek-ingest.db",
               "the stored reports: a SQLite file or a postgres:// URL");
  flags.String("account", &account, "", "only this account's views, downloads and notes");
  flags.String("limit", &limit_text, "10000", "the newest this many entries at most");
  Parsed p = ParseArgs(flags, std::move(args), err);
  if (p.stop) return p.status;
  size_t limit = 0;
  // The whole text must be a number above zero. "10x" stops at the x and fails the check of `end`,
  // "-5" is no unsigned number, and a value too large for size_t sets `ec`.
  auto [end, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
  if (!p.positional.empty() || ec != std::errc() || end != limit_text.data() + limit_text.size() ||
      limit == 0) {
    (void)err.Write("usage: " + program + " audit [-account NAME] [-limit N] -db DB\n");
    return 2;
  }
  // Nothing is read from `reports` here; opening it first makes a database without the stored
  // reports fail before the console's tables are tried.
  auto reports = Store::Open(db_path, ReadOnly());
  if (!reports) return Fail(err, reports.error().Message());
  auto store = OpenConsoleStore(db_path, 1, /*read_only=*/true);
  if (!store) return Fail(err, store.error().Message());
  auto log = (*store)->AuditLog(account, limit);
  if (!log) return Fail(err, log.error().Message());
  // Oldest first, as a log reads.
  std::string text;
  // The entries come newest first, so the limit keeps the latest ones and the loop turns them
  // round: of entries 1 to 5 with a limit of 2, it prints 4 and then 5.
  for (auto it = log->rbegin(); it != log->rend(); ++it) {
    // An empty diagnostic id is written as "-", so each line keeps the same number of fields for a
    // script to split.
    text += platform::text::FormatRFC3339Nano(it->at) + " " + it->account + " " + it->address +
            " " + it->action + " report " + std::to_string(it->report_id) + " " +
            (it->diagnostic_id.empty() ? "-" : platform::text::Neutralize(it->diagnostic_id)) +
            "\n";
  }
  return out.Write(text) ? 1 : 0;
}

int RunReindex(const std::string& program, std::vector<std::string> args, Output& out,
               Output& err) {
  std::string db_path;
  bool all = false;
  platform::flags::FlagSet flags(program + " reindex");
  flags.String("db", &db_path, "vek-ingest.db",
               "the stored reports: a SQLite file or a postgres:// URL");
  flags.Bool("all", &all, false, "rebuild the whole search index, not only missing rows");
  Parsed p = ParseArgs(flags, std::move(args), err);
  if (p.stop) return p.status;
  if (!p.positional.empty()) {
    (void)err.Write("usage: " + program + " reindex [-all] -db DB\n");
    return 2;
  }
  auto reports = Store::Open(db_path, ReadOnly());
  if (!reports) return Fail(err, reports.error().Message());
  auto store = OpenConsoleStore(db_path, 1);
  if (!store) return Fail(err, store.error().Message());
  // Clearing makes every report count as missing, so the same IndexMissing call serves both forms.
  // If a run with -all stops halfway, a plain `reindex` can add the rest.
  if (all) {
    if (auto e = (*store)->ClearIndex()) return Fail(err, e->Message());
  }
  auto added = IndexMissing(**reports, **store, nullptr);
  if (!added) return Fail(err, added.error().Message());
  // Counts the reports added by this run, so a complete index gives "indexed 0 reports" and still
  // status 0.
  return out.Write("indexed " + std::to_string(*added) + " reports\n") ? 1 : 0;
}

}  // namespace vek::ingest::console
