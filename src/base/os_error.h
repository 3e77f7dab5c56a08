// An operating-system error in the house wording: "No such file or directory (os error 2)".
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quarro {

// errno as an error code, read at once after the failed call.
inline std::error_code last_os_error() { return {errno, std::system_category()}; }

inline std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

inline std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace quarro
