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
  // For the network namespace `net_namespace`, owned by `user_namespace` (descriptors that must
  // outlive the relay).
  static std::expected<std::unique_ptr<LoopbackRelay>, std::string> start(int user_namespace, int net_namespace);
  ~LoopbackRelay();
  // Listens inside on `ports` and no longer on any other: done before the command that comes next
  // starts, so that it reaches a server the computer has just started. false when the new ports
  // could not be had there.
  bool follow(const std::set<int>& ports);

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
