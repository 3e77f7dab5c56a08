/*
 * Finds out whether the history is locked by trying it: the file must be encrypted, the keyring
 * must give a key, and that key must open the database. The first of these key steps to fail
 * decides the reason, which describe puts into words.
 */
#include "vault/lock_probe.h"

#include <fmt/format.h>

#include "platform/wording.h"
#include "store/db_key.h"
#include "store/history_db.h"

namespace quarro::vault {

std::optional<LockReason> probe_history_lock(const std::filesystem::path& data_folder) {
  auto path = data_folder / store::kHistoryFileName;
  auto encrypted = store::is_db_encrypted(path);
  if (!encrypted || !*encrypted) return std::nullopt;
  auto key = store::read_db_key();
  // Kept apart from NoKey because the keyring may still hold the key; start_fresh sets nothing
  // aside in this case.
  if (!key) return LockReason{LockReason::Kind::Refused, key.error()};
  if (!*key) return LockReason{LockReason::Kind::NoKey, std::nullopt};
  if (!store::open_db_with_key(path, **key)) return LockReason{LockReason::Kind::WrongKey, std::nullopt};
  return std::nullopt;
}

std::string describe(const LockReason& reason) {
  switch (reason.kind) {
    case LockReason::Kind::NoKey:
      return fmt::format("its key is not in the {} of {}", platform::wording::kKeyring, platform::wording::kThisComputer);
    case LockReason::Kind::WrongKey:
      return fmt::format("the key in the {} does not open it", platform::wording::kKeyring);
    case LockReason::Kind::Refused:
      return fmt::format("the {} refused to hand over its key ({})", platform::wording::kKeyring,
                         reason.detail.value_or("no reason given"));
  }
  // Reached only with a value outside the enum, as each named kind returns above.
  return {};
}

}  // namespace quarro::vault
