// Reading other processes' files under /proc in tests, where a process may end while it is read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace quarro::test {

// The whole file, or "" when it cannot be opened or read because its process ended meanwhile.
// std::ifstream is not used: libstdc++ throws from a failed read (ESRCH) whatever the stream's mask.
inline std::string read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) text.clear();
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The file's first line, without its newline.
inline std::string read_proc_line(const std::filesystem::path& path) {
  std::string text = read_proc_file(path);
  text.resize(std::min(text.size(), text.find('\n')));
  return text;
}

}  // namespace quarro::test
