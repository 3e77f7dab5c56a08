// Keeps a second copy of the program away from a data folder that one copy already uses.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace quarro::app {

// Held for the life of the process; closed (and so released) on exec and exit.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

struct HeldByAnotherInstance {};
// The lock could not be taken (say, a folder or a link where quarro.lock belongs): start-up
// stops, since it cannot tell whether another copy uses the folder.
struct LockUnavailable {
  std::string reason;
};

using InstanceLockResult = std::variant<InstanceLock, HeldByAnotherInstance, LockUnavailable>;

// Takes the exclusive lock on "quarro.lock" in the folder without waiting.
InstanceLockResult acquire_instance_lock(const std::filesystem::path& data_folder);

}  // namespace quarro::app
