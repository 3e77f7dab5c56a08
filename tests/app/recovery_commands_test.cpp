// The recovery window's four commands as its page reaches them, with the restart recorded.
#include "app/recovery_commands.h"

#include <gtest/gtest.h>

#include "app/bridge.h"
#include "platform/in_memory_keyring.h"
#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "temp_dir.h"
#include "vault/recovery_key.h"

namespace quarro::app {
namespace {

using nlohmann::json;

// Each test begins with a history encrypted under `right` and an empty keyring, so the history is
// locked. The dispatcher takes the folder, the runner and a lambda that counts into `restarts`, so
// it must stay declared after all three: it is then built last of them and destroyed first.
class RecoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_keyring(keyring);
    // The cached key and the count of failed tries outlive a test, so both are reset on the way in
    // and out.
    ASSERT_TRUE(store::clear_cached_db_key());
    vault::failed_recovery_tries().store(0);
    right.fill(0x11);
    wrong.fill(0x22);
    auto connection = store::open_db_with_key(temp / "quarro.db", vault::sql_key_hex(right));
    ASSERT_TRUE(connection) << connection.error();
    // SQLite leaves a new database file empty until something is stored. The table puts pages on
    // disk that a wrong key fails to read.
    ASSERT_TRUE(connection->exec("CREATE TABLE t(x)"));
  }
  void TearDown() override {
    ASSERT_TRUE(store::clear_cached_db_key());
    vault::failed_recovery_tries().store(0);
  }

  // Blocks until the answer is there. The dispatcher is a parameter because one test brings its
  // own, without a restart.
  CommandResult ask(RecoveryDispatcher& dispatcher, std::string name, json args = json::object()) {
    return call(dispatcher, std::move(name), std::move(args)).get();
  }

  std::shared_ptr<platform::InMemoryKeyring> keyring = platform::make_in_memory_keyring();
  quarro::test::TempDir temp;
  TaskRunner runner;
  int restarts = 0;
  RecoveryDispatcher dispatcher{temp.path(), [this] { ++restarts; }, runner, [] {}};
  vault::DatabaseKey right{};
  vault::DatabaseKey wrong{};
};

TEST_F(RecoveryCommands, LockReasonFollowsTheKeyringAsTaggedJson) {
  EXPECT_EQ(ask(dispatcher, "lock_reason")->dump(), R"({"kind":"NoKey"})");
  ASSERT_TRUE(keyring->write(platform::kDatabaseKeyAccount, vault::sql_key_hex(wrong)));
  EXPECT_EQ(ask(dispatcher, "lock_reason")->dump(), R"({"kind":"WrongKey"})");
  // The wrong key was read a moment ago. Dropping the cached one sends the next answer back to the
  // keyring, which now fails.
  ASSERT_TRUE(store::clear_cached_db_key());
  keyring->fail_with(platform::KeyringError{platform::KeyringError::Kind::Failed, "the item is locked"});
  EXPECT_EQ(ask(dispatcher, "lock_reason")->dump(),
            R"({"kind":"Refused","detail":"Failed to read the database key: the item is locked"})");
  keyring->fail_with(std::nullopt);
  ASSERT_TRUE(keyring->write(platform::kDatabaseKeyAccount, vault::sql_key_hex(right)));
  EXPECT_EQ(ask(dispatcher, "lock_reason")->dump(), "null");
}

TEST_F(RecoveryCommands, OnlyTheFourCommandsAnswer) {
  EXPECT_EQ(*ask(dispatcher, "locked_data_dir"), json(temp.path().string()));
  // `Lock_reason` differs from a real command only in the case of one letter: names must match
  // exactly.
  for (const char* other : {"ping", "encryption_state", "list_conversations", "Lock_reason"})
    EXPECT_EQ(ask(dispatcher, other).error(), fmt::format("Command {} not found", other));
  EXPECT_EQ(ask(dispatcher, "try_recovery_key").error(), "command try_recovery_key missing required key key");
}

TEST_F(RecoveryCommands, KeysAreTriedAndTheRightOneRestarts) {
  EXPECT_EQ(ask(dispatcher, "try_recovery_key", {{"key", vault::recovery_key_text(wrong)}}).error(),
            "That key does not open this history. Check for a mistyped character and try again.");
  // Three characters fail on length alone, with a message that counts them.
  EXPECT_EQ(ask(dispatcher, "try_recovery_key", {{"key", "abc"}}).error(),
            "A recovery key is 52 characters, in 13 groups of 4. That one has 3.");
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(*ask(dispatcher, "try_recovery_key", {{"key", vault::recovery_key_text(right)}}), json(nullptr));
  EXPECT_EQ(restarts, 1);
  // The keyring started empty, so the command itself stored this key.
  EXPECT_EQ(keyring->read(platform::kDatabaseKeyAccount).value(), vault::sql_key_hex(right));
}

TEST_F(RecoveryCommands, StartFreshSetsTheHistoryAsideAndRestarts) {
  EXPECT_EQ(*ask(dispatcher, "start_fresh"), json(nullptr));
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(std::filesystem::exists(temp / "quarro.db"));
  // The keyring still holds no key; the answer is null because no history is left in its place to
  // unlock.
  EXPECT_EQ(ask(dispatcher, "lock_reason")->dump(), "null") << "the next start begins empty";
}

TEST_F(RecoveryCommands, WithoutARestartTheWaysOutRefuseAndChangeNothing) {
  RecoveryDispatcher stuck(temp.path(), {}, runner, [] {});
  const std::string refusal =
      "Quarro cannot restart itself here, and unlocking needs a restart. Nothing has been changed — your history is "
      "exactly as it was.";
  EXPECT_EQ(ask(stuck, "start_fresh").error(), refusal);
  EXPECT_EQ(ask(stuck, "try_recovery_key", {{"key", vault::recovery_key_text(right)}}).error(), refusal);
  EXPECT_TRUE(std::filesystem::exists(temp / "quarro.db"));
  // The read succeeds and finds nothing: even the right key was refused before being stored.
  EXPECT_FALSE(keyring->read(platform::kDatabaseKeyAccount).value());
}

}  // namespace
}  // namespace quarro::app
