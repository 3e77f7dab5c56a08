// The start-up sequence: from legacy clean-up to the running shell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/dispatcher.h"
#include "app/shell_commands.h"
#include "store/history_db.h"
#include "store/shared_db.h"
#include "vault/encryption.h"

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
  // Runs the recovery application instead when the history is locked: one window (or the
  // headless line reader) served by `dispatcher` alone, until it ends.
  virtual std::expected<void, std::string> run_recovery(CommandRouter& dispatcher) = 0;
  // Serves open_external.
  virtual UrlLauncher url_launcher() = 0;
  // Starts the whole program again (it does not return); none where the shell cannot.
  virtual vault::RestartHook restarter() { return {}; }
};

// Runs the whole start-up sequence and then the shell. Returns the process's exit status when
// the application ends on its own; fatal failures do not return.
int run(Shell& shell);

// The history as start-up hands it on: the factory for short-lived connections and the shared one.
struct OpenHistory {
  store::ConnectionFactory connections;
  store::SharedDb db;
};

// Opens quarro.db in the data folder and brings it to the current schema, then makes the file
// and its -wal and -shm companions private (0600). After a run that did not stop cleanly the file
// passes PRAGMA quick_check first or is left untouched.
std::expected<OpenHistory, std::string> open_history_at_start(const std::filesystem::path& data_folder);

// The mark a running copy keeps in the data folder until its orderly end.
inline constexpr const char* kRunningMarker = "quarro.running";
// False when the mark of an earlier run is still there: that run ended without its orderly stop.
bool stopped_cleanly(const std::filesystem::path& data_folder);
std::expected<void, std::string> mark_running(const std::filesystem::path& data_folder);
void mark_stopped(const std::filesystem::path& data_folder);

// Deletes the legacy keys.json files; nothing reads them and every failure is ignored.
void remove_legacy_key_files();

}  // namespace quarro::app
