#include "app/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/fatal.h"
#include "app/gateway_startup.h"
#include "app/instance_lock.h"
#include "app/setup_hook.h"
#include "base/task_runner.h"
#include "base/text.h"
#include "platform/data_folder.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "vault/lock_probe.h"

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

}  // namespace

store::SharedDb open_shared_history() {
  auto folder = platform::data_folder();
  if (!folder) fatal_start(folder.error());
  auto path = *folder / "quarro.db";
  auto connection = store::open_history_db(path);
  if (!connection) fatal_start(connection.error());
  if (auto migrated = store::run_migrations(*connection); !migrated) {
    std::string message = migrated.error();
    *connection = {};  // closed before the report
    fatal_start(message);
  }
  for (const char* name : {"quarro.db", "quarro.db-wal", "quarro.db-shm"}) make_private(*folder / name);
  return store::SharedDb(std::move(*connection));
}

void remove_legacy_key_files() {
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return;
  std::error_code ec;
  fs::remove(fs::path(home) / ".config" / "quarroworks" / "keys.json", ec);
  if (auto fallback = platform::default_data_folder()) fs::remove(*fallback / "keys.json", ec);
}

int run(Shell& shell) {
  remove_legacy_key_files();
  build_context_on_own_thread(shell);

  // One copy of the program per data folder: a second one would sweep the first one's turns.
  std::optional<InstanceLock> instance;
  if (auto folder = platform::data_folder()) {
    auto lock = acquire_instance_lock(*folder);
    if (std::holds_alternative<HeldByAnotherInstance>(lock)) {
      fmt::print(stderr, "quarro is already running with the data folder {}; close that copy first.\n",
                 folder->string());
      return 1;
    }
    if (auto* held = std::get_if<InstanceLock>(&lock)) instance.emplace(std::move(*held));
  }

  if (auto reason = vault::probe_history_lock()) {
    fmt::print(stderr,
               "quarro: the history is locked: quarro.db is encrypted and {}. This build cannot unlock it yet; "
               "the file was left untouched.\n",
               vault::describe(*reason));
    return 1;
  }

  GatewayStart gateway = start_gateway();
  AppState state(open_shared_history());
  install_gateway(state, std::move(gateway));
  Dispatcher dispatcher(state, main_command_table(shell.url_launcher()), task_runner());
  setup_app(state);
  if (auto ran = shell.run(state, dispatcher); !ran) fatal_internal("error while running Quarro");
  task_runner().wait_idle();
  return 0;
}

}  // namespace quarro::app
