// The console's commands: `vek-ingest user add|remove|list|passwd NAME -db FILE`,
// `vek-ingest token add|remove|list NAME -db FILE`, `vek-ingest audit -db FILE` and
// `vek-ingest reindex -db FILE`.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/console/console.h"

namespace vek::ingest::console {

// Where a password comes from: the terminal without echo (asked twice when set), or the
// first line of standard input when that is not a terminal. Never an argument.
class PasswordSource {
 public:
  virtual ~PasswordSource() = default;
  // The password, or nothing when none could be read; `error` says why.
  virtual std::optional<std::string> Read(bool confirm, std::string* error) = 0;
};
// The process's own standard input and terminal.
PasswordSource& StandardPasswordSource();

// Each returns the exit status: 0 done, 1 failed (one line "vek-ingest: ..." on err), 2 usage.
int RunUser(const std::string& program, std::vector<std::string> args, PasswordSource& passwords,
            platform::console::Output& out, platform::console::Output& err);
// `token add NAME` prints the new token, alone on its line, on `out` (and never again);
// `token list` prints names and times, never a token.
int RunToken(const std::string& program, std::vector<std::string> args,
             platform::console::Output& out, platform::console::Output& err);
int RunAudit(const std::string& program, std::vector<std::string> args,
             platform::console::Output& out, platform::console::Output& err);
int RunReindex(const std::string& program, std::vector<std::string> args,
               platform::console::Output& out, platform::console::Output& err);

}  // namespace vek::ingest::console
