#include "platform/confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/process.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMaxDepth = 4;
constexpr auto kPlacesKeptFor = 5s;

// `name` as this computer has it, or empty.
std::string system_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string search = path ? path : "";
  search += ":/usr/bin:/bin";
  auto found = find_in_path(name, search);
  return found ? found->string() : std::string();
}

const std::string& bwrap_program() {
  static const std::string program = system_program("bwrap");
  return program;
}

const std::string& pasta_program() {
  static const std::string program = system_program("pasta");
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

// What a trusted folder's command is told when it cannot have its network; it does not run.
constexpr std::string_view kNoNetwork = "quarro could not give this command its network (pasta failed)";

// How long pasta may take to set up a network namespace.
constexpr auto kPastaStartLimit = 10s;

// The TCP ports something listens on in this process's network namespace, the computer's: what
// pasta's -T auto forwards, as they were when it started (this pasta does not look again). Asked of
// the kernel's socket diagnostics, which answer with the listening sockets alone, where
// /proc/net/tcp would list every connection. nullopt when they cannot be asked.
std::optional<std::set<int>> listening_ports() {
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.fd < 0) return std::nullopt;
  std::set<int> ports;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    if (::send(diag.fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return std::nullopt;
    alignas(nlmsghdr) char buffer[16384];
    // At most 65,536 ports, and so a bounded number of answers.
    for (bool done = false; !done && ports.size() <= 65536;) {
      const ssize_t got = ::recv(diag.fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        ports.insert(ntohs(socket->id.idiag_sport));
      }
    }
  }
  return ports;
}

// The network namespace every trusted folder's command joins, and the pasta that gives it its
// network: the computer's network outbound, and the computer's loopback ports (-T auto: those
// listening when pasta starts). One serves many commands, since pasta costs a few hundred
// milliseconds of processor time to start; it is made on first use, and made anew when its pasta
// has ended or the computer listens on a port it does not forward. The namespace is owned by a user
// namespace of its own, in which the user is still themselves (root too, though only there), and
// which a command enters first. A namespace and its pasta last while a command holds them and the
// app does not end.
class OwnNetwork {
 public:
  struct Joined {
    std::vector<UniqueFd> namespaces;
    std::optional<std::set<int>> ports;  // forwarded; nullopt: not known
    ChildProcess pasta;   // ended with the last command that holds this
  };

  std::expected<std::shared_ptr<Joined>, std::string> join() {
    auto ports = listening_ports();
    std::lock_guard lock(mutex_);
    // Where the ports cannot be learnt, a new port cannot be seen either: the namespace serves on.
    if (joined_ && !joined_->pasta.try_wait() &&
        (!ports || !joined_->ports || std::ranges::includes(*joined_->ports, *ports)))
      return joined_;
    joined_.reset();
    auto started = start(std::move(ports));
    if (!started) return std::unexpected(started.error());
    joined_ = std::move(*started);
    return joined_;
  }

 private:
  // Writes `text` to `path`, in a forked child.
  static bool write_text(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }

  // A child makes the namespaces and holds them until pasta has set them up and this process has
  // opened them; then it ends, and the descriptors hold them.
  std::expected<std::shared_ptr<Joined>, std::string> start(std::optional<std::set<int>> ports) {
    const std::string uid_map = fmt::format("{0} {0} 1\n", ::geteuid()), gid_map = fmt::format("{0} {0} 1\n", ::getegid());
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    UniqueFd ready_read(ready[0]), ready_write(ready[1]);
    if (::pipe2(release, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    UniqueFd release_read(release[0]), release_write(release[1]);
    const pid_t parent = ::getpid();
    const pid_t holder = ::fork();
    if (holder < 0) return std::unexpected(os_error_text(errno));
    if (holder == 0) {
      // A copy of a threaded process: system calls only, until it ends.
      // Of the app's descriptors it keeps only its two pipe ends, so that no pipe of another
      // child's waits on it for its end.
      const unsigned low = static_cast<unsigned>(std::min(ready_write.fd, release_read.fd));
      const unsigned high = static_cast<unsigned>(std::max(ready_write.fd, release_read.fd));
      const auto close_from = [](unsigned first, unsigned last) {
        if (first <= last) ::syscall(SYS_close_range, first, last, 0U);
      };
      if (low > 3) close_from(3, low - 1);
      close_from(std::max(low + 1, 3U), high - 1);
      close_from(std::max(high + 1, 3U), ~0U);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      // From inside, even root may only map its own ids, and groups only once setgroups is denied.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(1);
      if (!write_text("/proc/self/setgroups", "deny")) ::_exit(1);
      if (!write_text("/proc/self/uid_map", uid_map) || !write_text("/proc/self/gid_map", gid_map)) ::_exit(1);
      if (::write(ready_write.fd, "1", 1) != 1) ::_exit(1);
      char byte;
      while (::read(release_read.fd, &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ready_write = UniqueFd();
    release_read = UniqueFd();
    struct Reaped {
      pid_t pid;
      UniqueFd& release;
      ~Reaped() {
        release = UniqueFd();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    } reaped{holder, release_write};
    char byte;
    ssize_t got;
    do got = ::read(ready_read.fd, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1) return std::unexpected(std::string("the network namespace could not be made"));

    std::vector<UniqueFd> namespaces;
    for (const char* name : {"user", "net"}) {
      UniqueFd fd(::open(fmt::format("/proc/{}/ns/{}", holder, name).c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.fd < 0) return std::unexpected(os_error_text(errno));
      namespaces.push_back(std::move(fd));
    }

    // pasta writes its process id to this pipe once the namespace is set up.
    char folder_template[] = "/tmp/quarro-pasta-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    if (!folder) return std::unexpected(os_error_text(errno));
    const fs::path fifo = fs::path(folder) / "ready";
    struct Removed {
      fs::path folder;
      ~Removed() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    } removed{folder};
    if (::mkfifo(fifo.c_str(), 0600) != 0) return std::unexpected(os_error_text(errno));
    const UniqueFd started(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (started.fd < 0) return std::unexpected(os_error_text(errno));

    ProcessSpec spec;
    spec.program = pasta_program();
    // As root, pasta would change to nobody unless told to stay.
    spec.args = {"--config-net", "--quiet", "--foreground", "--runas", std::to_string(::geteuid()),
                 "-t", "none", "-u", "none", "-T", "auto", "-U", "none", "-P", fifo.string(), std::to_string(holder)};
    spec.out = spec.err = ProcessSpec::Stdio::Null;
    spec.die_with_app = true;
    auto pasta = ChildProcess::spawn(spec);
    if (!pasta) return std::unexpected(pasta.error());
    const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pasta->pid(), 0)));
    const auto deadline = std::chrono::steady_clock::now() + kPastaStartLimit;
    std::string written;
    while (written.find('\n') == std::string::npos) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("pasta took too long to start"));
      pollfd fds[2]{{started.fd, POLLIN, 0}, {ended.fd, POLLIN, 0}};
      // Without a pidfd, look at pasta every 50 ms.
      const int ready_count = ::poll(fds, ended.fd >= 0 ? 2 : 1, ended.fd >= 0 ? static_cast<int>(left.count()) : 50);
      if (ready_count < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
      bool closed = false;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buffer[32];
        const ssize_t read = ::read(started.fd, buffer, sizeof buffer);
        if (read > 0) written.append(buffer, static_cast<std::size_t>(read));
        closed = read == 0;
      }
      if (written.find('\n') != std::string::npos) break;
      if (closed || pasta->try_wait()) return std::unexpected(std::string("pasta ended as it started"));
    }
    return std::make_shared<Joined>(Joined{std::move(namespaces), std::move(ports), std::move(*pasta)});
  }

  std::mutex mutex_;
  std::shared_ptr<Joined> joined_;
};

// The nameserver addresses of a resolv.conf file, of its first 64 KiB.
std::vector<std::string> nameservers(const fs::path& file) {
  std::vector<std::string> found;
  std::ifstream in(file);
  std::string line;
  std::size_t read = 0;
  while (read < 64 * 1024 && std::getline(in, line)) {
    read += line.size() + 1;
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver") found.push_back(address);
  }
  return found;
}

bool loopback_address(const std::string& address) { return address.starts_with("127.") || address == "::1"; }

OwnNetwork& own_network() {
  static OwnNetwork* const network = new OwnNetwork();
  return *network;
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

// Where `path` really is, through every link; the path itself when that cannot be made.
fs::path real_path(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  return error || real.empty() ? path : real;
}

// A folder once, however many links lead to it.
struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

// A place that holds the workspace cannot be hidden whole; its other entries are, and theirs on the
// way down to the workspace. A folder on that way is read only this far.
constexpr std::size_t kMaxEntriesBesideWorkspace = 4096;
// Past this many, folders the walk left unread are hidden by the folder that holds them.
constexpr std::size_t kMaxUnreadHidden = 64;

// Adds `place` (when it exists) to `hidden` as the real path it leads to.
void add_place(const fs::path& place, const fs::path& workspace, std::vector<fs::path>& hidden) {
  std::error_code error;
  if (!fs::exists(place, error)) return;
  fs::path folder = real_path(place);
  if (!inside(workspace, folder)) {
    hidden.push_back(std::move(folder));
    return;
  }
  while (folder != workspace) {
    const fs::path next = folder / *std::next(workspace.begin(), std::distance(folder.begin(), folder.end()));
    std::size_t read = 0;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator() && read < kMaxEntriesBesideWorkspace;
         entries.increment(error), ++read)
      if (entries->path() != next) hidden.push_back(real_path(entries->path()));
    folder = next;
  }
}

// The dot folders of `home` read breadth first, `budget` entries at most: the places `check` names,
// and the folders left unread when the budget ran out (fewer than kMaxUnreadHidden, by hiding
// what holds them instead, never the home folder itself).
// A folder the walk read to the end, as it was then: the walk's answer holds while every such folder
// is the same folder with the same modification time (an entry made, removed or renamed changes it).
struct FolderRead {
  fs::path path;
  dev_t device;
  ino_t inode;
  std::int64_t modified_ns;
};

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

// File systems stamp changes with a coarse clock; a folder changed this close before the walk began
// could change again with the same stamp, so it is not trusted to show a later change.
constexpr std::int64_t kStampGrainNs = 50'000'000;

bool unchanged_since_walk(const std::vector<FolderRead>& folders, std::int64_t walk_began_ns) {
  return std::ranges::all_of(folders, [&](const FolderRead& folder) {
    struct stat info {};
    return folder.modified_ns < walk_began_ns - kStampGrainNs && ::stat(folder.path.c_str(), &info) == 0 &&
           info.st_dev == folder.device && info.st_ino == folder.inode &&
           nanoseconds(info.st_mtim) == folder.modified_ns;
  });
}

void walk(const fs::path& home, const CredentialCheck& check, const fs::path& workspace, std::size_t budget,
          std::vector<fs::path>& found, std::vector<fs::path>& unread, std::vector<FolderRead>& read) {
  struct Folder {
    fs::path path;
    int depth;          // of its entries
    struct stat found;  // as the folder was when it was come to, before it was read
  };
  std::deque<Folder> folders;
  std::set<FolderId> seen;
  if (struct stat info {}; ::stat(home.c_str(), &info) == 0) {
    seen.insert({info.st_dev, info.st_ino});
    folders.push_back({home, 1, info});
  } else {
    folders.push_back({home, 1, {}});
  }
  const auto workspace_id = folder_id(workspace);
  std::vector<Folder> left;
  while (!folders.empty()) {
    Folder folder = std::move(folders.front());
    folders.pop_front();
    if (budget == 0 && folder.depth > 1) {
      left.push_back(std::move(folder));
      continue;
    }
    std::error_code error;
    fs::directory_iterator entries(folder.path, fs::directory_options::skip_permission_denied, error);
    bool finished = true;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      // The home folder's own entries are all read, so that only folders below it are left unread.
      if (folder.depth > 1 && budget == 0) {
        left.push_back(std::move(folder));
        finished = false;
        break;
      }
      if (budget > 0) --budget;
      const fs::path& path = entries->path();
      if (check(path.string())) {
        found.push_back(path);
        continue;
      }
      if (folder.depth == 1 && !path.filename().string().starts_with('.')) continue;
      if (folder.depth >= kMaxDepth) continue;
      std::error_code ignored;
      if (!entries->is_directory(ignored) && !entries->is_symlink(ignored)) continue;
      // Links are followed, to folders not read before: a linked ~/.config is read as it is.
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      const FolderId id{info.st_dev, info.st_ino};
      if (id == workspace_id || !seen.insert(id).second) continue;
      folders.push_back({path, folder.depth + 1, info});
    }
    // A folder that could not be looked at (no inode) is checked as one that has changed.
    if (finished)
      read.push_back({folder.path, folder.found.st_dev, folder.found.st_ino,
                      folder.found.st_ino != 0 ? nanoseconds(folder.found.st_mtim) : -1});
  }
  // Fewer mounts: the deepest of what is left unread give way to the folders holding them.
  while (left.size() > kMaxUnreadHidden) {
    const int deepest = std::ranges::max(left, {}, &Folder::depth).depth;
    if (deepest <= 2) break;
    std::vector<Folder> coarser;
    std::set<fs::path> kept;
    for (auto& folder : left) {
      if (folder.depth == deepest) folder = {folder.path.parent_path(), deepest - 1, {}};
      if (kept.insert(folder.path).second) coarser.push_back(std::move(folder));
    }
    left = std::move(coarser);
  }
  for (auto& folder : left) unread.push_back(std::move(folder.path));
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

bool own_network_available() { return !pasta_program().empty(); }

std::optional<fs::path> resolver_for_own_network(const fs::path& resolv_conf, const fs::path& upstream) {
  const auto named = nameservers(resolv_conf);
  if (named.empty() || !loopback_address(named.front())) return std::nullopt;
  const auto asked = nameservers(upstream);
  if (asked.empty() || std::ranges::any_of(asked, loopback_address)) return std::nullopt;
  return upstream;
}

std::expected<ConfinedCommand, std::string> confined_command(const ConfinementPlan& plan,
                                                             const std::vector<std::string>& command) {
  ConfinedCommand confined;
  if (!plan.read_only && own_network_available()) {
    auto joined = own_network().join();
    if (!joined) return std::unexpected(fmt::format("{} ({})", kNoNetwork, joined.error()));
    for (const auto& fd : (*joined)->namespaces) confined.namespaces.push_back(fd.fd);
    confined.holds = std::move(*joined);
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

std::vector<fs::path> credential_places(const fs::path& home, const std::vector<fs::path>& named,
                                        const CredentialCheck& check, const fs::path& workspace) {
  // The walk is kept for a few seconds, and after that for as long as no folder it read has changed;
  // the named places are looked at every time.
  struct Kept {
    std::chrono::steady_clock::time_point at;
    std::int64_t began_ns;
    fs::path workspace;
    std::vector<fs::path> found, unread;
    std::vector<FolderRead> read;
  };
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<const Kept>> kept;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const Kept> walked;
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(home); it != kept.end() && it->second->workspace == workspace) walked = it->second;
  }
  if (walked && now - walked->at >= kPlacesKeptFor && !unchanged_since_walk(walked->read, walked->began_ns))
    walked.reset();
  if (!walked) {
    auto fresh = std::make_shared<Kept>(Kept{now, wall_clock_ns(), workspace, {}, {}, {}});
    walk(home, check, workspace, kMaxEntriesWalked, fresh->found, fresh->unread, fresh->read);
    walked = fresh;
    std::lock_guard lock(mutex);
    kept[home] = walked;
  }
  std::vector<fs::path> places;
  for (const auto& list : {named, walked->found, walked->unread})
    for (const auto& place : list) add_place(place, workspace, places);
  // Each once, and nothing inside a folder already hidden (a mount there would go on an empty one).
  std::ranges::sort(places);
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<fs::path> outermost;
  std::optional<fs::path> folder;
  for (auto& place : places) {
    if (folder && inside(place, *folder)) continue;
    if (folder_id(place)) folder = place;
    outermost.push_back(std::move(place));
  }
  return outermost;
}

}  // namespace quarro::platform
