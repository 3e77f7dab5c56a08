// Bringing a saved history in place of the current one, plain or under its recovery key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/shared_db.h"
#include "vault/encryption.h"

namespace quarro::vault {

struct HistoryFileInfo {
  bool encrypted = false;
  bool needs_key = false;  // encrypted and no key given; the counts are then unknown
  std::optional<std::int64_t> conversations;
  std::optional<std::int64_t> messages;
  std::optional<int> schema_version;
};

// Beside a history a restore brought in, until a start has opened it: the name of the history that
// restore set aside, so that a start the new one cannot make brings the old one back.
inline constexpr const char* kRestoredMark = "quarro.db.restored";

// What a picked file holds; the file is only read. `key` is the recovery key as typed (blank: none).
std::expected<HistoryFileInfo, std::string> inspect_restore_file(std::string_view path,
                                                                 std::optional<std::string_view> key);

// Copies the picked file in as quarro.db, keeping the current history as "quarro.db.replaced-" +
// stamp, and restarts. An encrypted file's key becomes the stored key only once the swap is done.
std::expected<void, std::string> restore_my_history(const std::filesystem::path& data_folder,
                                                    const store::SharedDb& db, std::string_view path,
                                                    std::optional<std::string_view> key, const RestartHook& restart);

// For a start whose history would not open (`failure` says why): when that history is one a restore has
// just brought in, it is set aside as "quarro.db.replaced-" + stamp + "-unopened" and the history the
// restore replaced is put back. The line that tells of it; nullopt when there was no such restore or it
// could not be undone.
std::optional<std::string> put_back_replaced_history(const std::filesystem::path& data_folder,
                                                     std::string_view failure);
// A start opened its history: a restore before it has held.
void restore_held(const std::filesystem::path& data_folder);

}  // namespace quarro::vault
