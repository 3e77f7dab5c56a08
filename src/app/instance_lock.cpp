/*
 * Holds an exclusive flock on quarro.lock for as long as the descriptor stays open; the file
 * itself remains afterwards.
 */
#include "app/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quarro::app {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

InstanceLockResult acquire_instance_lock(const std::filesystem::path& data_folder) {
  auto path = data_folder / "quarro.lock";
  // Without O_CLOEXEC a program started from here would inherit the descriptor and could keep the
  // lock.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LockUnavailable{std::strerror(errno)};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return HeldByAnotherInstance{};
    return LockUnavailable{std::strerror(error)};
  }
  return InstanceLock(fd);
}

}  // namespace quarro::app
