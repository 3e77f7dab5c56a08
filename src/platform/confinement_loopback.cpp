// The computer's loopback servers as trusted folders' commands reach them from their own network
// namespace: the ports the computer listens on are listened on inside too, and the app carries each
// connection across to the computer's loopback, following the ports as they come and go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// A request to the maker: the family (4 or 6) and the port, high byte first.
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

// Ends a connection with a reset rather than an orderly close: the command sees the refusal the
// computer's loopback gave.
void close_resetting(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// The maker's side of the relay's channel, in a forked copy of the app inside the namespace:
// answers each request for a port with a listening socket on that port of the namespace's
// loopback, until the channel closes; then the process ends. System calls only.
[[noreturn]] void serve_listeners(int channel) {
  while (true) {
    Request request{};
    const ssize_t got = ::recv(channel, request.data(), request.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(request.size())) ::_exit(got == 0 ? 0 : 1);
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
}

}  // namespace

struct LoopbackRelay::State {
  // One end of a connection, inside the namespace or on the computer's loopback, as epoll knows it.
  struct Connection {
    UniqueFd inside, outside;
    std::vector<char> to_outside, to_inside;
    bool connected = false;
    bool inside_ended = false, outside_ended = false;      // read to the end
    bool outside_shut = false, inside_shut = false;        // told there is no more
    bool inside_watched = true, outside_watched = true;
  };
  struct Listener {
    UniqueFd fd;
    int family;
    int port;
    bool paused = false;  // it could not take a connection: not watched until the next command
  };

  std::mutex mutex;
  int user_namespace = -1, net_namespace = -1;  // the Joined's, which outlives the relay
  UniqueFd epoll, wake;
  std::uint64_t next_token = 1;
  // epoll's tokens: a listener's, or a connection's (both its descriptors carry the same token).
  std::map<std::uint64_t, Listener> listeners;
  std::map<std::uint64_t, Connection> connections;
  std::map<int, std::vector<std::uint64_t>> by_port;

  void watch(int fd, std::uint64_t token, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    ::epoll_ctl(epoll.fd, operation, fd, &event);
  }

  // A listening socket inside the namespace, from the maker at the other end of `channel`; -1 when
  // it could not be made there, nullopt when the maker does not answer.
  static std::optional<int> listener_inside(int channel, int family, int port) {
    const Request request{static_cast<unsigned char>(family == AF_INET6 ? 6 : 4),
                          static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
    if (::send(channel, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    int error = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    iovec body{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &body;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof error)) return std::nullopt;
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (!rights || rights->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
  }

  // A copy of the app that enters the namespace and answers requests on `channel` until it
  // closes; -1 when it could not be started.
  pid_t start_maker(UniqueFd& maker_end) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A copy of a threaded process: system calls only, until it ends. It keeps no descriptor of
    // the app's but its channel, so that no pipe of another child's waits on it for its end.
    if (::setns(user_namespace, CLONE_NEWUSER) != 0 || ::setns(net_namespace, CLONE_NEWNET) != 0) ::_exit(1);
    const unsigned channel = static_cast<unsigned>(maker_end.fd);
    if (channel > 3) ::syscall(SYS_close_range, 3U, channel - 1, 0U);
    ::syscall(SYS_close_range, channel + 1, ~0U, 0U);
    serve_listeners(maker_end.fd);
  }

  bool follow(const std::set<int>& ports) {
    std::lock_guard lock(mutex);
    for (auto it = by_port.begin(); it != by_port.end();) {
      if (ports.contains(it->first)) {
        ++it;
        continue;
      }
      for (const auto token : it->second) listeners.erase(token);  // closing removes it from epoll
      it = by_port.erase(it);
    }
    for (auto& [token, listener] : listeners)
      if (listener.paused) {
        watch(listener.fd.fd, token, EPOLLIN, EPOLL_CTL_MOD);
        listener.paused = false;
      }
    std::vector<int> wanted;
    for (const int port : ports) {
      if (by_port.size() + wanted.size() >= kMaxPorts) break;
      if (!by_port.contains(port)) wanted.push_back(port);
    }
    if (wanted.empty()) return true;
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
    for (const int port : wanted) {
      auto& tokens = by_port[port];
      // A port the namespace cannot have (a command of its own listens there, or it has no IPv6) is
      // asked for again with the next command.
      for (const int family : {AF_INET, AF_INET6}) {
        const auto fd = answered ? listener_inside(channel.fd, family, port) : std::nullopt;
        if (!fd) {
          answered = false;
          break;
        }
        if (*fd < 0) continue;
        const std::uint64_t token = next_token++;
        listeners.emplace(token, Listener{UniqueFd(*fd), family, port});
        watch(*fd, token, EPOLLIN, EPOLL_CTL_ADD);
        tokens.push_back(token);
      }
      if (tokens.empty()) by_port.erase(port);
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
      if (connections.size() >= kMaxConnections) {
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
      watch(connection.inside.fd, token, 0, EPOLL_CTL_ADD);
      watch(connection.outside.fd, token, EPOLLOUT, EPOLL_CTL_ADD);
    }
  }

  // Reads what `from` has into `buffer` while there is room; false on a failure.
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

  // Writes what `buffer` holds to `to`; false on a failure.
  static bool drain(int to, std::vector<char>& buffer) {
    while (!buffer.empty()) {
      const ssize_t put = ::send(to, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      if (put < 0) return errno == EAGAIN || errno == EINTR;
      buffer.erase(buffer.begin(), buffer.begin() + put);
    }
    return true;
  }

  // Moves what it can both ways; false when the connection is over.
  bool carry(Connection& c) {
    if (!c.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(c.outside.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close_resetting(c.inside.release());
        return false;
      }
      sockaddr_storage peer;
      socklen_t peer_length = sizeof peer;
      if (::getpeername(c.outside.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return true;  // still on its way
      c.connected = true;
    }
    for (int round = 0; round < 2; ++round) {
      if (!fill(c.inside.fd, c.to_outside, c.inside_ended) || !drain(c.outside.fd, c.to_outside)) return false;
      if (!fill(c.outside.fd, c.to_inside, c.outside_ended) || !drain(c.inside.fd, c.to_inside)) return false;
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
          // An error on either side (a reset) ends the connection; the other side is closed too.
          const bool failed = (events[static_cast<std::size_t>(i)].events & EPOLLERR) != 0;
          if (!failed && carry(connection->second)) update(token, connection->second);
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

bool LoopbackRelay::follow(const std::set<int>& ports) { return state_->follow(ports); }

}  // namespace quarro::platform::confinement_parts
