// Kernel confinement of tool commands under bubblewrap, shaped by the folder's trust: the guard
// decides what a command may do, and this holds it to that whatever the command really does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarro::platform {

// path text → what kind of credential material it names, or nullopt: the guard's own tables, handed
// down so that every place they learn is hidden too.
using CredentialCheck = std::function<std::optional<std::string>(const std::string&)>;

struct ConfinementPlan {
  // Guarded and locked folders: a read-only view of the workspace and the system's folders, a
  // private temporary folder of its own size, no network. Otherwise (trusted): everything as it is,
  // less the credential places, the data folder, the keyring, the session bus and the display, with
  // a network of its own that reaches out (and to the computer's own loopback servers) through pasta
  // where this computer has it. Either way: no capabilities, even for root.
  bool read_only = true;
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::filesystem::path> home;
  // The credential places the guard knows by name (absolute; they need not exist): hidden whatever
  // else the home folder holds, before anything is walked.
  std::vector<std::filesystem::path> named_places;
  CredentialCheck credential_check;
  // The command's environment, for the session bus and runtime folder it names.
  std::vector<std::pair<std::string, std::string>> env;
};

// The processes (threads included) a confined command may run at once. The command runs in a user
// namespace of its own, where the kernel counts only its processes, and holds no capability that
// would exempt it; root's, which the kernel never counts, are bounded by a pids cgroup instead,
// where the app may make one.
inline constexpr int kConfinedProcessLimit = 512;

// The size of each memory-backed folder a confined command gets (its private /tmp, a hidden place).
inline constexpr std::uint64_t kConfinedTmpfsBytes = 1ull << 30;

// A process limit for a command outside the confinement, where the kernel counts every process of
// the person's: what the whole computer runs now, and kConfinedProcessLimit more. nullopt when
// that cannot be read.
std::optional<std::uint64_t> unconfined_process_limit();

// Whether commands can be confined on this computer: bubblewrap is there and can set up its
// namespaces (probed once, on first use). QUARRO_CONFINEMENT=off answers no, as a computer without
// bubblewrap or user namespaces would.
bool confinement_available();

// Whether a trusted folder's commands get a network of their own: pasta is on this computer.
// Without it they share the computer's network, and with it the abstract sockets (an X display's,
// a session bus's) that no file hides.
bool own_network_available();

// Whether this computer is off-line for pasta (it has no default route), so that a trusted folder's
// commands get a network namespace with loopback only, and the computer's own servers are out of
// their reach until the network is back.
bool own_network_offline();

// A command as it runs confined: the program and its arguments, and the namespaces it enters
// before it starts (ProcessSpec::namespaces), which `holds` keeps, with the network they have, for
// as long as it is kept: until the command has ended.
// Run as root, it also joins a cgroup of its own (ProcessSpec::cgroup) that bounds its processes,
// since the kernel spares root's processes the process limit in every user namespace.
struct ConfinedCommand {
  std::vector<std::string> argv;
  std::vector<int> namespaces;
  int cgroup = -1;
  std::shared_ptr<const void> holds;
};

// The resolver file a trusted folder's command reads in its own network namespace, in place of
// `resolv_conf`, when that names a loopback resolver first: a loopback address there is the
// namespace's own, where nothing answers, and pasta forwards to no loopback resolver. systemd-resolved
// lists the servers its stub asks in `upstream`, which serves when it names only outside ones.
// nullopt: `resolv_conf` as it is.
std::optional<std::filesystem::path> resolver_for_own_network(const std::filesystem::path& resolv_conf,
                                                              const std::filesystem::path& upstream);

// `command` (a program and its arguments) confined by `plan`, in its own process namespace, which
// ends with every process the command started. A trusted folder's command, where pasta is here,
// joins the network namespace the app keeps for them (made on first use, and again when its pasta
// has ended, or when the computer goes off-line or back on); when that cannot be had, the answer is
// why, and the command must not run.
std::expected<ConfinedCommand, std::string> confined_command(const ConfinementPlan& plan,
                                                             const std::vector<std::string>& command);

// What the limited walk of a home folder may read; past it, what is left unread is hidden.
inline constexpr std::size_t kMaxEntriesWalked = 20000;

// What a trusted folder's command must not see of `home`, every link resolved: the `named` places,
// then what `check` finds among the home's entries and up to four levels down in its dot folders
// (links followed; a place found is not looked into), walked breadth first for at most
// kMaxEntriesWalked entries, and the folders the walk could not read to the end. A place that holds
// `workspace` is not hidden itself: its other entries are, down to the workspace. The walk is kept
// while no folder it read has changed, which each call looks at again, since a home folder changes
// rarely; the named places are looked at each time.
std::vector<std::filesystem::path> credential_places(const std::filesystem::path& home,
                                                     const std::vector<std::filesystem::path>& named,
                                                     const CredentialCheck& check,
                                                     const std::filesystem::path& workspace);

}  // namespace quarro::platform
