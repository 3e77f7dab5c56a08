#include "vault/restore.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/try.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "store/history_format.h"
#include "store/migrations.h"
#include "base/home_path.h"
#include "store/schema_steps.h"
#include "vault/conversion.h"
#include "vault/recovery_key.h"
#include "vault/steps.h"

namespace quarro::vault {
namespace {

namespace fs = std::filesystem;

// The typed recovery key as hexadecimal key text; nullopt for a missing or blank one.
std::expected<std::optional<std::string>, std::string> read_typed_key(std::optional<std::string_view> typed) {
  if (!typed) return std::nullopt;
  auto trimmed = trim_unicode(*typed);
  if (trimmed.empty()) return std::nullopt;
  return sql_key_hex(QUARRO_TRY(parse_recovery_key(trimmed)));
}

// A copy is brought in whole or not at all: its structure is checked page by page before it can
// replace anything, since a damaged copy would open and count fine and then fail the person's
// conversations. The check reads the file once, and the file's bytes bound its time.
std::expected<void, std::string> check_copy_whole(const store::Connection& connection) {
  if (auto checked = store::quick_check(connection); !checked)
    return std::unexpected(fmt::format(
        "That copy is damaged (SQLite found: {}), so quarro will not bring it in. Your current history stays as it "
        "is.",
        checked.error()));
  return {};
}

// The header of a plain copy as SQLite writes it: the twenty bytes it keeps reserved are zero. SQLite
// itself reads past a changed one.
// Read through the connection's own file layer: a descriptor of ours would drop its locks on close.
std::expected<void, std::string> check_plain_header(const store::Connection& connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return std::unexpected(std::string("That file is not a database quarro can read."));
  unsigned char header[100] = {};
  const bool whole = file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK;
  if (whole && std::all_of(header + 72, header + 92, [](unsigned char b) { return b == 0; })) return {};
  return std::unexpected(std::string(
      "That copy is damaged (its header has been changed), so quarro will not bring it in. Your current history stays "
      "as it is."));
}

// Another program's file with tables of the same names would pass the counts and then fail every
// start; so would a history with messages whose conversation is gone, which start-up refuses.
std::expected<void, std::string> check_opens_as_history(const store::Connection& connection) {
  if (!store::check_history_format(connection))
    return std::unexpected(std::string(
        "That is a database, but not one of quarro's — its tables are not the ones a quarro history has."));
  if (const auto orphans = store::orphaned_message_count(connection).value_or(0); orphans > 0)
    return std::unexpected(fmt::format(
        "That copy has {} {} whose conversation is missing, so quarro could not open it. Your current history stays "
        "as it is.",
        orphans, orphans == 1 ? "message" : "messages"));
  return {};
}

std::expected<HistoryFileInfo, std::string> inspect_history_file(const fs::path& path,
                                                                 const std::optional<std::string>& key) {
  std::error_code error;
  (void)fs::status(path, error);
  if (error || !fs::exists(path, error)) return std::unexpected(std::string("Quarro cannot find that file."));
  HistoryFileInfo info;
  info.encrypted = QUARRO_TRY(store::is_db_encrypted(path));
  if (info.encrypted && !key) {
    info.needs_key = true;
    return info;
  }
  auto opened = store::open_db_with_key(path, info.encrypted ? std::optional<std::string_view>(*key) : std::nullopt,
                                        store::OpenMode::ReadOnly);
  if (!opened) {
    return std::unexpected(std::string(info.encrypted ? "That recovery key does not open this file."
                                                      : "That file is not a database quarro can read."));
  }
  auto counts = count_table_rows(*opened);
  if (!counts) return std::unexpected(std::string("That file is not a database quarro can read."));
  if (!counts->contains("conversations") || !counts->contains("messages")) {
    return std::unexpected(std::string("That is a database, but not one of quarro's — it has no conversations in it."));
  }
  int version = QUARRO_TRY(read_user_version(*opened));
  if (version > store::kSchemaVersion) {
    return std::unexpected(fmt::format(
        "That copy came from a newer version of quarro (its format is v{}, this one understands v{}). Update quarro "
        "first, then bring it in — restoring it now would leave quarro unable to open it.",
        version, store::kSchemaVersion));
  }
  if (!info.encrypted) QUARRO_TRY(check_plain_header(*opened));
  QUARRO_TRY(check_copy_whole(*opened));
  QUARRO_TRY(check_opens_as_history(*opened));
  info.conversations = counts->at("conversations");
  info.messages = counts->at("messages");
  info.schema_version = version;
  return info;
}

}  // namespace

std::expected<HistoryFileInfo, std::string> inspect_restore_file(std::string_view path,
                                                                 std::optional<std::string_view> key) {
  auto key_hex = QUARRO_TRY(read_typed_key(key));
  return inspect_history_file(expand_home(path), key_hex);
}

std::expected<void, std::string> restore_my_history(const fs::path& data_folder, const store::SharedDb& db,
                                                    std::string_view path, std::optional<std::string_view> key,
                                                    const RestartHook& restart) {
  if (chat_is_running(db)) {
    return std::unexpected(std::string(
        "A chat is still working. Wait for it to finish — quarro has to restart to bring another history in, and "
        "that would stop it."));
  }
  const fs::path source = expand_home(path);
  auto key_hex = QUARRO_TRY(read_typed_key(key));
  const auto history = data_folder / store::kHistoryFileName;
  auto info = QUARRO_TRY(inspect_history_file(source, key_hex));
  if (info.needs_key) return std::unexpected(std::string("That file is encrypted. Quarro needs its recovery key."));
  QUARRO_TRY(ensure_free_space(data_folder, std::max(file_size_or_zero(source), file_size_or_zero(history))));
  const auto converting = data_folder / kConvertingName;
  std::error_code ignored;
  fs::remove(converting, ignored);
  // A key given for a plain file is never used nor stored.
  const std::optional<std::string> in_use = info.encrypted ? key_hex : std::nullopt;
  const auto in_use_view = in_use ? std::optional<std::string_view>(*in_use) : std::nullopt;

  TableCounts counts;
  int version = 0;
  {
    auto opened = QUARRO_TRY(store::open_db_with_key(source, in_use_view, store::OpenMode::ReadOnly));
    counts = QUARRO_TRY(count_table_rows(opened));
    version = QUARRO_TRY(read_user_version(opened));
  }
  std::error_code copy_error;
  fs::copy_file(source, converting, fs::copy_options::overwrite_existing, copy_error);
  if (copy_error) {
    fs::remove(converting, ignored);
    return std::unexpected(fmt::format("could not copy that file into quarro's folder: {}", copy_error.message()));
  }
  step_done("restore: copy the file in");
  if (auto verified = verify_converted_copy(counts, version, converting, in_use_view); !verified) {
    fs::remove(converting, ignored);
    return verified;
  }

  auto gate = close_history_gate(db);
  // The mark goes down before the swap, so that no restore is ever in place without it; a swap that
  // fails takes it up again.
  const std::string set_aside = kReplacedPrefix + utc_stamp();
  const auto mark = data_folder / kRestoredMark;
  if (auto marked = write_file_atomic(mark, set_aside, {.no_follow = true, .owner_only = true}); !marked)
    fmt::print(stderr, "restore: could not note the history set aside: {}\n", marked.error().message());
  if (auto swapped = swap_in_database(data_folder, converting, set_aside); !swapped) {
    fs::remove(mark, ignored);
    return std::unexpected(std::move(swapped.error()));
  }
  // The key is stored only now, so a failed swap leaves the current history's key working.
  if (in_use) {
    (void)store::cache_db_key(*in_use);
    if (auto stored = store_db_key(*in_use); !stored) {
      // The new file is already in place: the next start asks for its recovery key.
      fmt::print(stderr, "{}\n", stored.error());
    }
  } else {
    (void)store::clear_cached_db_key();
  }
  restart();
  return {};
}

std::optional<std::string> put_back_replaced_history(const fs::path& data_folder, std::string_view failure) {
  const auto mark = data_folder / kRestoredMark;
  auto named = read_file_no_follow(mark, 256);
  if (!named) return std::nullopt;
  const std::string set_aside = *named;
  std::error_code ignored;
  const bool plain_name = set_aside.starts_with(kReplacedPrefix) && set_aside.find('/') == std::string::npos &&
                          set_aside.find('\0') == std::string::npos;
  if (!plain_name || !fs::is_regular_file(fs::symlink_status(data_folder / set_aside, ignored))) {
    fs::remove(mark, ignored);
    return std::nullopt;
  }
  const std::string unopened = kReplacedPrefix + utc_stamp() + "-unopened";
  if (auto swapped = swap_in_database(data_folder, data_folder / set_aside, unopened); !swapped) {
    fmt::print(stderr, "could not put the history from before the restore back: {}\n", swapped.error());
    return std::nullopt;
  }
  fs::remove(mark, ignored);
  // Its log was emptied into it when it was set aside: what is left beside it is no one's.
  if (file_size_or_zero(data_folder / (set_aside + "-wal")) == 0)
    for (const char* side : {"-wal", "-shm"}) fs::remove(data_folder / (set_aside + side), ignored);
  return fmt::format(
      "the restored history could not be opened ({}); it is kept as {} and the history from before the restore "
      "is back in place",
      failure, (data_folder / unopened).string());
}

void restore_held(const fs::path& data_folder) {
  std::error_code ignored;
  fs::remove(data_folder / kRestoredMark, ignored);
}

}  // namespace quarro::vault
