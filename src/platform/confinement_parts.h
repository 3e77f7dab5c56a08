// What the three parts of the confinement give one another: bubblewrap's arguments
// (confinement.cpp) take the network namespace (confinement_network.cpp) and the places hidden from
// a trusted folder's command (confinement_places.cpp).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"

namespace quarro::platform::confinement_parts {

// `name` as this computer has it, or empty.
std::string system_program(const char* name);

// The network namespace a trusted folder's command enters (its user namespace first), and what keeps
// it, with its pasta, for as long as the command holds it.
struct JoinedNetwork {
  std::vector<int> namespaces;
  std::shared_ptr<const void> holds;
};

// The namespace the app keeps for trusted folders' commands, made when there is none that serves;
// when it cannot be had, what the command is told, and the command must not run.
std::expected<JoinedNetwork, std::string> join_own_network();

// The computer's loopback servers as the commands in a network namespace of their own reach them:
// the ports followed (the lowest 128) are listened on there, on 127.0.0.1 and ::1, and each
// connection is carried to the same port on the computer's loopback, by a thread of the app's.
class LoopbackRelay {
 public:
  // `holder` is the channel to the process (`holder_pid`, reaped when the relay ends) that makes
  // listening sockets inside the namespace (serve_listeners).
  static std::expected<std::unique_ptr<LoopbackRelay>, std::string> start(UniqueFd holder, pid_t holder_pid);
  ~LoopbackRelay();
  // Listens inside on `ports` and no longer on any other: done before the command that comes next
  // starts, so that it reaches a server the computer has just started. false when the holder has
  // ended, and the namespace can have no new port.
  bool follow(const std::set<int>& ports);

 private:
  LoopbackRelay() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// The holder's side of the relay's channel, in a forked copy of the app inside the namespace:
// answers each request for a port with a listening socket on that port of the namespace's
// loopback, until the channel closes; then the process ends. System calls only.
[[noreturn]] void serve_listeners(int channel);

// Whether `path` is `folder` or lies inside it.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Where `path` really is, through every link; the path itself when that cannot be made.
std::filesystem::path real_path(const std::filesystem::path& path);

// The path sockets `listing` (the kernel's /proc/net/unix) names, as the files they really are, that a
// trusted folder's command must not reach: all but those in `workspace` and the few that look up
// names and users.
std::vector<std::filesystem::path> session_sockets(const std::filesystem::path& workspace,
                                                   const std::filesystem::path& listing = "/proc/net/unix");

}  // namespace quarro::platform::confinement_parts
