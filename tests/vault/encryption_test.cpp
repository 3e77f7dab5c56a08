// Turning encryption on and off in a temporary data folder, with the restart recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "platform/keyring.h"
#include "store/conversations.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "temp_dir.h"
#include "vault/conversion.h"
#include "vault/encryption.h"
#include "vault/recovery_key.h"
#include "vault_fixture.h"

namespace quarro::vault::test {
namespace {

namespace fs = std::filesystem;

using EncryptionTest = HistoryTest;

// An absent history file is answered as not encrypted rather than as an error. The keyring is made
// to fail only after the first answers, so the last line shows that the keyring is asked anew and
// that its failure shows up as a flag, not as an error.
TEST_F(EncryptionTest, StateOfAMissingPlainAndEncryptedHistory) {
  quarro::test::TempDir empty;
  auto missing = encryption_state(empty.path());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->encrypted);
  EXPECT_TRUE(missing->keychain_available);
  EXPECT_FALSE(encryption_state(dir_.path()).value().encrypted);
  keyring_->fail_with(platform::KeyringError{platform::KeyringError::Kind::Unavailable, "no bus"});
  EXPECT_FALSE(encryption_state(dir_.path()).value().keychain_available);
}

// The history and the copy are checked before a key is made, so a refusal has nothing to undo. The
// copies fail at three stages: finding the file, opening it as a plain database, and comparing its
// row counts with the history's.
TEST_F(EncryptionTest, PrepareRefusals) {
  const std::string junk = (dir_ / "junk.db").string();
  quarro::test::write_file(junk, std::string(64, 'j'));
  const std::string lacking = (dir_ / "lacking.db").string();
  save_backup();
  fs::copy_file(backup(), lacking);
  {
    // The inner scope closes this connection before the copy is compared. Deleting one of the
    // three messages gives the 2 against 3 that the expected text names.
    auto connection = store::open_db_with_key(lacking, std::nullopt);
    // The totals row the delete drops is put back, so that the messages are the difference found.
    ASSERT_TRUE(connection && connection->exec("DELETE FROM messages WHERE id = 'm0'; INSERT INTO conversation_totals "
                                               "(conversation_id) SELECT id FROM conversations"));
  }
  struct Case {
    const char* label;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"vanished copy", (dir_ / "gone.db").string(),
       "Quarro could not find the copy it just saved, so it will not convert anything. Save a copy again and retry."},
      {"not SQLite", junk,
       "The copy quarro saved is not a plain database, so it would not help you recover. Save a copy again and "
       "retry."},
      {"other row counts", lacking,
       "The copy quarro saved does not match your history, so nothing was converted. `messages` has 2 rows in the "
       "copy and 3 in the original. Nothing has been changed — your history is exactly as it was."},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_encryption(dir_.path(), c.path);
    ASSERT_FALSE(prepared) << c.label;
    EXPECT_EQ(prepared.error(), c.error) << c.label;
    // Taking also empties the slot, so a key left by one case could not be blamed on the next.
    EXPECT_EQ(take_pending_recovery_key().value(), std::nullopt) << c.label;
  }
  // SQLite creates a missing file on an ordinary open, so a mistyped path would otherwise leave an
  // empty database behind.
  EXPECT_FALSE(fs::exists(dir_ / "gone.db")) << "a picked file is never created";
  quarro::test::TempDir empty;
  // The copy handed over here is a good one, so the refusal comes from the folder that holds no
  // history.
  EXPECT_EQ(prepare_encryption(empty.path(), backup().string()).error(), "There is no history to encrypt yet.");
}

// A leading tilde is resolved through HOME, which is pointed at the test folder for the length of
// this test.
TEST_F(EncryptionTest, PrepareFindsACopyUnderHome) {
  save_backup();
  quarro::test::ScopedEnv home("HOME", dir_.path().string());
  auto prepared = prepare_encryption(dir_.path(), "~/backup.db");
  ASSERT_TRUE(prepared) << prepared.error();
  // The answer is the key's text form: 13 groups of 4 symbols with 12 hyphens between them, 52 +
  // 12 = 64 characters.
  EXPECT_EQ(prepared->size(), 64u) << *prepared;
}

// Two conditions stand before any conversion: a key waiting in the pending slot, and no message
// still marked running.
TEST_F(EncryptionTest, EncryptNeedsAPreparedKeyAndWaitsForRunningChats) {
  save_backup();
  // The saved copy exists, but nothing has been prepared yet, so the pending slot is empty.
  EXPECT_EQ(encrypt_my_history(dir_.path(), *db_, backup().string(), restart_).error(),
            "Quarro no longer has that recovery key. Start again from `encrypt my history`.");
  ASSERT_TRUE(prepare_encryption(dir_.path(), backup().string()));
  add_message("r", "running");
  EXPECT_EQ(encrypt_my_history(dir_.path(), *db_, backup().string(), restart_).error(),
            "A chat is still working. Wait for it to finish, then turn encryption on — quarro has to restart to "
            "finish the job and that would stop it.");
  // The history is plain, yet the answer is about the chat: the check for running chats comes
  // ahead of the one for whether there is anything to decrypt.
  EXPECT_EQ(decrypt_my_history(dir_.path(), *db_, restart_).error(),
            "A chat is still working. Wait for it to finish — quarro has to restart to finish turning encryption off, "
            "and that would stop it.");
  // The refused attempt must not use up the key, or the user would hold a recovery key that no
  // longer belongs to anything.
  EXPECT_TRUE(take_pending_recovery_key().value().has_value()) << "the key waits for the chat to end";
  EXPECT_EQ(restarts_, 0);
}

// A keyring that cannot keep the key: encryption is not offered, and an encryption asked for anyway
// writes no copy; one whose store fails only at the write leaves no copy behind. The history stays
// plain and whole either way.
TEST_F(EncryptionTest, AKeyringThatCannotKeepTheKeyLeavesNoCopy) {
  const platform::KeyringError no_place{platform::KeyringError::Kind::Failed, "the keyring has no place to keep keys"};
  save_backup();
  // The first pass has a keyring that admits it cannot store, the second one that looks ready and
  // fails only when the key is written. Both must end with the same error and the same untouched
  // history.
  for (const bool seems_ready : {false, true}) {
    SCOPED_TRACE(seems_ready ? "fails at the write" : "cannot store");
    keyring_->refuse_writes(no_place, seems_ready);
    EXPECT_EQ(encryption_state(dir_.path()).value().keychain_available, seems_ready);
    // A key is prepared again on each pass, so the second does not depend on whether the failed
    // encryption used up the first one. Preparing works even while the keyring is reported as
    // unavailable.
    ASSERT_TRUE(prepare_encryption(dir_.path(), backup().string()));
    EXPECT_EQ(encrypt_my_history(dir_.path(), *db_, backup().string(), restart_).error(),
              "Failed to store the database key: the keyring has no place to keep keys");
    EXPECT_FALSE(fs::exists(dir_ / kConvertingName)) << "no copy is left for a key kept nowhere";
    EXPECT_FALSE(store::is_db_encrypted(history()).value());
    EXPECT_EQ(restarts_, 0);
  }
  // With the refusal lifted the keyring is available again, so the earlier answer was not
  // remembered.
  keyring_->refuse_writes(std::nullopt);
  EXPECT_TRUE(encryption_state(dir_.path()).value().keychain_available);
}

// Follows one history through encryption, an imitated new start and decryption, checking at each
// stage the file, the keyring item, the pending slot and the files set aside.
TEST_F(EncryptionTest, EncryptThenDecryptRoundTrip) {
  save_backup();
  ASSERT_TRUE(prepare_encryption(dir_.path(), backup().string()));
  // A second prepare replaces the key of the first. Only this text is kept, and it is compared
  // with the stored key further down.
  auto recovery = prepare_encryption(dir_.path(), backup().string());
  ASSERT_TRUE(recovery) << recovery.error();
  // While the restart runs, the shared connection's lock waits at the gate.
  std::future<bool> waiter;
  RestartHook restart = [&] {
    ++restarts_;
    // The lock is tried on another thread because waiting for it inside the hook would block the
    // hook itself. The future lives outside the lambda: the destructor of a future from std::async
    // waits for its task, and here the task cannot end until the hook has returned.
    waiter = std::async(std::launch::async, [this] { return db_->lock().has_value(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  };
  auto encrypted = encrypt_my_history(dir_.path(), *db_, backup().string(), restart);
  ASSERT_TRUE(encrypted) << encrypted.error();
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(waiter.get()) << "the gate opens again once the hook returns";
  EXPECT_TRUE(store::is_db_encrypted(history()).value());
  auto stored = keyring_->read(platform::kDatabaseKeyAccount).value();
  ASSERT_TRUE(stored);
  // The keyring holds hex while the user holds grouped text, so the text is parsed and turned into
  // hex before the two are compared.
  auto parsed = parse_recovery_key(*recovery);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(sql_key_hex(*parsed), *stored) << "the second prepare's key was used and is the stored one";
  EXPECT_EQ(messages_in(history(), *stored), 3);
  auto aside = set_aside_files(kSupersededPrefix);
  ASSERT_EQ(aside.size(), 3u) << "the shared connection kept the log and index, which moved along";
  // The first name is the database itself, still plain and still holding all three messages; the
  // other two are its log and index.
  EXPECT_EQ(messages_in(dir_ / aside[0], std::nullopt), 3);
  EXPECT_EQ(take_pending_recovery_key().value(), std::nullopt);
  EXPECT_TRUE(encryption_state(dir_.path()).value().encrypted);
  // The copy is still valid, so this refusal comes from the state of the history alone.
  EXPECT_EQ(prepare_encryption(dir_.path(), backup().string()).error(), "Your history is already encrypted.");
  EXPECT_TRUE(fs::exists(backup())) << "the saved copy is never removed";

  // The next start: the set-aside copy swept, the key read from the keyring.
  db_.reset();
  for (const auto& name : aside) fs::remove(dir_ / name);
  // The cache lasts as long as the process. Without emptying it, the reopening below could succeed
  // on the remembered key and prove nothing about the keyring.
  ASSERT_TRUE(store::clear_cached_db_key());
  auto reopened = store::open_history_db(history());
  ASSERT_TRUE(reopened) << reopened.error();
  db_.emplace(std::move(*reopened));

  auto decrypted = decrypt_my_history(dir_.path(), *db_, restart_);
  ASSERT_TRUE(decrypted) << decrypted.error();
  // One restart was counted by the local hook above, the second by the fixture's own.
  EXPECT_EQ(restarts_, 2);
  EXPECT_FALSE(store::is_db_encrypted(history()).value());
  EXPECT_EQ(messages_in(history(), std::nullopt), 3);
  EXPECT_TRUE(set_aside_files(kSupersededPrefix).empty()) << "the encrypted copy is deleted at once";
  EXPECT_EQ(keyring_->read(platform::kDatabaseKeyAccount).value(), std::nullopt);
  // Reading asks for the key the way the store does, so a key still cached after the item was
  // deleted would show up here.
  EXPECT_EQ(store::read_db_key().value(), std::nullopt) << "the cache was emptied";
  EXPECT_EQ(decrypt_my_history(dir_.path(), *db_, restart_).error(), "Your history is not encrypted.");
}

}  // namespace
}  // namespace quarro::vault::test
