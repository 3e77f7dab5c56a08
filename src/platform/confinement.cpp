#include "platform/confinement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/os_error.h"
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

bool keep_only_descriptors(int* kept, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (kept[i] <= 2) {
      const int moved = ::fcntl(kept[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return false;
      kept[i] = moved;
    }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  for (int fd = 0; fd <= 2; ++fd)
    if (fd != null && ::dup2(null, fd) != fd) return false;
  // The gaps between the kept ones, lowest first.
  for (unsigned from = 3;;) {
    unsigned next = ~0U;
    for (std::size_t i = 0; i < count; ++i)
      if (static_cast<unsigned>(kept[i]) >= from) next = std::min(next, static_cast<unsigned>(kept[i]));
    if (next == ~0U) return ::syscall(SYS_close_range, from, ~0U, 0U) == 0;
    if (next > from) ::syscall(SYS_close_range, from, next - 1, 0U);
    from = next + 1;
  }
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
// Writes `text` to the file at `path`.
bool write_text(const fs::path& path, std::string_view text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.fd >= 0 && ::write(fd.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A command run as root is counted by a pids cgroup of its own, below the app's: v2's where the app
// may enable the controller there, else v1's pids hierarchy. nullopt: none can be made here.
std::optional<fs::path> pids_cgroup_parent() {
  std::map<std::string, std::string> member_of;  // "" (v2) or "pids" → the app's cgroup path
  {
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
      const auto first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (controllers.empty() || ("," + controllers + ",").find(",pids,") != std::string::npos)
        member_of[controllers.empty() ? "" : "pids"] = line.substr(second + 1);
    }
  }
  // mountinfo: "id parent major:minor root mount-point options … - type source super-options".
  std::vector<fs::path> candidates[2];  // v2's, v1's
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream words(line);
    std::string id, parent, device, root, point, word;
    if (!(words >> id >> parent >> device >> root >> point)) continue;
    while (words >> word && word != "-") {
    }
    std::string type, source, options;
    if (!(words >> type >> source >> options)) continue;
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)) continue;
    const auto member = member_of.find(v2 ? "" : "pids");
    if (member == member_of.end() || !member->second.starts_with(root)) continue;
    const std::string below = member->second.substr(root == "/" ? 0 : root.size());
    candidates[v2 ? 0 : 1].push_back(fs::path(point) / fs::path(below).relative_path());
  }
  for (const auto& list : candidates)
    for (const auto& folder : list) {
      const fs::path probe = folder / fmt::format("quarro-probe-{}", ::getpid());
      if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) continue;
      std::error_code error;
      bool usable = fs::exists(probe / "pids.max", error);
      if (!usable) {
        // v2 counts processes below a cgroup only where its parent hands the controller down.
        write_text(folder / "cgroup.subtree_control", "+pids");
        usable = fs::exists(probe / "pids.max", error);
      }
      ::rmdir(probe.c_str());
      if (usable) return folder;
    }
  return std::nullopt;
}

// The cgroup of one command run as root, removed when the command has ended: a cgroup its
// processes have not all left yet is removed by the next command's.
class CommandCgroup {
 public:
  static std::expected<std::shared_ptr<CommandCgroup>, std::string> make(const fs::path& parent) {
    static std::atomic<unsigned> made = 0;
    sweep();
    auto cgroup = std::shared_ptr<CommandCgroup>(new CommandCgroup);
    cgroup->folder_ = parent / fmt::format("quarro-{}-{}", ::getpid(), ++made);
    if (::mkdir(cgroup->folder_.c_str(), 0755) != 0) return std::unexpected(os_error_text(errno));
    if (!write_text(cgroup->folder_ / "pids.max", std::to_string(kConfinedProcessLimit)))
      return std::unexpected(os_error_text(errno));
    cgroup->procs_ = UniqueFd(::open((cgroup->folder_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (cgroup->procs_.fd < 0) return std::unexpected(os_error_text(errno));
    return cgroup;
  }
  ~CommandCgroup() {
    procs_ = UniqueFd();
    if (folder_.empty() || ::rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
    std::lock_guard lock(left_mutex());
    left().push_back(folder_);
  }
  int procs() const { return procs_.fd; }

 private:
  CommandCgroup() = default;
  static std::mutex& left_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<fs::path>& left() {
    static std::vector<fs::path> folders;
    return folders;
  }
  static void sweep() {
    std::lock_guard lock(left_mutex());
    std::erase_if(left(), [](const fs::path& folder) { return ::rmdir(folder.c_str()) == 0 || errno == ENOENT; });
  }
  fs::path folder_;
  UniqueFd procs_;
};

// What a confined command holds while it runs.
struct Held {
  std::shared_ptr<const void> network;
  std::shared_ptr<CommandCgroup> cgroup;
};

// The device files of graphics cards' compute: render nodes, NVIDIA's and AMD's compute devices.
std::vector<std::string> compute_devices() {
  std::vector<std::string> devices;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) devices.push_back(entry.path().string());
  for (const auto& entry : fs::directory_iterator("/dev", error)) {
    const std::string name = entry.path().filename().string();
    if ((name.starts_with("nvidia") || name == "kfd") && entry.is_character_file(error))
      devices.push_back(entry.path().string());
  }
  return devices;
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

// Root inside maps to root outside, and file permissions are all the kernel asks of a write to its
// settings: /proc/sys (vm.swappiness, kernel.core_pattern, whose pipe runs a program as the real root)
// and, where the command sees the computer's /sys, the settings there, cgroups included (root could
// move its processes out of the cgroup that limits them, or lift the limit). Others may not write them.
void kernel_settings_read_only(std::vector<std::string>& argv, bool computers_sys) {
  if (::geteuid() != 0) return;
  argv.insert(argv.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
  if (std::error_code error; computers_sys && fs::is_directory("/sys", error))
    argv.insert(argv.end(), {"--ro-bind", "/sys", "/sys"});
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
  auto held = std::make_shared<Held>();
  confined.holds = held;
  if (!plan.read_only && own_network_available()) {
    auto joined = confinement_parts::join_own_network();
    if (!joined) return std::unexpected(std::move(joined.error()));
    confined.namespaces = std::move(joined->namespaces);
    held->network = std::move(joined->holds);
  }
  if (::geteuid() == 0) {
    static const std::optional<fs::path> parent = pids_cgroup_parent();
    if (parent) {
      auto cgroup = CommandCgroup::make(*parent);
      if (!cgroup)
        return std::unexpected(fmt::format("quarro could not give this command its process limit ({})", cgroup.error()));
      confined.cgroup = (*cgroup)->procs();
      held->cgroup = std::move(*cgroup);
    }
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
    argv.insert(argv.end(), {"--proc", "/proc"});
    kernel_settings_read_only(argv, false);
    argv.insert(argv.end(), {"--dev", "/dev", "--size", tmpfs_size, "--tmpfs", "/tmp", "--ro-bind", workspace, workspace});
  } else {
    argv.insert(argv.end(), {"--dev-bind", "/", "/", "--proc", "/proc"});
    kernel_settings_read_only(argv, true);
    // Nothing of the person's session: a /tmp of its own (where terminal multiplexers, agents and
    // the display keep their sockets), a /dev of its own with its own terminals and shared memory,
    // and no user's runtime folder (their agents', keyring's and session bus's sockets).
    argv.insert(argv.end(), {"--dev", "/dev", "--size", tmpfs_size, "--tmpfs", "/tmp"});
    std::vector<fs::path> own{"/dev", "/tmp"};
    if (std::error_code error; fs::is_directory("/run/user", error)) {
      hide(argv, "/run/user");
      own.emplace_back("/run/user");
    }
    // The devices that compute on a graphics card, which a trusted folder's work may need; none of
    // them shows or takes what the person sees or types.
    for (const auto& device : compute_devices()) argv.insert(argv.end(), {"--dev-bind", device, device});
    // The workspace and the home folder stay where they lie in one of those.
    std::vector<fs::path> kept{plan.workspace};
    if (plan.home) kept.push_back(real_path(*plan.home));
    std::ranges::sort(kept);
    std::vector<fs::path> bound;
    for (const auto& folder : kept) {
      const bool in_own = std::ranges::any_of(own, [&](const fs::path& o) { return inside(folder, o); });
      const bool in_bound = std::ranges::any_of(bound, [&](const fs::path& b) { return inside(folder, b); });
      if (!in_own || in_bound) continue;
      argv.insert(argv.end(), {"--bind", folder.string(), folder.string()});
      bound.push_back(folder);
    }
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
    if (auto authority = variable(plan.env, "XAUTHORITY"); authority && fs::path(*authority).is_absolute())
      also.emplace_back(*authority);
    for (const auto& path : also)
      // Hiding a folder that holds the workspace would hide the workspace too.
      if (!inside(plan.workspace, real_path(path))) hidden.push_back(real_path(path));
    // Every other socket of the computer's with a file: a server the person started (an agent, a
    // container engine, an editor's) would act for the command outside the wall.
    for (auto& socket : confinement_parts::session_sockets(plan.workspace)) hidden.push_back(std::move(socket));
    for (const auto& path : hidden) {
      // What lies in a folder of the command's own is not there to hide.
      const bool in_own = std::ranges::any_of(own, [&](const fs::path& o) { return inside(path, o); });
      if (in_own && std::ranges::none_of(bound, [&](const fs::path& b) { return inside(path, b); })) continue;
      hide(argv, path);
    }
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
