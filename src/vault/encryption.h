// Turning encryption of the history on and off: the state, the prepare step and both conversions.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/shared_db.h"

namespace quarro::vault {

// Starts the whole program again; in the desktop it does not return.
using RestartHook = std::function<void()>;

struct EncryptionState {
  bool encrypted = false;
  bool keychain_available = false;  // whether the desktop's secret store answers
};

// Whether a chat has a running turn; a failed query counts as none.
bool chat_is_running(const store::SharedDb& db);

// Closes the store-wide gate and waits out the shared connection's current holder, so nothing
// writes to the history file until the hold ends (at the restart).
std::unique_ptr<store::HistoryGate::Hold> close_history_gate(const store::SharedDb& db);

std::expected<EncryptionState, std::string> encryption_state(const std::filesystem::path& data_folder);

// Checks the plain copy the person just saved and makes a new key, kept in the pending slot;
// answers its recovery-key text. Nothing is stored yet.
std::expected<std::string, std::string> prepare_encryption(const std::filesystem::path& data_folder,
                                                           std::string_view backup_path);

// Replaces the history with an encrypted copy under the pending key, stores the key, and restarts.
// Returns only on a refusal or failure (or when the hook returns, as a test's does).
std::expected<void, std::string> encrypt_my_history(const std::filesystem::path& data_folder,
                                                    const store::SharedDb& db, std::string_view backup_path,
                                                    const RestartHook& restart);

// Replaces the encrypted history with a plain copy, forgets the key, and restarts.
std::expected<void, std::string> decrypt_my_history(const std::filesystem::path& data_folder,
                                                    const store::SharedDb& db, const RestartHook& restart);

}  // namespace quarro::vault
