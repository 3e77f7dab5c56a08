// Waiting on an agent program's pipes together with the stop requests of its session.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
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

// The longest line quarro reads from an agent program or its server: far past any event they send
// (a whole file read, an image's base64), and a bound on what a program that never ends a line holds.
inline constexpr std::size_t kMaxProgramLineBytes = 64 * 1024 * 1024;

// "it printed a line longer than 64 MiB"
std::string overlong_line_text();

// Lines of one pipe, read through an 8192-byte buffer, each with its "\n" when it had one; a line
// longer than kMaxProgramLineBytes fails with overlong_line_text().
class PipeLines {
 public:
  enum class Got { Line, End, Woken, Failed, Quiet };
  explicit PipeLines(int fd) : fd_(fd) {}

  // The next line; Woken as soon as wake_fd (when not -1) is readable; Failed with the error text;
  // Quiet when `quiet_limit` (when given) passes with no byte read.
  Got next(std::string& line, int wake_fd, std::string& error,
           std::optional<std::chrono::milliseconds> quiet_limit = std::nullopt);

 private:
  int fd_;
  std::string pending_;
  // How much of pending_ is known to hold no line feed, so a long line is scanned once.
  std::size_t scanned_ = 0;
  bool at_end_ = false;
};

// How long an agent program may print nothing during a turn before quarro ends the turn. Longer
// than the longest single tool run the programs allow themselves (ten minutes), so a slow build or
// test run is never cut short.
inline constexpr std::chrono::milliseconds kProgramSilenceLimit = std::chrono::minutes(20);

// A turn's silence on a program's output. The pipe is read in ticks; whatever should not count (no
// turn running, the person being asked) calls heard() as output does, so the count starts again.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SilenceWatch(std::chrono::milliseconds limit) : limit_(limit), since_(Clock::now()) {}
  std::chrono::milliseconds tick() const { return std::min(limit_, std::chrono::milliseconds(1000)); }
  void heard() { since_ = Clock::now(); }
  bool passed() const { return Clock::now() - since_ >= limit_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point since_;
};

// "{program} has not answered for {wait}; it may be stuck, so quarro stopped it." The wait in whole
// minutes from one minute on, else in seconds.
std::string silence_text(std::string_view program, std::chrono::milliseconds wait);

// Why quarro stopped an agent program that printed bytes that are not UTF-8, with its last standard error.
std::string unreadable_output_explanation(std::string_view program, std::string_view stderr_tail);

// Appends bytes and keeps only the last `keep` of them, starting at a character.
void append_tail(std::string& tail, std::string_view bytes, std::size_t keep);

// Reads a pipe to its end, keeping the last `keep` bytes (from the start of a character), so a
// program that floods it never blocks and memory stays bounded. Ends early when wake_fd is readable.
void drain_pipe_tail(int fd, int wake_fd, std::string& tail, std::size_t keep);

}  // namespace quarro::runners
