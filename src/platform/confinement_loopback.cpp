// The computer's loopback servers as trusted folders' commands reach them from their own network
// namespace: the ports the computer listens on are listened on inside too, and the app carries each
// connection across to the computer's loopback, following the ports as they come and go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <compare>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "platform/confinement_parts.h"

namespace quarro::platform::confinement_parts {
namespace {

// Ports followed, the lowest first, and connections carried at once (past this a new one is closed
// as it comes): each takes two of the app's descriptors, of which a desktop session may give it as
// few as 1,024.
constexpr std::size_t kMaxPorts = 128;
constexpr std::size_t kMaxConnections = 128;
// How long the maker of listening sockets may take to answer for a port.
constexpr timeval kMakerAnswerLimit{5, 0};
// What one direction of a connection holds while the other side is slow to read.
constexpr std::size_t kBufferBytes = 64 * 1024;
// Connections taken from one listener per wake, so that one busy port cannot starve the others.
constexpr int kAcceptsPerWake = 64;

// Sockets read of the kernel's list at most, for one family: past this the list is not used.
constexpr std::size_t kMaxListed = 1 << 18;

// A request to the maker: the family (4 or 6) and the port, high byte first; family 0 asks for a
// socket that lists the namespace's sockets.
using Request = std::array<unsigned char, 3>;

void set_loopback(sockaddr_storage& address, socklen_t& length, int family, int port) {
  std::memset(&address, 0, sizeof address);
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
}

// Ends a connection with a reset rather than an orderly close: the other side sees the refusal, or
// the reset, that the relay met.
void close_resetting(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Hands each TCP socket of `family` in `states` (a mask of TCP states) that the namespace of `diag`
// holds to `each`, with the attributes that came with it; false when the kernel cannot be asked, or
// lists more than kMaxListed.
template <class Each>
bool list_sockets(int diag, int family, std::uint32_t states, Each&& each) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = states;
  if (::send(diag, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return false;
  alignas(nlmsghdr) char buffer[16384];
  for (std::size_t listed = 0; listed <= kMaxListed;) {
    const ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      bool v6_only = false;
      int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* attribute = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(attribute, length);
           attribute = RTA_NEXT(attribute, length))
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
          v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
      each(*socket, v6_only);
      ++listed;
    }
  }
  return false;
}

// A socket the relay hands to the app: a listener, or the namespace's list of sockets.
void send_made(int channel, int fd, int error) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  iovec body{&error, sizeof error};
  msghdr message{};
  message.msg_iov = &body;
  message.msg_iovlen = 1;
  if (error == 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  ssize_t sent;
  do sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
  if (sent < 0) ::_exit(1);
}

// The maker's side of the relay's channel, in a forked copy of the app inside the namespace:
// answers each request for a port with a listening socket on that port of the namespace's
// loopback (or the reason there is none), until the channel closes; then the process ends.
// System calls only.
[[noreturn]] void serve_listeners(int channel) {
  while (true) {
    Request request{};
    const ssize_t got = ::recv(channel, request.data(), request.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(request.size())) ::_exit(got == 0 ? 0 : 1);
    if (request[0] == 0) {
      const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      send_made(channel, diag, diag < 0 ? errno : 0);
      continue;
    }
    const int family = request[0] == 6 ? AF_INET6 : AF_INET;
    const int port = request[1] << 8 | request[2];
    int error = 0;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
    } else {
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_storage address;
      socklen_t length = 0;
      set_loopback(address, length, family, port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0)
        error = errno;
    }
    send_made(channel, fd, error);
  }
}

}  // namespace

std::optional<LoopbackPorts> loopback_listeners(int diag, const std::set<ino_t>& except) {
  LoopbackPorts ports;
  const auto add = [&](const inet_diag_msg& socket, bool v6_only) {
    if (except.contains(socket.idiag_inode)) return;
    const int port = ntohs(socket.id.idiag_sport);
    const auto* words = socket.id.idiag_src;
    bool v4 = false, v6 = false;
    if (socket.idiag_family == AF_INET) {
      v4 = words[0] == htonl(INADDR_ANY) || words[0] == htonl(INADDR_LOOPBACK);
    } else {
      const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
      const bool loopback = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == htonl(1);
      // An IPv4 address written as IPv6's (::ffff:a.b.c.d) takes IPv4's connections alone.
      const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
                          (words[3] == htonl(INADDR_ANY) || words[3] == htonl(INADDR_LOOPBACK));
      v6 = any || loopback;
      v4 = (any && !v6_only) || mapped;
    }
    if (!v4 && !v6) return;
    auto& families = ports[port];
    families.v4 = families.v4 || v4;
    families.v6 = families.v6 || v6;
  };
  for (const int family : {AF_INET, AF_INET6})
    if (!list_sockets(diag, family, 1u << TCP_LISTEN, add)) return std::nullopt;
  return ports;
}

struct LoopbackRelay::State {
  // Both ends of a TCP connection as the kernel names one of its sockets: its own address and port,
  // then its peer's (IPv4's address in the first word).
  struct Ends {
    int family = 0;
    std::array<std::uint32_t, 4> own{}, peer{};
    int own_port = 0, peer_port = 0;
    auto operator<=>(const Ends&) const = default;
  };

  static Ends ends_listed(const inet_diag_msg& socket) {
    Ends ends{socket.idiag_family, {}, {}, ntohs(socket.id.idiag_sport), ntohs(socket.id.idiag_dport)};
    const std::size_t words = socket.idiag_family == AF_INET6 ? 4 : 1;
    std::copy_n(socket.id.idiag_src, words, ends.own.begin());
    std::copy_n(socket.id.idiag_dst, words, ends.peer.begin());
    return ends;
  }

  // The address and port of `address` as Ends names them.
  static void read_address(const sockaddr_storage& address, std::array<std::uint32_t, 4>& words, int& port) {
    if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      std::memcpy(words.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
      port = ntohs(v6.sin6_port);
    } else {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      words[0] = v4.sin_addr.s_addr;
      port = ntohs(v4.sin_port);
    }
  }

  // The ends of the client's socket of the connection the relay took as `inside`: its peer's.
  static std::optional<Ends> client_ends(int inside) {
    sockaddr_storage own{}, peer{};
    socklen_t own_length = sizeof own, peer_length = sizeof peer;
    if (::getsockname(inside, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) return std::nullopt;
    // A client that sent and reset before it was taken has no address left to read, and is still
    // owed its connection, what it sent, and the reset; no command holds its end any longer.
    if (::getpeername(inside, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      peer = sockaddr_storage{};
      peer.ss_family = own.ss_family;
    }
    Ends ends;
    ends.family = peer.ss_family;
    read_address(peer, ends.own, ends.own_port);
    read_address(own, ends.peer, ends.peer_port);
    return ends;
  }

  // One end of a connection, inside the namespace or on the computer's loopback, as epoll knows it.
  struct Connection {
    UniqueFd inside, outside;
    std::vector<char> to_outside, to_inside;
    Ends client;  // the client's socket inside, as the kernel lists it
    bool connected = false;
    bool inside_ended = false, outside_ended = false;      // read to the end
    bool outside_shut = false, inside_shut = false;        // told there is no more
    bool inside_watched = true, outside_watched = true;
    bool inside_reset = false;  // before the computer's side answered: passed on once it has
  };
  struct Listener {
    UniqueFd fd;
    int family;
    int port;
    ino_t inode = 0;
    bool paused = false;  // it could not take a connection: not watched until the next command
  };

  std::mutex mutex;
  int user_namespace = -1, net_namespace = -1;  // the Joined's, which outlives the relay
  UniqueFd epoll, wake;
  // Lists the namespace's sockets, once a maker has made it there.
  UniqueFd listing;
  bool listing_asked = false;
  std::uint64_t next_token = 1;
  // epoll's tokens: a listener's, or a connection's (both its descriptors carry the same token).
  std::map<std::uint64_t, Listener> listeners;
  std::map<std::uint64_t, Connection> connections;

  void watch(int fd, std::uint64_t token, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    ::epoll_ctl(epoll.fd, operation, fd, &event);
  }

  // What the maker at the other end of `channel` made for `request`: the socket, or the error it
  // met there; nullopt when the maker does not answer.
  struct Made {
    int fd = -1;
    int error = 0;
  };
  static std::optional<Made> ask_maker(int channel, const Request& request) {
    if (::send(channel, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    Made made;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    iovec body{&made.error, sizeof made.error};
    msghdr message{};
    message.msg_iov = &body;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof made.error)) return std::nullopt;
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (rights && rights->cmsg_type == SCM_RIGHTS) std::memcpy(&made.fd, CMSG_DATA(rights), sizeof made.fd);
    else if (made.error == 0) made.error = EIO;
    return made;
  }

  // A copy of the app that enters the namespace and answers requests on `channel` until it
  // closes; -1 when it could not be started.
  pid_t start_maker(UniqueFd& maker_end) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A copy of a threaded process: system calls only, until it ends. It keeps no descriptor of
    // the app's but its channel, so that no pipe of another child's waits on it for its end.
    if (::setns(user_namespace, CLONE_NEWUSER) != 0 || ::setns(net_namespace, CLONE_NEWNET) != 0) ::_exit(1);
    int kept[] = {maker_end.fd};
    if (!keep_only_descriptors(kept, 1)) ::_exit(1);
    serve_listeners(kept[0]);
  }

  // Ends the connections whose command has ended: those whose client inside has closed its end
  // (the relay's end waits to close) and that no process holds any more. The kernel lists such an
  // end with no inode, an orphan it finishes alone, or not at all. What the client sent before it
  // went is passed on as far as it goes at once.
  void end_orphans() {
    if (listing.fd < 0 || connections.empty()) return;
    std::vector<std::uint64_t> closing;
    for (const auto& [token, c] : connections) {
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(c.inside.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE_WAIT)
        closing.push_back(token);
    }
    if (closing.empty()) return;
    std::set<Ends> held;
    const auto add = [&](const inet_diag_msg& socket, bool) {
      if (socket.idiag_inode != 0) held.insert(ends_listed(socket));
    };
    const std::uint32_t all_but_listening = ~(1u << TCP_LISTEN);
    for (const int family : {AF_INET, AF_INET6})
      if (!list_sockets(listing.fd, family, all_but_listening, add)) return;
    for (const auto token : closing) {
      auto connection = connections.find(token);
      auto& c = connection->second;
      if (held.contains(c.client)) continue;
      fill(c.inside.fd, c.to_outside, c.inside_ended);
      drain(c.outside.fd, c.to_outside);
      connections.erase(connection);
    }
  }

  bool follow(const LoopbackPorts& ports) {
    std::lock_guard lock(mutex);
    end_orphans();
    // A port the namespace's own commands listen on is theirs: none of its addresses is taken for
    // the computer's, though one the relay holds already is kept.
    std::set<ino_t> relays;
    for (const auto& [token, listener] : listeners) relays.insert(listener.inode);
    const auto own = listing.fd >= 0 ? loopback_listeners(listing.fd, relays) : std::nullopt;
    std::set<int> held;
    for (const auto& [token, listener] : listeners) held.insert(listener.port);
    LoopbackPorts wanted;
    for (const auto& [port, families] : ports) {
      if (wanted.size() >= kMaxPorts) break;
      if ((families.v4 || families.v6) && (held.contains(port) || !own || !own->contains(port)))
        wanted.emplace(port, families);
    }
    std::map<int, LoopbackFamilies> have;
    for (auto it = listeners.begin(); it != listeners.end();) {
      auto& [token, listener] = *it;
      const auto port = wanted.find(listener.port);
      if (port == wanted.end() || !(listener.family == AF_INET ? port->second.v4 : port->second.v6)) {
        it = listeners.erase(it);  // closing removes it from epoll
        continue;
      }
      if (listener.paused) {
        watch(listener.fd.fd, token, EPOLLIN, EPOLL_CTL_MOD);
        listener.paused = false;
      }
      (listener.family == AF_INET ? have[listener.port].v4 : have[listener.port].v6) = true;
      ++it;
    }
    std::erase_if(wanted, [&](const auto& entry) { return have[entry.first] == entry.second; });
    if (wanted.empty() && listing_asked) return true;
    // The listening sockets are made inside by a short-lived copy of the app, which alone can
    // enter the namespace (a process of many threads may not enter a user namespace): a copy kept
    // would keep the memory the app had when it was made, as the app goes on to change it.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    UniqueFd channel(ends[0]), maker_end(ends[1]);
    const pid_t maker = start_maker(maker_end);
    if (maker < 0) return false;
    maker_end = UniqueFd();
    ::setsockopt(channel.fd, SOL_SOCKET, SO_RCVTIMEO, &kMakerAnswerLimit, sizeof kMakerAnswerLimit);
    ::setsockopt(channel.fd, SOL_SOCKET, SO_SNDTIMEO, &kMakerAnswerLimit, sizeof kMakerAnswerLimit);
    bool answered = true;
    if (!listing_asked) {
      listing_asked = true;
      const auto made = ask_maker(channel.fd, Request{0, 0, 0});
      answered = made.has_value();
      if (made) listing = UniqueFd(made->fd);
    }
    for (const auto& [port, families] : wanted) {
      if (!answered) break;
      const bool fresh = !have.contains(port) || have[port] == LoopbackFamilies{};
      std::vector<std::uint64_t> made_here;
      bool taken = false;  // a command inside listens there
      for (const int family : {AF_INET, AF_INET6}) {
        const bool want = family == AF_INET ? families.v4 && !have[port].v4 : families.v6 && !have[port].v6;
        if (!want) continue;
        const Request request{static_cast<unsigned char>(family == AF_INET6 ? 6 : 4),
                              static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
        const auto made = ask_maker(channel.fd, request);
        if (!made) {
          answered = false;
          break;
        }
        // A port the namespace cannot have now (a command of its own listens there, or it has no
        // IPv6) is asked for again with the next command.
        if (made->fd < 0) {
          taken = taken || made->error == EADDRINUSE;
          continue;
        }
        struct stat info {};
        ::fstat(made->fd, &info);
        const std::uint64_t token = next_token++;
        listeners.emplace(token, Listener{UniqueFd(made->fd), family, port, info.st_ino});
        watch(made->fd, token, EPOLLIN, EPOLL_CTL_ADD);
        made_here.push_back(token);
      }
      // A port is the computer's on all its addresses or on none.
      if (fresh && taken)
        for (const auto token : made_here) listeners.erase(token);
    }
    channel = UniqueFd();
    int status = 0;
    while (::waitpid(maker, &status, 0) < 0 && errno == EINTR) {
    }
    return answered;
  }

  void accept_from(std::uint64_t token, Listener& listener) {
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
      UniqueFd inside(::accept4(listener.fd.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (inside.fd < 0) {
        // Out of descriptors, say: the connection waits, and the listener, which would wake the
        // relay again at once, is let be until the next command.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          watch(listener.fd.fd, token, 0, EPOLL_CTL_MOD);
          listener.paused = true;
        }
        return;
      }
      // Full, the places of commands that have ended are given up first.
      if (connections.size() >= kMaxConnections) end_orphans();
      const auto client = client_ends(inside.fd);
      if (connections.size() >= kMaxConnections || !client) {
        close_resetting(inside.release());
        continue;
      }
      UniqueFd outside(::socket(listener.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (outside.fd < 0) {
        close_resetting(inside.release());
        continue;
      }
      sockaddr_storage address;
      socklen_t length = 0;
      set_loopback(address, length, listener.family, listener.port);
      if (::connect(outside.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        close_resetting(inside.release());
        continue;
      }
      const std::uint64_t token = next_token++;
      auto& connection = connections[token];
      connection.inside = std::move(inside);
      connection.outside = std::move(outside);
      connection.client = *client;
      watch(connection.inside.fd, token, 0, EPOLL_CTL_ADD);
      watch(connection.outside.fd, token, EPOLLOUT, EPOLL_CTL_ADD);
    }
  }

  // Reads what `from` has into `buffer` while there is room; false on a failure (a reset).
  static bool fill(int from, std::vector<char>& buffer, bool& ended) {
    while (!ended && buffer.size() < kBufferBytes) {
      const std::size_t had = buffer.size();
      buffer.resize(kBufferBytes);
      const ssize_t got = ::recv(from, buffer.data() + had, kBufferBytes - had, 0);
      buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got == 0) ended = true;
      if (got < 0) return errno == EAGAIN || errno == EINTR;
    }
    return true;
  }

  // Writes what `buffer` holds to `to`; false on a failure (a reset).
  static bool drain(int to, std::vector<char>& buffer) {
    while (!buffer.empty()) {
      const ssize_t put = ::send(to, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      if (put < 0) return errno == EAGAIN || errno == EINTR;
      buffer.erase(buffer.begin(), buffer.begin() + put);
    }
    return true;
  }

  // One side of `c` was reset, or failed: what the other side is still owed goes as far as it goes
  // at once, and then it is reset too, as it would be by a peer of its own.
  static void pass_reset(Connection& c, bool inside_failed) {
    UniqueFd& other = inside_failed ? c.outside : c.inside;
    drain(other.fd, inside_failed ? c.to_outside : c.to_inside);
    close_resetting(other.release());
  }

  // Moves what it can both ways; false when the connection is over.
  bool carry(Connection& c) {
    if (!c.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(c.outside.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        if (error == ECONNRESET) {  // answered, then reset: what it sent first is still the command's
          bool ended = false;
          fill(c.outside.fd, c.to_inside, ended);
          pass_reset(c, false);
        } else {
          close_resetting(c.inside.release());
        }
        return false;
      }
      sockaddr_storage peer;
      socklen_t peer_length = sizeof peer;
      if (::getpeername(c.outside.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return true;  // still on its way
      c.connected = true;
      if (c.inside_reset) {
        pass_reset(c, true);
        return false;
      }
    }
    for (int round = 0; round < 2; ++round) {
      const bool inside_failed = !fill(c.inside.fd, c.to_outside, c.inside_ended);
      if (inside_failed || !drain(c.outside.fd, c.to_outside)) {
        pass_reset(c, inside_failed);
        return false;
      }
      const bool outside_failed = !fill(c.outside.fd, c.to_inside, c.outside_ended);
      if (outside_failed || !drain(c.inside.fd, c.to_inside)) {
        pass_reset(c, !outside_failed);
        return false;
      }
    }
    if (c.inside_ended && c.to_outside.empty() && !c.outside_shut) {
      ::shutdown(c.outside.fd, SHUT_WR);
      c.outside_shut = true;
    }
    if (c.outside_ended && c.to_inside.empty() && !c.inside_shut) {
      ::shutdown(c.inside.fd, SHUT_WR);
      c.inside_shut = true;
    }
    return !(c.inside_shut && c.outside_shut);
  }

  // What a socket of `c` epoll found an error on: the reset is passed on; false when there is none
  // to see (yet), and the connection is carried as usual.
  bool failed(Connection& c) {
    for (const bool inside : {true, false}) {
      int error = 0;
      socklen_t length = sizeof error;
      const int fd = inside ? c.inside.fd : c.outside.fd;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) continue;
      if (!c.connected && !inside) {
        // A refusal ends the command's side at once; a reset means the server answered first, and
        // what it sent before the reset may be waiting here still.
        if (error != ECONNRESET) {
          close_resetting(c.inside.release());
          return true;
        }
        c.connected = true;
      }
      // What came before the reset is still the other side's.
      bool ended = false;
      fill(fd, inside ? c.to_outside : c.to_inside, ended);
      if (!c.connected) {
        // The server is owed the connection, what came, and the reset, in that order.
        ::epoll_ctl(epoll.fd, EPOLL_CTL_DEL, c.inside.fd, nullptr);
        c.inside_watched = false;
        c.inside_reset = true;
        return false;
      }
      pass_reset(c, inside);
      return true;
    }
    return false;
  }

  // What epoll is to wake the relay for. A side with nothing left to read or write is no longer
  // watched: a socket shut both ways reports a hang-up for as long as it is watched.
  void update(std::uint64_t token, Connection& c) {
    std::uint32_t inside = 0, outside = 0;
    if (c.connected) {
      if (!c.inside_ended && c.to_outside.size() < kBufferBytes) inside |= EPOLLIN;
      if (!c.outside_ended && c.to_inside.size() < kBufferBytes) outside |= EPOLLIN;
      if (!c.to_inside.empty()) inside |= EPOLLOUT;
      if (!c.to_outside.empty()) outside |= EPOLLOUT;
    } else {
      outside = EPOLLOUT;
    }
    const auto set = [&](int fd, bool finished, bool& watched, std::uint32_t events) {
      if (!watched) return;
      if (finished) {
        ::epoll_ctl(epoll.fd, EPOLL_CTL_DEL, fd, nullptr);
        watched = false;
      } else {
        watch(fd, token, events, EPOLL_CTL_MOD);
      }
    };
    set(c.inside.fd, c.inside_ended && c.inside_shut, c.inside_watched, inside);
    set(c.outside.fd, c.outside_ended && c.outside_shut, c.outside_watched, outside);
  }

  void run() {
    std::array<epoll_event, 64> events;
    while (true) {
      const int ready = ::epoll_wait(epoll.fd, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0 && errno != EINTR) return;
      std::lock_guard lock(mutex);
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
        if (token == 0) return;  // the wake: the relay is ending
        if (auto listener = listeners.find(token); listener != listeners.end()) {
          accept_from(token, listener->second);
        } else if (auto connection = connections.find(token); connection != connections.end()) {
          // A reset on either side ends the connection, and is passed on to the other.
          const bool error = (events[static_cast<std::size_t>(i)].events & EPOLLERR) != 0;
          if (error && failed(connection->second)) connections.erase(connection);
          else if (carry(connection->second)) update(token, connection->second);
          else connections.erase(connection);
        }
      }
    }
  }
};

std::expected<std::unique_ptr<LoopbackRelay>, std::string> LoopbackRelay::start(int user_namespace, int net_namespace) {
  auto relay = std::unique_ptr<LoopbackRelay>(new LoopbackRelay);
  relay->state_ = std::make_unique<State>();
  State& state = *relay->state_;
  state.user_namespace = user_namespace;
  state.net_namespace = net_namespace;
  state.epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  state.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state.epoll.fd < 0 || state.wake.fd < 0) return std::unexpected(os_error_text(errno));
  state.watch(state.wake.fd, 0, EPOLLIN, EPOLL_CTL_ADD);
  relay->thread_ = std::thread([&state] { state.run(); });
  return relay;
}

LoopbackRelay::~LoopbackRelay() {
  if (!state_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(state_->wake.fd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool LoopbackRelay::follow(const LoopbackPorts& ports) { return state_->follow(ports); }

void LoopbackRelay::command_ended() {
  std::lock_guard lock(state_->mutex);
  state_->end_orphans();
}

}  // namespace quarro::platform::confinement_parts
