// The encryption commands as the front end reaches them, with the shell's restart recorded.
#include "app/vault_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/task_runner.h"
#include "platform/in_memory_keyring.h"
#include "store/db_key.h"
#include "vault/recovery_key.h"

namespace quarro::app {
namespace {

using nlohmann::json;

// Runs each test on its own temporary state and in-memory keyring. The cached database key and the
// pending recovery key live outside the fixture, so SetUp empties both after installing the
// keyring, and TearDown drops the key again so that one cached by an encrypting test does not
// reach the next.
class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_keyring(keyring);
    ASSERT_TRUE(store::clear_cached_db_key());
    ASSERT_TRUE(vault::take_pending_recovery_key());
  }
  void TearDown() override { ASSERT_TRUE(store::clear_cached_db_key()); }

  // An empty hook stands for a shell that cannot restart the application, which is the case the
  // conversions refuse.
  Dispatcher with_restart(vault::RestartHook restart) {
    return Dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; },
                                                 std::move(restart)),
                      runner};
  }

  // Held here as well as by the platform layer, so a test can read what the commands stored.
  std::shared_ptr<platform::InMemoryKeyring> keyring = platform::make_in_memory_keyring();
  test::TempDir temp;
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  int restarts = 0;
};

TEST_F(VaultCommands, EncryptRestartsAndStoresTheShownKey) {
  // The hook only counts, so the process carries on and the state after the conversion can still
  // be queried.
  auto dispatcher = with_restart([this] { ++restarts; });
  EXPECT_EQ(answer(dispatcher, "encryption_state")->dump(), R"({"encrypted":false,"keychain_available":true})");
  const std::string backup = (temp / "backup.db").string();
  {
    // The braces release the database lock before the next command is dispatched from this same
    // thread.
    auto guard = state->db.lock();
    // VACUUM INTO writes a complete copy of the database to a file that must not already hold
    // data. Both encryption commands below are given this path.
    ASSERT_TRUE(guard && (*guard)->exec(fmt::format("VACUUM INTO '{}'", backup)));
  }
  auto recovery = answer(dispatcher, "prepare_encryption", {{"backupPath", backup}});
  ASSERT_TRUE(recovery) << recovery.error();
  EXPECT_EQ(answer(dispatcher, "encrypt_my_history", {{"backupPath", backup}}), json(nullptr));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(answer(dispatcher, "encryption_state")->dump(), R"({"encrypted":true,"keychain_available":true})");
  // The text handed out by prepare_encryption must parse to the very key now in the keyring;
  // otherwise the person would have written down a key that does not open the history.
  auto key = vault::parse_recovery_key(recovery->get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(keyring->read(platform::kDatabaseKeyAccount).value(), vault::sql_key_hex(*key));
}

TEST_F(VaultCommands, RevealWithoutAFileManagerNamesIt) {
  auto dispatcher = with_restart({});
  // With a bus address where nothing listens and a PATH without programs, neither way of reaching
  // a file manager can work, so the error text is the same on any machine.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string());
  test::ScopedEnv path("PATH", (temp / "no-programs").string());
  auto shown = answer(dispatcher, "reveal_data_dir");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().starts_with("could not open the file manager: ")) << shown.error();
}

TEST_F(VaultCommands, WithoutARestartTheConversionsRefuse) {
  auto dispatcher = with_restart({});
  const std::string refusal =
      "Quarro cannot restart itself here, and converting needs a restart. Nothing has been changed — your history is "
      "exactly as it was.";
  // The test never creates /x, yet the answer is the restart refusal and not a complaint about the
  // path.
  EXPECT_EQ(answer(dispatcher, "encrypt_my_history", {{"backupPath", "/x"}}).error(), refusal);
  EXPECT_EQ(answer(dispatcher, "decrypt_my_history").error(), refusal);
  EXPECT_EQ(answer(dispatcher, "restore_my_history", {{"path", "/x"}, {"key", nullptr}}).error(), refusal);
  // Inspecting, reporting and exporting convert nothing, so they work without a hook. The
  // inspected file is the test state's own database, which is why the counts are zero; the
  // expected text also pins the schema version and has to move with it.
  EXPECT_EQ(answer(dispatcher, "inspect_restore_file", {{"path", (temp / "quarro.db").string()}, {"key", nullptr}})->dump(),
            R"({"encrypted":false,"needs_key":false,"conversations":0,"messages":0,"schema_version":34})");
  EXPECT_EQ(answer(dispatcher, "data_folder_info")->at("conversations"), 0);
  EXPECT_EQ(answer(dispatcher, "export_would_land_in_workspace", {{"path", "/tmp/x"}}), json(nullptr));
  EXPECT_EQ(answer(dispatcher, "export_data_jsonl", {{"path", (temp / "out.jsonl").string()}}), json(0));
  EXPECT_TRUE(answer(dispatcher, "export_data_snapshot", {{"path", (temp / "out.db").string()}}));
  // Preparing is not refused for want of a restart either: the call gets as far as the check for
  // its missing argument.
  EXPECT_EQ(answer(dispatcher, "prepare_encryption").error(),
            "command prepare_encryption missing required key backupPath");
}

}  // namespace
}  // namespace quarro::app
