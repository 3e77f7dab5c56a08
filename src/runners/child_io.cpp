/*
 * Reads a child's output as whole lines and its error output as a bounded tail, and words the
 * messages for a child that misbehaves. Both read loops wait in poll on the pipe and, when one is
 * given, a wake descriptor. A stop request makes that descriptor readable, and nothing here reads
 * it back, so later waits on it also return at once. Bytes left after a line stay buffered for the
 * next call.
 */
#include "runners/child_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text.h"

namespace quarro::runners {

// All tokens share one eventfd. A token that is already stopped runs its callback during
// registration, so the descriptor is then readable from the start.
StopWake::StopWake(std::initializer_list<std::stop_token> tokens) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (const auto& token : tokens)
    callbacks_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        token, std::function<void()>([fd = fd_.fd] {
          const std::uint64_t one = 1;
          // The result can be ignored: a full counter refuses the write, but the descriptor is
          // readable by then anyway.
          [[maybe_unused]] const auto ignored = ::write(fd, &one, sizeof one);
        })));
}

// Buffered lines are handed out before the descriptors are polled, so Woken and Quiet are returned
// only when no whole line is held.
PipeLines::Got PipeLines::next(std::string& line, int wake_fd, std::string& error,
                               std::optional<std::chrono::milliseconds> quiet_limit) {
  using Clock = std::chrono::steady_clock;
  auto quiet_at = quiet_limit ? Clock::now() + *quiet_limit : Clock::time_point::max();
  while (true) {
    // The bytes before scanned_ are known to hold no newline, so a long line arriving in pieces is
    // not searched again from its start.
    if (const auto end = pending_.find('\n', scanned_); end != std::string::npos) {
      if (end > kMaxProgramLineBytes) {
        error = overlong_line_text();
        return Got::Failed;
      }
      line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      return Got::Line;
    }
    scanned_ = pending_.size();
    // Also checked before a newline arrives, so pending_ can pass the limit by at most one
    // 8192-byte read.
    if (pending_.size() > kMaxProgramLineBytes) {
      error = overlong_line_text();
      return Got::Failed;
    }
    // A last line without a newline is handed out as it is, and the call after it returns End.
    if (at_end_) {
      if (pending_.empty()) return Got::End;
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return Got::Line;
    }
    int timeout = -1;
    if (quiet_limit) {
      // Rounded up, since truncating 0.4 ms to 0 would report Quiet too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_at - Clock::now()).count();
      if (left <= 0) return Got::Quiet;
      // The cap keeps the value within an int. A limit of 90 seconds waits 60, loops, then waits
      // the remaining 30.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    std::array<pollfd, 2> watched{{{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(watched.data(), wake_fd >= 0 ? 2 : 1, timeout) < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return Got::Failed;
    }
    // Checked before the pipe, so a stop wins over output that is ready at the same moment.
    if (wake_fd >= 0 && watched[1].revents) return Got::Woken;
    if (!watched[0].revents) continue;
    std::array<char, 8192> buffer;
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = os_error_text(errno);
      return Got::Failed;
    }
    if (got == 0) at_end_ = true;
    // Any bytes restart the quiet limit, even when they do not complete a line.
    if (quiet_limit) quiet_at = Clock::now() + *quiet_limit;
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string overlong_line_text() {
  return fmt::format("it printed a line longer than {} MiB", kMaxProgramLineBytes / (1024 * 1024));
}

// Rounds down: 90 seconds reads "1 minute" and 1500 ms reads "1 second".
std::string silence_text(std::string_view program, std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  const bool minutes = seconds >= 60;
  const auto count = minutes ? seconds / 60 : seconds;
  const char* unit = minutes ? (count == 1 ? "minute" : "minutes") : (count == 1 ? "second" : "seconds");
  return fmt::format("{} has not answered for {} {}; it may be stuck, so quarro stopped it.", program, count, unit);
}

void append_tail(std::string& tail, std::string_view bytes, std::size_t keep) {
  tail += bytes;
  if (tail.size() <= keep) return;
  // With 14 bytes held and 10 to keep, the boundary is sought from offset 4, so that the cut does
  // not split a character.
  tail.erase(0, utf8_boundary_after(tail, tail.size() - keep));
}

// Has no time limit: it returns on a wake, at end of file or on an error, and the tail keeps what
// was gathered.
void drain_pipe_tail(int fd, int wake_fd, std::string& tail, std::size_t keep) {
  std::array<char, 8192> buffer;
  while (true) {
    std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(watched.data(), wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_fd >= 0 && watched[1].revents) return;
    if (!watched[0].revents) continue;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    append_tail(tail, std::string_view(buffer.data(), static_cast<std::size_t>(got)), keep);
  }
}

std::string unreadable_output_explanation(std::string_view program, std::string_view stderr_tail) {
  // Trimmed first, so error output of nothing but whitespace counts as none.
  const auto tail = trim_unicode(stderr_tail);
  if (!tail.empty())
    return fmt::format("{} printed output quarro cannot read (it was not UTF-8 text), so quarro stopped it. This is "
                       "what it last printed on its error output:\n\n{}",
                       program, tail);
  return fmt::format("{} printed output quarro cannot read (it was not UTF-8 text), so quarro stopped it. It printed "
                     "nothing on its error output.",
                     program);
}

}  // namespace quarro::runners
