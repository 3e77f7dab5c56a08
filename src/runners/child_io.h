// Waiting on an agent program's pipes together with the stop requests of its session.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"

namespace quarro::runners {

// An eventfd that becomes readable once any of the given stop tokens fires, so a poll wakes for it.
class StopWake {
 public:
  explicit StopWake(std::initializer_list<std::stop_token> tokens);
  int fd() const { return fd_.fd; }

 private:
  UniqueFd fd_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks_;
};

// Lines of one pipe, read through an 8192-byte buffer, each with its "\n" when it had one.
class PipeLines {
 public:
  enum class Got { Line, End, Woken, Failed };
  explicit PipeLines(int fd) : fd_(fd) {}

  // The next line; Woken as soon as wake_fd (when not -1) is readable; Failed with the error text.
  Got next(std::string& line, int wake_fd, std::string& error);

 private:
  int fd_;
  std::string pending_;
  bool at_end_ = false;
};

// Appends bytes and keeps only the last `keep` of them, starting at a character.
void append_tail(std::string& tail, std::string_view bytes, std::size_t keep);

// Reads a pipe to its end, keeping the last `keep` bytes (from the start of a character), so a
// program that floods it never blocks and memory stays bounded. Ends early when wake_fd is readable.
void drain_pipe_tail(int fd, int wake_fd, std::string& tail, std::size_t keep);

}  // namespace quarro::runners
