#pragma once
// A listening socket for tests: on loopback (TCP, any port) or at a Unix path ("@name" for an abstract one).

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarro::test {

// Closed with the object.
struct Listener {
  explicit Listener(const std::filesystem::path& path = {}) {
    if (path.empty()) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
      port = ntohs(address.sin_port);
    } else {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = path.string();
      socklen_t size = sizeof address;
      if (name.starts_with('@')) {
        std::memcpy(address.sun_path + 1, name.data() + 1, std::min(name.size() - 1, sizeof address.sun_path - 1));
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
      } else {
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      }
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    }
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The first free TCP port of the X displays' on loopback, listening on `fd`; nullopt when none is free.
inline std::optional<int> display_port_listener(int& fd) {
  for (int port = 6000; port <= 6063; ++port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) return port;
    ::close(fd);
  }
  fd = -1;
  return std::nullopt;
}

}  // namespace quarro::test
