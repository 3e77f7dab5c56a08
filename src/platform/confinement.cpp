#include "platform/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "base/process.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The walk of the home folder stops here, so a home full of caches cannot slow every command.
constexpr std::size_t kMaxEntriesWalked = 20000;
constexpr int kMaxDepth = 4;
constexpr auto kPlacesKeptFor = 5s;

// bubblewrap as this computer has it, or empty.
const std::string& bwrap_program() {
  static const std::string program = [] {
    const char* path = std::getenv("PATH");
    std::string search = path ? path : "";
    search += ":/usr/bin:/bin";
    auto found = find_in_path("bwrap", search);
    return found ? found->string() : std::string();
  }();
  return program;
}

// The options every confined command gets: namespaces of its own, a new session (so it cannot
// push keystrokes into a terminal), and an end when its parent ends. The command is the first
// process of its process namespace, so bubblewrap forks no reaper before it (a fork costs a few
// milliseconds on a small virtual machine), and whatever it leaves running ends when it ends.
std::vector<std::string> common_options(bool network) {
  std::vector<std::string> options{bwrap_program(), "--die-with-parent", "--new-session", "--unshare-all", "--as-pid-1"};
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

bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

void walk(const fs::path& folder, int depth, const CredentialCheck& check, const fs::path& skip,
          std::vector<fs::path>& found, std::size_t& budget) {
  std::error_code error;
  fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (budget == 0) return;
    --budget;
    const fs::path& path = entries->path();
    if (path == skip) continue;
    if (check(path.string())) {
      std::error_code ignored;
      const fs::path real = fs::weakly_canonical(path, ignored);
      found.push_back(real.empty() ? path : real);
      continue;
    }
    const std::string name = path.filename().string();
    if (depth == 1 && !name.starts_with('.')) continue;
    if (depth < kMaxDepth && entries->is_directory(error) && !entries->is_symlink(error))
      walk(path, depth + 1, check, skip, found, budget);
    error.clear();
  }
}

// Hides `path` from the command: an empty folder over a folder, the empty file over anything else.
void hide(std::vector<std::string>& options, const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) options.insert(options.end(), {"--tmpfs", path.string()});
  else options.insert(options.end(), {"--ro-bind", "/dev/null", path.string()});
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

std::vector<std::string> confined_argv(const ConfinementPlan& plan, const std::vector<std::string>& command) {
  std::vector<std::string> argv = common_options(!plan.read_only);
  const std::string workspace = plan.workspace.string();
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
    argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--ro-bind", workspace, workspace});
  } else {
    argv.insert(argv.end(), {"--dev-bind", "/", "/", "--proc", "/proc"});
    std::vector<fs::path> hidden;
    if (plan.home && plan.credential_check) hidden = credential_places(*plan.home, plan.credential_check, plan.workspace);
    if (plan.data_folder) hidden.push_back(*plan.data_folder);
    if (auto runtime = variable(plan.env, "XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
      hidden.emplace_back(*runtime);
    if (auto bus = variable(plan.env, "DBUS_SESSION_BUS_ADDRESS"))
      for (auto& socket : bus_sockets(*bus)) hidden.push_back(std::move(socket));
    // The SSH agent holds keys as the keyring does.
    if (auto agent = variable(plan.env, "SSH_AUTH_SOCK"); agent && fs::path(*agent).is_absolute())
      hidden.emplace_back(*agent);
    for (const auto& path : hidden)
      // Hiding a folder that holds the workspace would hide the workspace too.
      if (!inside(plan.workspace, path)) hide(argv, path);
  }
  argv.insert(argv.end(), {"--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--unsetenv", "SSH_AUTH_SOCK", "--chdir", workspace, "--"});
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<fs::path> credential_places(const fs::path& home, const CredentialCheck& check, const fs::path& skip) {
  struct Kept {
    std::chrono::steady_clock::time_point at;
    fs::path skip;
    std::vector<fs::path> places;
  };
  static std::mutex mutex;
  static std::map<fs::path, Kept> kept;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(home); it != kept.end() && it->second.skip == skip && now - it->second.at < kPlacesKeptFor)
      return it->second.places;
  }
  std::vector<fs::path> places;
  std::size_t budget = kMaxEntriesWalked;
  walk(home, 1, check, skip, places, budget);
  std::lock_guard lock(mutex);
  kept[home] = Kept{now, skip, places};
  return places;
}

}  // namespace quarro::platform
