// Runs one history conversion in a process of its own and dies by SIGKILL right after its n-th step.
//   vault_crash_helper encrypt|decrypt|restore|fresh DATA_FOLDER N [FILE [RECOVERY_KEY]]
// N = 0 runs to the end. Each step done is printed as "step: {name}", a restart as "restart", and
// the recovery key that encryption shows as "recovery key: {text}".
// `vault_crash_helper forget DATA_FOLDER 0` deletes the history's keyring item (a locked history
// for the end-to-end tests); `vault_crash_helper leave-log DATA_FOLDER 0 KEY_HEX` adds a
// conversation and ends without closing, so the history keeps a log and an index beside it.
// `vault_crash_helper export DATA_FOLDER N FILE` writes a database export to FILE and prints "exported";
// N = -1 dies instead once any file in FILE's folder holds 256 KiB, while the copy is being written.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "store/history_db.h"
#include "store/shared_db.h"
#include "vault/data_export.h"
#include "vault/encryption.h"
#include "vault/recovery.h"
#include "vault/recovery_key.h"
#include "vault/restore.h"
#include "vault/steps.h"

namespace {

long kill_at = 0;
long steps = 0;

void on_step(std::string_view step) {
  std::printf("step: %.*s\n", static_cast<int>(step.size()), step.data());
  std::fflush(stdout);
  if (++steps == kill_at) ::raise(SIGKILL);
}

[[noreturn]] void restart() {
  std::puts("restart");
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::_Exit(3);
}

// The shared connection as start-up opens it: the conversions wait for it at their gate.
quarro::store::SharedDb open_shared(const std::filesystem::path& folder) {
  auto factory = quarro::store::ConnectionFactory::for_file(folder / quarro::store::kHistoryFileName);
  if (!factory) fail(factory.error());
  auto connection = quarro::store::open_current_history(*factory);
  if (!connection) fail(connection.error());
  return quarro::store::SharedDb(std::move(*connection));
}

// Dies by SIGKILL as soon as a file in `folder` reaches 256 KiB.
void kill_while_written(const std::filesystem::path& folder) {
  std::thread([folder] {
    while (true) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (std::error_code ignored; entry.file_size(ignored) >= 256 * 1024) ::raise(SIGKILL);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarro;
  if (argc < 4) fail("usage: vault_crash_helper OPERATION DATA_FOLDER N [FILE [RECOVERY_KEY]]");
  const std::string_view operation = argv[1];
  const std::filesystem::path folder = argv[2];
  kill_at = std::strtol(argv[3], nullptr, 10);
  const std::string file = argc > 4 ? argv[4] : "";
  const std::optional<std::string_view> key = argc > 5 ? std::optional<std::string_view>(argv[5]) : std::nullopt;
  vault::observe_steps(on_step);
  std::expected<void, std::string> done;
  if (operation == "forget") {
    auto forgotten = vault::delete_db_key();
    if (!forgotten) fail(forgotten.error());
    return 0;
  }
  if (operation == "leave-log") {
    auto connection = store::open_db_with_key(folder / store::kHistoryFileName, file);
    if (!connection) fail(connection.error());
    auto added = connection->exec(
        "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('late', 't', 'm', 'x', 'x')");
    if (!added) fail(added.error());
    std::_Exit(0);
  }
  if (operation == "export") {
    if (kill_at < 0) kill_while_written(std::filesystem::path(file).parent_path());
    auto factory = store::ConnectionFactory::for_file(folder / store::kHistoryFileName);
    if (!factory) fail(factory.error());
    auto exported = vault::export_data_snapshot(*factory, file);
    if (!exported) fail(exported.error());
    std::puts("exported");
    return 0;
  }
  if (operation == "fresh") {
    done = vault::start_fresh(folder, restart);
  } else {
    auto db = open_shared(folder);
    if (operation == "encrypt") {
      auto shown = vault::prepare_encryption(folder, file);
      if (!shown) fail(shown.error());
      std::printf("recovery key: %s\n", shown->c_str());
      std::fflush(stdout);
      done = vault::encrypt_my_history(folder, db, file, restart);
    } else if (operation == "decrypt") {
      done = vault::decrypt_my_history(folder, db, restart);
    } else if (operation == "restore") {
      done = vault::restore_my_history(folder, db, file, key, restart);
    } else {
      fail("unknown operation");
    }
  }
  if (!done) fail(done.error());
  fail("the operation ended without a restart");
}
