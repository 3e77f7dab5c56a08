// Whether the history can be opened at start, and if not, why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarro::vault {

struct LockReason {
  enum class Kind { NoKey, WrongKey, Refused };
  Kind kind;
  std::optional<std::string> detail;  // the keyring's words, for Refused
};

// Looks at quarro.db in the data folder: nullopt when it is missing, unreadable or plain, or when
// it is encrypted and the keyring's key opens it (that trial connection is closed again).
// Otherwise the reason it stays locked.
std::optional<LockReason> probe_history_lock(const std::filesystem::path& data_folder);

// One sentence for the person: why the history is locked.
std::string describe(const LockReason& reason);

}  // namespace quarro::vault
