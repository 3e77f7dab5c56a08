// What the three parts of the confinement give one another: bubblewrap's arguments
// (confinement.cpp) take the network namespace (confinement_network.cpp) and the places hidden from
// a trusted folder's command (confinement_places.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"

namespace quarro::platform::confinement_parts {

// `name` as this computer has it, or empty.
std::string system_program(const char* name);

// In a forked copy of the app, which makes system calls only: the app's standard input and outputs
// become /dev/null, and every other descriptor it had is closed but the `count` in `kept` (the
// copy's own channels), each moved above 2 where it was not (`kept` says where). false when that could not be done.
bool keep_only_descriptors(int* kept, std::size_t count);

// The network namespace a trusted folder's command enters (its user namespace first), and what keeps
// it, with its pasta, for as long as the command holds it.
struct JoinedNetwork {
  std::vector<int> namespaces;
  std::shared_ptr<const void> holds;
};

// The namespace the app keeps for trusted folders' commands, made when there is none that serves;
// when it cannot be had, what the command is told, and the command must not run.
std::expected<JoinedNetwork, std::string> join_own_network();

// Where a port is listened on for connections to loopback: 127.0.0.1 (v4), ::1 (v6).
struct LoopbackFamilies {
  bool v4 = false, v6 = false;
  bool operator==(const LoopbackFamilies&) const = default;
};
using LoopbackPorts = std::map<int, LoopbackFamilies>;

// The TCP ports of the network namespace `diag` was made in (a NETLINK_SOCK_DIAG socket) that a
// connection to 127.0.0.1 or ::1 reaches, and on which of the two: a listener on one of them, on
// the family's any-address, or (IPv6's, where it takes IPv4 too) on IPv6's. The listening sockets
// whose inodes are in `except` are left out; nullopt when the kernel cannot be asked.
std::optional<LoopbackPorts> loopback_listeners(int diag, const std::set<ino_t>& except = {});

// The computer's loopback servers as the commands in a network namespace of their own reach them:
// the ports followed (the lowest 128) are listened on there, on the loopback addresses the computer
// listens on, and each connection is carried to the same port and address on the computer's
// loopback, by a thread of the app's.
class LoopbackRelay {
 public:
  // For the network namespace `net_namespace`, owned by `user_namespace` (descriptors that must
  // outlive the relay).
  static std::expected<std::unique_ptr<LoopbackRelay>, std::string> start(int user_namespace, int net_namespace);
  ~LoopbackRelay();
  // Listens inside on the lowest 128 of `ports` (the computer's) that no command of the namespace
  // listens on, and no longer on any other: done before the command that comes next starts, so
  // that it reaches a server the computer has just started. false when the new ports could not be
  // had there.
  bool follow(const LoopbackPorts& ports);
  // A command in the namespace has ended: the connections it made, whose ends inside no process
  // holds any more, end too, and their places are free for others.
  void command_ended();

 private:
  LoopbackRelay() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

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
