// Kernel confinement of tool commands under bubblewrap, shaped by the folder's trust: the guard
// decides what a command may do, and this holds it to that whatever the command really does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarro::platform {

// path text → what kind of credential material it names, or nullopt: the guard's own tables, handed
// down so that every place they learn is hidden too.
using CredentialCheck = std::function<std::optional<std::string>(const std::string&)>;

struct ConfinementPlan {
  // Guarded and locked folders: a read-only view of the workspace and the system's folders, a
  // private temporary folder, no network. Otherwise (trusted): everything as it is, less the
  // credential places, the data folder, the keyring and the session bus.
  bool read_only = true;
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::filesystem::path> home;
  CredentialCheck credential_check;
  // The command's environment, for the session bus and runtime folder it names.
  std::vector<std::pair<std::string, std::string>> env;
};

// The processes (threads included) a confined command may run at once; counted in its own user
// namespace, so the rest of the person's processes do not count against it.
inline constexpr int kConfinedProcessLimit = 512;

// A process limit for a command outside the confinement, where the kernel counts every process of
// the person's: what the whole computer runs now, and kConfinedProcessLimit more. nullopt when
// that cannot be read.
std::optional<std::uint64_t> unconfined_process_limit();

// Whether commands can be confined on this computer: bubblewrap is there and can set up its
// namespaces (probed once, on first use). QUARRO_CONFINEMENT=off answers no, as a computer without
// bubblewrap or user namespaces would.
bool confinement_available();

// The program and arguments that run `command` (a program and its arguments) confined by `plan`,
// in its own process namespace, which ends with every process the command started.
std::vector<std::string> confined_argv(const ConfinementPlan& plan, const std::vector<std::string>& command);

// The credential places under `home` by `check`: its entries and what lies up to four levels
// down in its dot folders (a place found is not looked into; `skip`, the workspace, is not walked),
// every link resolved. Kept for a few seconds, since a home folder changes rarely.
std::vector<std::filesystem::path> credential_places(const std::filesystem::path& home, const CredentialCheck& check,
                                                     const std::filesystem::path& skip);

}  // namespace quarro::platform
