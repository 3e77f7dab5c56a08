#include "app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/close_guard.h"
#include "app/command_table.h"
#include "app/fatal.h"
#include "app/gateway_startup.h"
#include "app/session_commands.h"
#include "app/instance_lock.h"
#include "app/recovery_commands.h"
#include "app/setup_hook.h"
#include "base/task_runner.h"
#include "base/try.h"
#include "base/text.h"
#include "gateway/keys.h"
#include "guard/paths.h"
#include "platform/data_folder.h"
#include "store/history_db.h"
#include "vault/lock_probe.h"
#include "vault/restore.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  Shell* shell;
  std::expected<void, std::string> result;
};

// The generated context is large; it is built on a thread with a generous stack and joined at once.
void build_context_on_own_thread(Shell& shell) {
  ContextJob job{&shell, {}};
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0)
    fatal_internal("could not prepare the context thread");
  int started = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        auto* job = static_cast<ContextJob*>(raw);
        pthread_setname_np(pthread_self(), "quarro-context");
        job->result = job->shell->build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) fatal_internal("could not start the context thread");
  if (pthread_join(thread, nullptr) != 0) fatal_internal("could not join the context thread");
  if (!job.result) {
    fmt::print(stderr, "quarro: the generated context failed during creation: {}\n", job.result.error());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

void make_private(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) chmod(file.c_str(), 0600);
}

// The locked branch: no application state, no history connection, only the recovery commands.
// The window asks for the reason again itself; it is reported here for the log.
int run_recovery(Shell& shell, const fs::path& folder, const vault::LockReason& reason) {
  fmt::print(stderr, "quarro: the history is locked: quarro.db is encrypted and {}; only the recovery window opens.\n",
             vault::describe(reason));
  RecoveryDispatcher dispatcher(folder, shell.restarter(), task_runner());
  auto ran = shell.run_recovery(dispatcher);
  task_runner().wait_idle();
  if (!ran) {
    fmt::print(stderr, "could not open the recovery window: {}\n", ran.error());
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<OpenHistory, std::string> open_history_at_start(const fs::path& data_folder) {
  const fs::path path = data_folder / store::kHistoryFileName;
  const bool unclean = !stopped_cleanly(data_folder);
  auto factory = QUARRO_TRY(store::ConnectionFactory::for_file(path));
  if (unclean) {
    // The last run never reached its orderly end: damage is looked for before anything writes.
    auto connection = QUARRO_TRY(factory.open());
    auto checked = store::quick_check(connection);
    connection = {};  // closed before the report
    if (!checked)
      return std::unexpected(fmt::format(
          "quarro.db is damaged ({}); the last run did not stop cleanly. Nothing was changed: restore the file from a "
          "backup or repair it.",
          checked.error()));
  }
  // The schema check refuses a history with orphaned messages here, before anything is written.
  auto connection = QUARRO_TRY(store::open_current_history(factory));
  for (const char* name : {"quarro.db", "quarro.db-wal", "quarro.db-shm"}) make_private(data_folder / name);
  return OpenHistory{std::move(factory), store::SharedDb(std::move(connection))};
}

bool stopped_cleanly(const fs::path& data_folder) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(data_folder / kRunningMarker, ec));
}

std::expected<void, std::string> mark_running(const fs::path& data_folder) {
  const fs::path path = data_folder / kRunningMarker;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("mark {} in use: {}", path.string(), std::strerror(errno)));
  // On disk before anything is written, so a crash of the machine itself is seen next time too.
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) return std::unexpected(fmt::format("mark {} in use: {}", path.string(), std::strerror(error)));
  return {};
}

void mark_stopped(const fs::path& data_folder) { ::unlink((data_folder / kRunningMarker).c_str()); }

void remove_legacy_key_files() {
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return;
  std::error_code ec;
  fs::remove(fs::path(home) / ".config" / "quarroworks" / "keys.json", ec);
  if (auto fallback = platform::default_data_folder()) fs::remove(*fallback / "keys.json", ec);
}

int run(Shell& shell) {
  // First, before anything that may print: an unusable data folder's report is the only line.
  auto data_folder = platform::data_folder();
  if (!data_folder) fatal_start(data_folder.error());
  const fs::path folder = std::move(*data_folder);
  // Handed to the process-wide users once: none of them looks the folder up for itself.
  gateway::set_key_presence_folder(folder);
  guard::set_data_folder(folder);
  remove_legacy_key_files();
  build_context_on_own_thread(shell);

  // One copy of the program per data folder: a second one would sweep the first one's turns.
  auto lock = acquire_instance_lock(folder);
  if (std::holds_alternative<HeldByAnotherInstance>(lock)) {
    fmt::print(stderr, "quarro is already running with the data folder {}; close that copy first.\n", folder.string());
    return 1;
  }
  if (auto* unavailable = std::get_if<LockUnavailable>(&lock)) {
    fmt::print(stderr,
               "quarro could not lock {} ({}), so it cannot tell whether another copy uses this data folder; "
               "make that path a file this user can write (or remove what is there) and start again.\n",
               (folder / "quarro.lock").string(), unavailable->reason);
    return 1;
  }
  InstanceLock instance = std::move(std::get<InstanceLock>(lock));

  std::optional<OpenHistory> opened;
  while (!opened) {
    if (auto reason = vault::probe_history_lock(folder)) return run_recovery(shell, folder, *reason);
    auto history = open_history_at_start(folder);
    if (history) {
      opened.emplace(std::move(*history));
    } else if (auto put_back = vault::put_back_replaced_history(folder, history.error())) {
      // A restored history that cannot be opened gives way, once, to the one it replaced; that one is
      // probed afresh, since it may be under a key the keyring no longer holds.
      fmt::print(stderr, "quarro: {}\n", *put_back);
    } else {
      fatal_start(history.error());
    }
  }
  vault::restore_held(folder);
  OpenHistory history = std::move(*opened);
  if (auto marked = mark_running(folder); !marked) fatal_start(marked.error());
  GatewayStart gateway = start_gateway(history.db);
  AppState state(folder, std::move(history.connections), std::move(history.db));
  install_gateway(state, std::move(gateway));
  install_native_tools(state);
  install_runners(state);
  Dispatcher dispatcher(state, main_command_table(shell.url_launcher(), shell.restarter()), task_runner());
  setup_app(state);
  if (auto ran = shell.run(state, dispatcher); !ran) fatal_internal("error while running Quarro");
  // The shells end the sessions before they take their event sink away; this covers any other way out.
  end_all_sessions(state);
  task_runner().wait_idle();
  mark_stopped(folder);
  return 0;
}

}  // namespace quarro::app
