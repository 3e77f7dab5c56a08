// The start-up sequence: from legacy clean-up to the running shell.
#pragma once

#include <expected>
#include <string>

#include "app/dispatcher.h"
#include "app/shell_commands.h"
#include "store/shared_db.h"

namespace quarro::app {

// The desktop shell as start-up uses it.
class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the generated application context (configuration and embedded front end). Runs on a
  // thread of its own with an 8 MiB stack; an error ends the process with status 101.
  virtual std::expected<void, std::string> build_context() = 0;
  // Runs the normal application until it ends; an error is a fatal internal error.
  virtual std::expected<void, std::string> run(AppState& state, Dispatcher& dispatcher) = 0;
  // Serves open_external.
  virtual UrlLauncher url_launcher() = 0;
};

// Runs the whole start-up sequence and then the shell. Returns the process's exit status when
// the application ends on its own; fatal failures do not return.
int run(Shell& shell);

// Opens quarro.db in the data folder and brings it to the current schema, then makes the file
// and its -wal and -shm companions private (0600). Every failure is a fatal start-up report.
store::SharedDb open_shared_history();

// Deletes the legacy keys.json files; nothing reads them and every failure is ignored.
void remove_legacy_key_files();

}  // namespace quarro::app
