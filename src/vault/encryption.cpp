/*
 * Turns the history from plain to encrypted and back by writing a converted copy beside it,
 * checking that copy and swapping it in under the history's name. Encrypting takes two calls:
 * prepare_encryption checks the person's backup and leaves a new key in the pending slot, then
 * encrypt_my_history takes the key and converts. Both conversions refuse while a chat runs, keep
 * the store's gate closed from before the copy until they return, and end in the restart hook. The
 * key is stored before an encrypted file takes the history's name and deleted only after a plain
 * one has.
 */
#include "vault/encryption.h"

#include <fmt/format.h>

#include "base/try.h"
#include "platform/keyring.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "store/history_gate.h"
#include "base/home_path.h"
#include "store/turns.h"
#include "vault/conversion.h"
#include "vault/recovery_key.h"
#include "vault/steps.h"

namespace quarro::vault {
namespace {

namespace fs = std::filesystem;

// A missing file or a failed removal is passed over, so a clean-up does not hide the error its
// caller is about to return.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Runs at the prepare step and again at the conversion, because the history or the backup may have
// changed between the two calls.
std::expected<void, std::string> check_plain_backup(const fs::path& data_folder, const fs::path& backup) {
  const auto history = data_folder / store::kHistoryFileName;
  std::error_code error;
  // A failed query answers false as well, so a history that cannot be looked up is refused like a
  // missing one.
  if (!fs::exists(history, error)) return std::unexpected(std::string("There is no history to encrypt yet."));
  if (QUARRO_TRY(store::is_db_encrypted(history))) {
    return std::unexpected(std::string("Your history is already encrypted."));
  }
  if (!fs::exists(backup, error)) {
    return std::unexpected(std::string(
        "Quarro could not find the copy it just saved, so it will not convert anything. Save a copy again and retry."));
  }
  if (QUARRO_TRY(store::is_db_encrypted(backup))) {
    return std::unexpected(std::string(
        "The copy quarro saved is not a plain database, so it would not help you recover. Save a copy again and "
        "retry."));
  }
  // Read in a scope of its own, so that this connection is gone before the backup is opened and
  // compared.
  TableCounts counts;
  int version = 0;
  {
    auto connection = QUARRO_TRY(store::open_history_db(history));
    counts = QUARRO_TRY(count_table_rows(connection));
    version = QUARRO_TRY(read_user_version(connection));
  }
  // No key is given, as the backup must open as a plain database, and it is opened read-only
  // because it is the person's own way back.
  if (auto verified = verify_converted_copy(counts, version, backup, std::nullopt, store::OpenMode::ReadOnly);
      !verified) {
    return std::unexpected(
        fmt::format("The copy quarro saved does not match your history, so nothing was converted. {}", verified.error()));
  }
  // The history stays in place while its copy is written, so the folder needs room for a second
  // file of that size.
  return ensure_free_space(data_folder, file_size_or_zero(history));
}

// Writes and checks the converted copy at `target` under `key` (plain without one).
std::expected<void, std::string> write_checked_copy(const fs::path& history, const fs::path& target,
                                                    std::optional<std::string_view> key) {
  // Taken on the connection that also writes the copy; the finished copy is measured against these
  // values.
  TableCounts counts;
  int version = 0;
  {
    auto connection = QUARRO_TRY(store::open_history_db(history));
    counts = QUARRO_TRY(count_table_rows(connection));
    version = QUARRO_TRY(read_user_version(connection));
    (void)checkpoint_wal(connection);
    if (auto exported = export_converted_copy(connection, target, key); !exported) {
      remove_quietly(target);
      return exported;
    }
  }
  // The copy is opened again under the key it was written with, so one that does not open or match
  // is removed here and does not reach the swap.
  if (auto verified = verify_converted_copy(counts, version, target, key); !verified) {
    remove_quietly(target);
    return verified;
  }
  return {};
}

}  // namespace

bool chat_is_running(const store::SharedDb& db) {
  auto running = store::running_conversation_ids(db);
  return running && !running->empty();
}

// The hold comes first so that no new user gets in, and taking the lock once then waits for the
// one already inside. In the other order a new writer could slip in between. The caller must keep
// the result: dropping it ends the hold.
std::unique_ptr<store::HistoryGate::Hold> close_history_gate(const store::SharedDb& db) {
  auto hold = std::make_unique<store::HistoryGate::Hold>();
  (void)db.lock();
  return hold;
}

std::expected<EncryptionState, std::string> encryption_state(const fs::path& data_folder) {
  EncryptionState state;
  state.encrypted = QUARRO_TRY(store::is_db_encrypted(data_folder / store::kHistoryFileName));
  if (state.encrypted) {
    auto probe = platform::keyring().read(platform::kDatabaseKeyAccount);
    // Only the kind Unavailable counts as no secret store; one that failed the read in another way
    // did answer.
    state.keychain_available = probe || probe.error().kind != platform::KeyringError::Kind::Unavailable;
  } else {
    // Encryption is offered only where the key could be kept; nothing is asked of the person here.
    state.keychain_available = platform::keyring().ready_to_store(false).has_value();
  }
  return state;
}

// The text is returned only once the slot has accepted the key, so the person is not handed a
// recovery key that the conversion never had.
std::expected<std::string, std::string> prepare_encryption(const fs::path& data_folder, std::string_view backup_path) {
  QUARRO_TRY(check_plain_backup(data_folder, expand_home(backup_path)));
  auto made = QUARRO_TRY(generate_recovery_key());
  QUARRO_TRY(put_pending_recovery_key(made.key));
  return made.recovery_text;
}

std::expected<void, std::string> encrypt_my_history(const fs::path& data_folder, const store::SharedDb& db,
                                                    std::string_view backup_path, const RestartHook& restart) {
  // Asked before the key is taken, so this refusal leaves the pending key in its slot for the next
  // try.
  if (chat_is_running(db)) {
    return std::unexpected(std::string(
        "A chat is still working. Wait for it to finish, then turn encryption on — quarro has to restart to finish "
        "the job and that would stop it."));
  }
  auto key = QUARRO_TRY(take_pending_recovery_key());
  if (!key) {
    return std::unexpected(std::string("Quarro no longer has that recovery key. Start again from `encrypt my history`."));
  }
  QUARRO_TRY(check_plain_backup(data_folder, expand_home(backup_path)));
  const auto history = data_folder / store::kHistoryFileName;
  const auto converting = data_folder / kConvertingName;
  // An earlier run that was stopped midway may have left its copy under this name.
  remove_quietly(converting);
  const std::string key_hex = sql_key_hex(*key);
  // No copy is written for a key the keyring cannot keep (a locked one is asked to unlock here).
  QUARRO_TRY(check_db_key_storable());

  // Closed before the rows are copied: a message written after that would be missing from the file
  // swapped in.
  auto gate = close_history_gate(db);
  QUARRO_TRY(write_checked_copy(history, converting, key_hex));
  step_done("encrypt: write the copy");
  // The key is stored before the swap. A stop between the two leaves a plain history and an unused
  // key; the other order could leave an encrypted history whose key is kept nowhere.
  if (auto stored = store_db_key(key_hex); !stored) {
    // A copy under a key kept nowhere is of no use to anyone; it goes.
    remove_quietly(converting);
    step_done("encrypt: remove the copy");
    return stored;
  }
  // The stored key belongs to the copy alone, so when the swap fails both are removed.
  if (auto swapped = swap_in_database(data_folder, converting, kSupersededPrefix + utc_stamp()); !swapped) {
    (void)delete_db_key();
    remove_quietly(converting);
    step_done("encrypt: remove the copy");
    return std::unexpected(swapped.error());
  }
  (void)store::cache_db_key(key_hex);
  restart();
  return {};
}

// The key outlives the encrypted file: it is deleted last, so a stop before the swap leaves the
// old history with the key that opens it.
std::expected<void, std::string> decrypt_my_history(const fs::path& data_folder, const store::SharedDb& db,
                                                    const RestartHook& restart) {
  if (chat_is_running(db)) {
    return std::unexpected(std::string(
        "A chat is still working. Wait for it to finish — quarro has to restart to finish turning encryption off, "
        "and that would stop it."));
  }
  const auto history = data_folder / store::kHistoryFileName;
  if (!QUARRO_TRY(store::is_db_encrypted(history))) {
    return std::unexpected(std::string("Your history is not encrypted."));
  }
  QUARRO_TRY(ensure_free_space(data_folder, file_size_or_zero(history)));
  const auto converting = data_folder / kConvertingName;
  remove_quietly(converting);

  auto gate = close_history_gate(db);
  QUARRO_TRY(write_checked_copy(history, converting, std::nullopt));
  step_done("decrypt: write the copy");
  auto set_aside = QUARRO_TRY(swap_in_database(data_folder, converting, kSupersededPrefix + utc_stamp()));
  // The empty suffix is the set-aside database itself and the others are SQLite's side files,
  // which may not exist.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    remove_quietly(set_aside.string() + suffix);
    step_done(std::string("decrypt: remove the set-aside file") + suffix);
  }
  (void)store::clear_cached_db_key();
  (void)delete_db_key();
  restart();
  return {};
}

}  // namespace quarro::vault
