// The network namespace of trusted folders' commands: one kept by the app, with pasta giving it the
// computer's network outbound and the computer's loopback servers.
#include "platform/confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/process.h"
#include "platform/confinement_parts.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using confinement_parts::system_program;

const std::string& pasta_program() {
  static const std::string program = system_program("pasta");
  return program;
}

// What a trusted folder's command is told when it cannot have its network; it does not run.
constexpr std::string_view kNoNetwork = "quarro could not give this command its network (pasta failed)";

// How long pasta may take to set up a network namespace.
constexpr auto kPastaStartLimit = 10s;

// The TCP ports of X displays :0 to :63.
constexpr int kFirstDisplayPort = 6000, kLastDisplayPort = 6063;

// Whether this computer has a default route, IPv4's or IPv6's, without which pasta finds no
// outside interface and will not start.
bool outside_route() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // the heading
  for (int read = 0; read < 4096 && std::getline(v4, line); ++read) {
    std::istringstream fields(line);
    std::string interface, destination, gateway, flags, references, use, metric, mask;
    if (fields >> interface >> destination >> gateway >> flags >> references >> use >> metric >> mask &&
        destination == "00000000" && mask == "00000000")
      return true;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  for (int read = 0; read < 4096 && std::getline(v6, line); ++read) {
    std::istringstream fields(line);
    std::string destination, length, source, source_length, next_hop, metric, references, use, flags, interface;
    if (!(fields >> destination >> length >> source >> source_length >> next_hop >> metric >> references >> use >>
          flags >> interface))
      continue;
    // The kernel's own default route on loopback turns traffic away (RTF_REJECT).
    const bool rejects = (std::strtoul(flags.c_str(), nullptr, 16) & 0x0200) != 0;
    if (length == "00" && destination == std::string(32, '0') && interface != "lo" && !rejects) return true;
  }
  return false;
}

// The TCP ports something listens on in this process's network namespace, the computer's, for
// connections to 127.0.0.1 and ::1, but the X displays': what the relay carries connections to.
// nullopt when the kernel cannot be asked.
std::optional<confinement_parts::LoopbackPorts> listening_ports() {
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.fd < 0) return std::nullopt;
  auto ports = confinement_parts::loopback_listeners(diag.fd);
  // An X server's: whoever reaches it reads what is typed in other windows and types into them.
  if (ports) std::erase_if(*ports, [](const auto& entry) { return entry.first >= kFirstDisplayPort && entry.first <= kLastDisplayPort; });
  return ports;
}

// The network namespace every trusted folder's command joins, and the pasta that gives it its
// network: the computer's network outbound, and (through the app's relay) the computer's loopback
// ports, but an X display's, as they are when each command starts. One serves many commands, since
// pasta costs a few hundred milliseconds of processor time to start; it is made on first use, and
// made anew when its pasta has ended or the computer's new ports cannot be had there. Off-line,
// where pasta cannot start, the namespace has loopback only, until the computer has a default route
// again. The namespace is owned by a user namespace of its own, in which the user is still
// themselves (root too, though only there), and which a command enters first. A namespace and its
// pasta last while a command holds them and the app does not end.
class OwnNetwork {
 public:
  struct Joined {
    std::vector<UniqueFd> namespaces;
    std::optional<ChildProcess> pasta;  // ended with the last command that holds this; none: loopback only
    std::unique_ptr<confinement_parts::LoopbackRelay> relay;
  };

  std::expected<std::shared_ptr<Joined>, std::string> join() {
    auto ports = listening_ports();
    const bool outside = outside_route();
    std::lock_guard lock(mutex_);
    // Where the ports cannot be learnt, the relay carries on with those it has. A namespace with
    // loopback only serves until the computer has a network for pasta again.
    if (joined_ && (joined_->pasta ? !joined_->pasta->try_wait() && (!ports || joined_->relay->follow(*ports))
                                   : !outside))
      return joined_;
    joined_.reset();
    auto started = start(ports, outside);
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
  std::expected<std::shared_ptr<Joined>, std::string> start(const std::optional<confinement_parts::LoopbackPorts>& ports, bool outside) {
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
      int kept[] = {ready_write.fd, release_read.fd};
      if (!confinement_parts::keep_only_descriptors(kept, 2)) ::_exit(1);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      // From inside, even root may only map its own ids, and groups only once setgroups is denied.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(1);
      if (!write_text("/proc/self/setgroups", "deny")) ::_exit(1);
      if (!write_text("/proc/self/uid_map", uid_map) || !write_text("/proc/self/gid_map", gid_map)) ::_exit(1);
      // Without pasta, which would, loopback is brought up here.
      if (!outside) {
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::memcpy(request.ifr_name, "lo", 3);
        if (probe < 0 || ::ioctl(probe, SIOCGIFFLAGS, &request) != 0) ::_exit(1);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(probe, SIOCSIFFLAGS, &request) != 0) ::_exit(1);
        ::close(probe);
      }
      if (::write(kept[0], "1", 1) != 1) ::_exit(1);
      char byte;
      while (::read(kept[1], &byte, 1) < 0 && errno == EINTR) {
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

    // Off-line there is nothing outside to reach, and pasta will not start without an outside
    // interface: the namespace has its own loopback, and the computer's servers are out of reach.
    if (!outside) return std::make_shared<Joined>(Joined{std::move(namespaces), std::nullopt, nullptr});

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
    // As root, pasta would change to nobody unless told to stay. Unless told not to, pasta hands a
    // connection to the gateway's address (IPv4's or IPv6's) to the computer's loopback, where every
    // port answers, those it does not forward and an X server's included: the gateway is the
    // network's, reached as any outside address is. pasta forwards no port of the computer's: it
    // learns them only as it starts, and a new one would mean a new pasta; the relay follows them.
    spec.args = {"--config-net", "--quiet", "--foreground", "--runas", std::to_string(::geteuid()), "--no-map-gw",
                 "-t", "none", "-u", "none", "-T", "none", "-U", "none", "-P", fifo.string(), std::to_string(holder)};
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
    auto relay = confinement_parts::LoopbackRelay::start(namespaces[0].fd, namespaces[1].fd);
    if (!relay) return std::unexpected(relay.error());
    // Where the ports cannot be learnt, the namespace has none of them until a command can.
    if (ports && !(*relay)->follow(*ports))
      return std::unexpected(std::string("the computer's ports could not be had in the network namespace"));
    return std::make_shared<Joined>(Joined{std::move(namespaces), std::move(*pasta), std::move(*relay)});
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
}  // namespace

namespace confinement_parts {

std::expected<JoinedNetwork, std::string> join_own_network() {
  auto joined = own_network().join();
  if (!joined) return std::unexpected(fmt::format("{} ({})", kNoNetwork, joined.error()));
  JoinedNetwork network;
  for (const auto& fd : (*joined)->namespaces) network.namespaces.push_back(fd.fd);
  // Each command's own hold: when it lets go, the command has ended, and so have its connections.
  struct Held {
    explicit Held(std::shared_ptr<OwnNetwork::Joined> network) : joined(std::move(network)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (joined->relay) joined->relay->command_ended();
    }
    std::shared_ptr<OwnNetwork::Joined> joined;
  };
  network.holds = std::make_shared<Held>(std::move(*joined));
  return network;
}

}  // namespace confinement_parts

bool own_network_available() { return !pasta_program().empty(); }

bool own_network_offline() { return own_network_available() && !outside_route(); }

std::optional<fs::path> resolver_for_own_network(const fs::path& resolv_conf, const fs::path& upstream) {
  const auto named = nameservers(resolv_conf);
  if (named.empty() || !loopback_address(named.front())) return std::nullopt;
  const auto asked = nameservers(upstream);
  if (asked.empty() || std::ranges::any_of(asked, loopback_address)) return std::nullopt;
  return upstream;
}

}  // namespace quarro::platform
