#include "platform/confinement.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "base/process.h"
#include "platform/confinement_parts.h"

namespace quarro::platform {

namespace confinement_parts {

// `name` as this computer has it, or empty.
std::string system_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string search = path ? path : "";
  search += ":/usr/bin:/bin";
  auto found = find_in_path(name, search);
  return found ? found->string() : std::string();
}

}  // namespace confinement_parts

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using confinement_parts::inside;
using confinement_parts::real_path;

const std::string& bwrap_program() {
  static const std::string program = confinement_parts::system_program("bwrap");
  return program;
}

// The options every confined command gets: namespaces of its own, the user namespace included
// (bubblewrap run by root makes none unless told, and root's processes would keep every capability
// and be spared the process limit), no capabilities, a new session (so it cannot push keystrokes
// into a terminal), and an end when its parent ends. The command is the first process of its
// process namespace, so bubblewrap forks no reaper before it (a fork costs a few milliseconds on a
// small virtual machine), and whatever it leaves running ends when it ends.
std::vector<std::string> common_options(bool network) {
  std::vector<std::string> options{bwrap_program(), "--die-with-parent", "--new-session", "--unshare-all",
                                   "--unshare-user", "--cap-drop", "ALL", "--as-pid-1"};
  if (network) options.emplace_back("--share-net");
  return options;
}

bool probe() {
  if (bwrap_program().empty()) return false;
  ProcessSpec spec;
  spec.program = bwrap_program();
  spec.args = common_options(false);
  spec.args.erase(spec.args.begin());
  for (const char* option : {"--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "true"})
    spec.args.emplace_back(option);
  spec.out = spec.err = ProcessSpec::Stdio::Null;
  auto ran = run_process(spec, 10s);
  return ran && ran->exit_code == 0;
}

std::optional<std::string> variable(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name) return value;
  return std::nullopt;
}

// The socket files a D-Bus address names ("unix:path=…", several joined by ';'). An abstract
// socket has no file; only a network namespace of its own keeps a command from it.
std::vector<fs::path> bus_sockets(std::string_view address) {
  std::vector<fs::path> sockets;
  while (!address.empty()) {
    const auto end = address.find(';');
    std::string_view entry = address.substr(0, end);
    if (entry.starts_with("unix:")) {
      entry.remove_prefix(5);
      while (!entry.empty()) {
        const auto comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        if (pair.starts_with("path=")) sockets.emplace_back(std::string(pair.substr(5)));
        if (comma == std::string_view::npos) break;
        entry.remove_prefix(comma + 1);
      }
    }
    if (end == std::string_view::npos) break;
    address.remove_prefix(end + 1);
  }
  return sockets;
}
// Hides `path` from the command: an empty folder over a folder, the empty file over anything else.
void hide(std::vector<std::string>& options, const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode))
    options.insert(options.end(), {"--size", std::to_string(kConfinedTmpfsBytes), "--tmpfs", path.string()});
  else
    options.insert(options.end(), {"--ro-bind", "/dev/null", path.string()});
}

}  // namespace

std::optional<std::uint64_t> unconfined_process_limit() {
  // The fourth field of /proc/loadavg is "running/total" scheduling entities (threads included).
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen, entities;
  if (!(file >> one >> five >> fifteen >> entities)) return std::nullopt;
  const auto slash = entities.find('/');
  if (slash == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long long total = std::strtoull(entities.c_str() + slash + 1, &end, 10);
  if (end == entities.c_str() + slash + 1) return std::nullopt;
  return total + kConfinedProcessLimit;
}

bool confinement_available() {
  if (const char* setting = std::getenv("QUARRO_CONFINEMENT"); setting && std::string_view(setting) == "off")
    return false;
  static const bool available = probe();
  return available;
}

std::expected<ConfinedCommand, std::string> confined_command(const ConfinementPlan& plan,
                                                             const std::vector<std::string>& command) {
  ConfinedCommand confined;
  if (!plan.read_only && own_network_available()) {
    auto joined = confinement_parts::join_own_network();
    if (!joined) return std::unexpected(std::move(joined.error()));
    confined.namespaces = std::move(joined->namespaces);
    confined.holds = std::move(joined->holds);
  }
  std::vector<std::string>& argv = confined.argv;
  argv = common_options(!plan.read_only);
  const std::string workspace = plan.workspace.string();
  const std::string tmpfs_size = std::to_string(kConfinedTmpfsBytes);
  if (plan.read_only) {
    argv.insert(argv.end(), {"--ro-bind", "/usr", "/usr"});
    // On a merged system these are links into /usr, which must stay links.
    for (const char* folder : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt"}) {
      std::error_code error;
      const auto status = fs::symlink_status(folder, error);
      if (error) continue;
      if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(folder, error);
        if (!error) argv.insert(argv.end(), {"--symlink", target.string(), folder});
      } else if (fs::is_directory(status)) {
        argv.insert(argv.end(), {"--ro-bind", folder, folder});
      }
    }
    argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--size", tmpfs_size, "--tmpfs", "/tmp", "--ro-bind",
                             workspace, workspace});
  } else {
    argv.insert(argv.end(), {"--dev-bind", "/", "/", "--proc", "/proc"});
    std::vector<fs::path> hidden;
    if (plan.home && plan.credential_check)
      hidden = credential_places(*plan.home, plan.named_places, plan.credential_check, plan.workspace);
    std::vector<fs::path> also;
    if (plan.data_folder) also.push_back(*plan.data_folder);
    if (auto runtime = variable(plan.env, "XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
      also.emplace_back(*runtime);
    if (auto bus = variable(plan.env, "DBUS_SESSION_BUS_ADDRESS"))
      for (auto& socket : bus_sockets(*bus)) also.push_back(std::move(socket));
    // The SSH agent holds keys as the keyring does.
    if (auto agent = variable(plan.env, "SSH_AUTH_SOCK"); agent && fs::path(*agent).is_absolute())
      also.emplace_back(*agent);
    // The display: whoever reaches it reads what is typed in other windows and types into them.
    also.emplace_back("/tmp/.X11-unix");
    if (auto authority = variable(plan.env, "XAUTHORITY"); authority && fs::path(*authority).is_absolute())
      also.emplace_back(*authority);
    for (const auto& path : also)
      // Hiding a folder that holds the workspace would hide the workspace too.
      if (!inside(plan.workspace, real_path(path))) hidden.push_back(real_path(path));
    for (const auto& path : hidden) hide(argv, path);
    if (!confined.namespaces.empty())
      if (auto resolver = resolver_for_own_network("/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"))
        argv.insert(argv.end(), {"--ro-bind", resolver->string(), "/etc/resolv.conf"});
  }
  argv.insert(argv.end(), {"--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--unsetenv", "SSH_AUTH_SOCK", "--unsetenv",
                           "DISPLAY", "--unsetenv", "WAYLAND_DISPLAY", "--unsetenv", "XAUTHORITY"});
  argv.insert(argv.end(), {"--chdir", workspace, "--"});
  argv.insert(argv.end(), command.begin(), command.end());
  return confined;
}

}  // namespace quarro::platform
