#include "base/temporary_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace quarro {

namespace fs = std::filesystem;

std::string temporary_name(const fs::path& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.quarro-{:012x}", name.native(), random() & 0xffffffffffffULL);
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".quarro-";
  constexpr std::size_t kDigits = 12;
  if (name.size() < 2 + kMark.size() + kDigits || !name.starts_with('.')) return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  return name.substr(0, name.size() - kDigits).ends_with(kMark) &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// The temporaries this process holds now, by name (their random part makes each name its own). The
// lock a writer holds on its temporary covers writers of other processes.
struct TemporariesInUse {
  std::mutex mutex;
  std::multiset<std::string> names;
};

TemporariesInUse& temporaries_in_use() {
  static TemporariesInUse in_use;
  return in_use;
}

bool temporary_held_here(const std::string& name) {
  auto& in_use = temporaries_in_use();
  std::lock_guard lock(in_use.mutex);
  return in_use.names.contains(name);
}

}  // namespace

void HeldTemporary::hold(std::string name) {
  release();
  auto& in_use = temporaries_in_use();
  std::lock_guard lock(in_use.mutex);
  name_ = *in_use.names.insert(std::move(name));
}

void HeldTemporary::release() {
  if (!name_) return;
  auto& in_use = temporaries_in_use();
  std::lock_guard lock(in_use.mutex);
  if (auto found = in_use.names.find(*name_); found != in_use.names.end()) in_use.names.erase(found);
  name_.reset();
}

// A clean-up that took the lock between the create and ours has removed the file: another name then.
std::optional<std::string> make_temporary(int dir, const fs::path& name, int flags, mode_t mode, UniqueFd& file,
                                          HeldTemporary& held) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temporary = temporary_name(name);
    held.hold(temporary);
    file = UniqueFd{::openat(dir, temporary.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (file.fd < 0) {
      if (errno != EEXIST) return std::nullopt;
      continue;
    }
    struct stat info {};
    if (::flock(file.fd, LOCK_EX) == 0 && ::fstat(file.fd, &info) == 0 && info.st_nlink > 0) return temporary;
    file = UniqueFd{};
  }
  errno = EEXIST;
  return std::nullopt;
}

bool remove_leftover_temporary(int dir, const std::string& name) {
  if (!is_temporary_name(name) || name.find('/') != std::string::npos || temporary_held_here(name)) return false;
  const UniqueFd file{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  // A writer of another process holds its temporary locked until it is renamed into place.
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino || temporary_held_here(name))
    return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

}  // namespace quarro
