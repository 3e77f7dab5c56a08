// What the three parts of the confinement give one another: bubblewrap's arguments
// (confinement.cpp) take the network namespace (confinement_network.cpp) and the places hidden from
// a trusted folder's command (confinement_places.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
