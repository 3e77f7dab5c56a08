// The recovery key typed into the recovery window, its try counter, and starting fresh.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "vault/lock_probe.h"
#include "vault/recovery.h"
#include "vault/recovery_key.h"
#include "vault_fixture.h"

namespace quarro::vault::test {
namespace {

namespace fs = std::filesystem;

// Starts each test with a history encrypted under one key and no item in the keyring, so it is
// locked until a test supplies the key. Restarts and pauses are only counted, which lets a hundred
// wrong tries run without waiting.
class RecoveryTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // The try counter belongs to the process, not to the fixture. A count left over from another
    // test would shift the pauses and the messages here.
    failed_recovery_tries().store(0);
    right_.fill(0x11);
    wrong_.fill(0x22);
    // The file does not exist yet, so opening it with a key and writing a table creates it
    // encrypted. The connection closes at the end of SetUp, so no test starts with the file held
    // open.
    auto connection = store::open_db_with_key(history(), sql_key_hex(right_));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  }
  void TearDown() override {
    failed_recovery_tries().store(0);
    VaultTest::TearDown();
  }
  fs::path history() const { return dir_ / "quarro.db"; }
  // Sends the key through its text form, as a user would type it, so parsing is part of every try.
  std::expected<void, std::string> try_key(const DatabaseKey& key) {
    return try_recovery_key(dir_.path(), recovery_key_text(key), restart_, [this] { ++pauses_; });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename().string());
    // Directory order is unspecified, and the tests compare the list and pick names by position.
    std::ranges::sort(out);
    return out;
  }

  DatabaseKey right_{};
  DatabaseKey wrong_{};
  int restarts_ = 0;
  int pauses_ = 0;
  RestartHook restart_ = [this] { ++restarts_; };
};

TEST_F(RecoveryTest, ProbeReasonsFollowTheKeyring) {
  using Kind = LockReason::Kind;
  // The keyring answers but holds no item, which is a different reason from a keyring that fails
  // to answer.
  EXPECT_EQ(probe_history_lock(dir_.path())->kind, Kind::NoKey);
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, sql_key_hex(wrong_)));
  EXPECT_EQ(probe_history_lock(dir_.path())->kind, Kind::WrongKey);
  // The wrong key may be cached by the probe above. Unless it is dropped, the next probe could use
  // it and never meet the failing keyring.
  ASSERT_TRUE(store::clear_cached_db_key());
  keyring_->fail_with(platform::KeyringError{platform::KeyringError::Kind::Failed, "the item is locked"});
  auto refused = probe_history_lock(dir_.path());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Kind::Refused);
  EXPECT_EQ(refused->detail, "Failed to read the database key: the item is locked");
  keyring_->fail_with(std::nullopt);
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, sql_key_hex(right_)));
  // No reason at all means the history is not locked. The cache is not cleared after the refusal,
  // so a failed read must not be remembered as an answer.
  EXPECT_EQ(probe_history_lock(dir_.path()), std::nullopt);
}

TEST_F(RecoveryTest, FailedTriesCountPauseAndStopAtTheLimit) {
  const std::string mistyped = "That key does not open this history. Check for a mistyped character and try again.";
  auto left = [](int n) {
    return fmt::format(
        "That key does not open this history. {} tries left before quarro pauses — quitting and reopening it clears "
        "that.",
        n);
  };
  const std::string limit =
      "That is 100 tries without a match, so quarro has stopped for now in case something other than you is "
      "guessing. Quit quarro and open it again to carry on — your history is untouched and your key still works.";
  struct Expect {
    int pauses;
    std::string text;
  };
  // The first four wrong keys cost nothing and each later one pauses once, so try n has n - 4
  // pauses behind it: 1 at the fifth, 86 at the 90th, 96 at the 100th. From the 90th on the text
  // counts down 100 - n. The 101st is turned away without a pause, so the number stays at 96.
  const std::map<int, Expect> checks = {
      {1, {0, mistyped}},  {4, {0, mistyped}},  {5, {1, mistyped}},  {89, {85, mistyped}},
      {90, {86, left(10)}}, {100, {96, left(0)}}, {101, {96, limit}},
  };
  for (int n = 1; n <= 101; ++n) {
    auto tried = try_key(wrong_);
    ASSERT_FALSE(tried) << n;
    // Malformed text is refused before it counts as a try. If it counted, the next wrong key would
    // be the fifth instead of the fourth and would already pause. The 8 in the message leaves out
    // the space.
    if (n == 3) {
      EXPECT_EQ(try_recovery_key(dir_.path(), "too short", restart_, [] {}).error(),
                "A recovery key is 52 characters, in 13 groups of 4. That one has 8.");
    }
    if (auto check = checks.find(n); check != checks.end()) {
      EXPECT_EQ(tried.error(), check->second.text) << n;
      EXPECT_EQ(pauses_, check->second.pauses) << n;
    }
  }
  // The limit is checked before the key is tried, so a correct key gets the same answer.
  EXPECT_EQ(try_key(right_).error(), limit) << "even the right key waits for a new start";
  EXPECT_EQ(restarts_, 0);
}

TEST_F(RecoveryTest, RightKeyResetsTheCountIsStoredAndRestarts) {
  ASSERT_FALSE(try_key(wrong_));
  ASSERT_FALSE(try_key(wrong_));
  EXPECT_EQ(failed_recovery_tries().load(), 2u);
  ASSERT_TRUE(try_key(right_));
  // A match clears the count, so earlier slips do not bring the limit closer later on.
  EXPECT_EQ(failed_recovery_tries().load(), 0u);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(keyring_->read(platform::kDatabaseKeyAccount).value(), sql_key_hex(right_));
  EXPECT_EQ(probe_history_lock(dir_.path()), std::nullopt);
}

TEST_F(RecoveryTest, AKeyringThatWillNotSaveKeepsTheKeyForThisProcessOnly) {
  keyring_->fail_with(platform::KeyringError{platform::KeyringError::Kind::Failed, "denied"});
  // The key is tried on the history first and saved second, so the message can say that it fits.
  // There is no restart, because a new process would have to ask for the key again.
  EXPECT_EQ(try_key(right_).error(),
            "That key opened your history, but quarro could not save it to the keyring of this computer, so it would "
            "ask again next time. Failed to store the database key: denied");
  EXPECT_EQ(restarts_, 0);
  // The keyring is still failing here, so only the cache can have supplied the key.
  EXPECT_EQ(probe_history_lock(dir_.path()), std::nullopt) << "the cached key opens it now";
}

TEST_F(RecoveryTest, StartFreshSetsEveryFileAsideAndKeepsTheKeyringItem) {
  // The stored key does not open the history, so the history counts as locked and may be set
  // aside.
  ASSERT_TRUE(keyring_->write(platform::kDatabaseKeyAccount, sql_key_hex(wrong_)));
  // A connection still open keeps the log and index beside the file.
  auto open = store::open_db_with_key(history(), sql_key_hex(right_));
  // This row is written to the log while the connection stays open, so the log has to travel with
  // the database for the row to survive.
  ASSERT_TRUE(open && open->exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(fs::exists(dir_ / "quarro.db-wal"));
  ASSERT_TRUE(start_fresh(dir_.path(), restart_));
  EXPECT_EQ(restarts_, 1);
  auto after = names();
  // Exactly the three moved files remain: no new history is created before the restart.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[0].starts_with("quarro.db.locked-"));
  // SQLite finds the log and index by adding these endings to the database's name, so all three
  // must be given the same new stem.
  EXPECT_EQ(after[1], after[0] + "-shm");
  EXPECT_EQ(after[2], after[0] + "-wal");
  EXPECT_TRUE(keyring_->read(platform::kDatabaseKeyAccount).value()) << "it may be the set-aside file's only key";
  auto kept = store::open_db_with_key(dir_ / after[0], sql_key_hex(right_));
  ASSERT_TRUE(kept) << kept.error();
}

TEST_F(RecoveryTest, StartFreshRefusesAPlainHistoryAndASilentKeyring) {
  keyring_->fail_with(platform::KeyringError{platform::KeyringError::Kind::Failed, "locked"});
  auto before = names();
  // Without an answer from the keyring it is unknown whether the right key is there, so a history
  // that may still open is not moved away.
  EXPECT_EQ(start_fresh(dir_.path(), restart_).error(),
            "The keyring did not hand over the history's key (Failed to read the database key: locked), so quarro "
            "set nothing aside. Nothing has been changed — your history is exactly as it was.");
  EXPECT_EQ(names(), before);
  quarro::test::TempDir plain;
  // The keyring is still failing, so the answer for a folder without a history does not depend on
  // it.
  EXPECT_EQ(start_fresh(plain.path(), restart_).error(), "That database is not locked.");
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
}  // namespace quarro::vault::test
