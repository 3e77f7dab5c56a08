// The two ways out of a locked history: the recovery key, or setting the locked file aside.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vault/encryption.h"

namespace quarro::vault {

inline constexpr std::uint32_t kRecoveryTryLimit = 100;

// Keys that did not open the history in this process; never saved, so a restart clears it.
std::atomic<std::uint32_t>& failed_recovery_tries();

// Waits before a failed answer from the 5th failed try on; one second in the program.
using Pause = std::function<void()>;
void pause_one_second();

// Opens the history with the typed recovery key; a key that opens it is cached and stored, then
// the program restarts. Refusals are texts for the person.
std::expected<void, std::string> try_recovery_key(const std::filesystem::path& data_folder, std::string_view typed,
                                                  const RestartHook& restart, const Pause& pause = pause_one_second);

// Sets the locked history aside as "quarro.db.locked-" + stamp (with its side files) so the next
// start begins empty. The keyring item is kept: it may be the only key of the set-aside file.
std::expected<void, std::string> start_fresh(const std::filesystem::path& data_folder, const RestartHook& restart);

}  // namespace quarro::vault
