/*
 * Gets a local OpenCode server from nothing to answering: a private folder with its settings, a
 * password, a free loopback port, then two ways of telling that it is up. One reads the child's
 * output until the line naming the port appears, the other asks the health endpoint until it
 * answers with success. Once the output has shown the server ready, a drain loop takes over the
 * same pipes for the rest of the run. Both readers put error output into one mutex-guarded tail,
 * from which the failure texts are built. Failures come back as text ready to show to the person.
 */
#include "runners/opencode_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "base/uuid.h"
#include "runners/child_io.h"
#include "runners/opencode_shared.h"

namespace quarro::runners {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The last bytes of the server's error output kept for the texts that explain its end.
constexpr std::size_t kStderrKept = 2048;

}  // namespace

// Locks because the drain loop may add bytes while another thread reads the text.
void ServerStderr::append(std::string_view bytes) {
  std::lock_guard lock(mutex);
  append_tail(tail, bytes, kStderrKept);
}

// The tail is cut by bytes, so it may begin in the middle of a character; the lossy conversion
// keeps the result valid UTF-8.
std::string ServerStderr::text() {
  std::lock_guard lock(mutex);
  return lossy_utf8(trim_unicode(tail));
}

namespace opencode_detail {

// Builds the folder step by step and returns at the first failure with the system's error text.
// The owner object is made only after mkdir succeeds, so it never stands for a folder that this
// call did not create.
std::expected<std::shared_ptr<PermissionFolder>, std::string> PermissionFolder::write(const fs::path& temp,
                                                                                      std::string_view config) {
  const fs::path folder = temp / fmt::format("quarro-opencode-{}", new_uuid_v4());
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  std::shared_ptr<PermissionFolder> made(new PermissionFolder(folder));
  const auto write_new = [&](const char* name, std::string_view text) -> std::expected<void, std::string> {
    // O_EXCL with O_CREAT refuses a name that already exists, even a symbolic link, so the text
    // only ever goes into a file made here, readable by its owner alone.
    UniqueFd fd(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return std::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.fd, text); !written) return std::unexpected(os_error_text(written.error().value()));
    return {};
  };
  QUARRO_TRY(write_new("opencode.json", config));
  // OpenCode installs its plugin package from npm into every settings folder whose node_modules and
  // package-lock.json do not list it, at every start; offline, npm retries for over a minute beside
  // the session. This folder holds no plugin or tool that could load the package, so it says it has it.
  if (::mkdir((folder / "node_modules").c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  QUARRO_TRY(write_new("package-lock.json", kOpencodeSettledPlugins));
  return made;
}

void kill_and_reap(ChildProcess& child) {
  // The wait must follow the kill: it collects the exit status, without which the dead child would
  // stay as a zombie.
  child.kill();
  (void)child.wait_status();
}

// The cast drops part seconds: a limit of 2500 ms reads as "2s".
std::string start_timeout_text(const OpencodeLimits& limits) {
  return fmt::format("OpenCode did not start within {}s. Try running `opencode serve` yourself to see what it says.",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.start_deadline).count());
}

// Returns success once either stream shows the listening line for exactly this port; the child's
// exit, output that is not UTF-8, a failed poll or the deadline gives an error text. The deadline
// is the caller's and is checked once a round, so one already past fails without reading anything.
std::expected<void, std::string> wait_for_listening(ChildProcess& child, std::uint16_t port, const OpencodeLimits& limits,
                                                    Clock::time_point deadline, ServerStderr& stderr_tail) {
  const std::string wanted = fmt::format("opencode server listening on http://127.0.0.1:{}", port);
  // One buffer per stream, so that a piece of error output cannot land in the middle of a line
  // from standard output.
  std::array<std::string, 2> seen;
  std::array<bool, 2> open{child.stdout_fd() >= 0, child.stderr_fd() >= 0};
  // What it printed on its error output may still be in the pipe; a descendant holding the pipe open
  // must not hold the answer back.
  const auto last_words = [&] {
    // At most ten rounds of up to 50 ms each, so about half a second of waiting and 40960 bytes at
    // the most.
    for (int i = 0; open[1] && i < 10; ++i) {
      pollfd fd{child.stderr_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) break;
      std::array<char, 4096> buffer;
      const ssize_t got = ::read(child.stderr_fd(), buffer.data(), buffer.size());
      if (got <= 0) break;
      stderr_tail.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    return stderr_tail.text();
  };
  while (Clock::now() < deadline) {
    // Looked at before the output: a child that printed the line and then died counts as stopped,
    // not as ready.
    if (const auto code = child.try_wait()) {
      const std::string tail = last_words();
      if (tail.empty())
        return std::unexpected(fmt::format(
            "OpenCode stopped before it was ready (exit status {}). Try running `opencode serve` yourself to see what "
            "it says.",
            *code));
      return std::unexpected(fmt::format(
          "OpenCode stopped before it was ready (exit status {}). This is what it printed on its error output:\n\n{}",
          *code, tail));
    }
    // poll skips a negative descriptor, so a closed stream does not wake the loop again and again.
    // With both closed, poll is a plain pause and the loop goes on watching for the exit.
    std::array<pollfd, 2> fds{{{open[0] ? child.stdout_fd() : -1, POLLIN, 0}, {open[1] ? child.stderr_fd() : -1, POLLIN, 0}}};
    // The pause is capped at 200 ms, so an interval of 500 ms still has the child's exit noticed
    // within about 200.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<ms>(limits.health_interval, ms(200)).count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(start_timeout_text(limits));
    for (std::size_t i = 0; i < 2; ++i) {
      if (!open[i] || !fds[i].revents) continue;
      std::array<char, 4096> buffer;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got <= 0) {
        // End of file or a real error closes the stream for good; an interrupted or empty read is
        // tried again in a later round.
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) open[i] = false;
        continue;
      }
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
      if (i == 1) stderr_tail.append(bytes);
      seen[i].append(bytes);
      // Only whole lines are judged: a character may arrive split across two reads.
      if (const auto end = seen[i].rfind('\n'); end != std::string::npos) {
        if (!is_valid_utf8(std::string_view(seen[i]).substr(0, end + 1)))
          return std::unexpected(unreadable_output_explanation("OpenCode", last_words()));
      }
      // Only the line matters; what came before it is not kept.
      if (const auto at = seen[i].find(wanted); at != std::string::npos) {
        const auto after = at + wanted.size();
        // A digit right after the match means a longer port number: when 4096 is wanted, "40961"
        // also contains it. That match is dropped and the search goes on with later output.
        if (after < seen[i].size() && std::isdigit(static_cast<unsigned char>(seen[i][after]))) {
          seen[i].erase(0, after);
          continue;
        }
        if (after == seen[i].size()) continue;  // the port may go on in the next read
        return {};
      }
      if (const auto end = seen[i].rfind('\n'); end != std::string::npos) seen[i].erase(0, end + 1);
      if (seen[i].size() > 8192) {
        // A line without end: keep its last part, from the start of a character.
        std::size_t cut = seen[i].size() - wanted.size();
        while (cut < seen[i].size() && (static_cast<unsigned char>(seen[i][cut]) & 0xC0) == 0x80) ++cut;
        // No full match is in the buffer here, so a line begun at its end is shorter than the
        // wanted text and survives the cut. The text is plain ASCII, so skipping continuation
        // bytes cannot lose its start.
        seen[i].erase(0, cut);
      }
    }
  }
  return std::unexpected(start_timeout_text(limits));
}

// Keeps the pipes from filling up, which would block the server in its next write. Standard output
// is thrown away and error output goes to the tail. The shared pointers are taken by value so that
// both objects outlive the loop, and the 200 ms poll limits how long a stop request goes unseen.
void drain_output(std::shared_ptr<ChildProcess> child, std::shared_ptr<ServerStderr> stderr_tail, std::stop_token over) {
  std::array<bool, 2> open{child->stdout_fd() >= 0, child->stderr_fd() >= 0};
  while ((open[0] || open[1]) && !over.stop_requested()) {
    std::array<pollfd, 2> fds{{{open[0] ? child->stdout_fd() : -1, POLLIN, 0}, {open[1] ? child->stderr_fd() : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!open[i] || !fds[i].revents) continue;
      std::array<char, 8192> buffer;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open[i] = false;
      else if (got > 0 && i == 1) stderr_tail->append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
}

// Any reply outside 200 to 299, such as 401 or 503, counts as not ready yet and is tried again.
// Deadline and stop are checked between attempts, so the last attempt and its pause may run past
// the deadline. False stands for either.
bool healthy_before(const OpencodeServer& server, const OpencodeLimits& limits, Clock::time_point deadline,
                    std::stop_token stop) {
  const auto client = gateway::with_user_agent(gateway::HttpLimits{limits.health_attempt, {}, {}});
  while (Clock::now() < deadline && !stop.stop_requested()) {
    const auto reply = client.send(server.request("GET", "/api/health"), stop);
    if (reply && reply->status >= 200 && reply->status <= 299) return true;
    std::this_thread::sleep_for(limits.health_interval);
  }
  return false;
}

}  // namespace opencode_detail

using namespace opencode_detail;

// The path is joined to the base URL as it is, so it has to bring its own leading slash. The
// password goes with every request, the health check included. A body that is present but empty
// still sets the content type.
gateway::HttpRequest OpencodeServer::request(std::string method, std::string_view path,
                                             std::optional<std::string> json_body) const {
  gateway::HttpRequest request;
  request.method = std::move(method);
  request.url = base_url + std::string(path);
  request.headers.emplace_back("Authorization",
                               "Basic " + encode_base64(fmt::format("{}:{}", kOpencodeUser, password)));
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  return request;
}

// Two UUIDs without their hyphens give 2 × 32 = 64 hexadecimal characters. None of them is a
// colon, the separator in the Basic credentials.
std::string new_server_password() {
  std::string text;
  for (int i = 0; i < 2; ++i)
    for (const char c : new_uuid_v4())
      if (c != '-') text += c;
  return text;
}

// Binding to port 0 lets the kernel choose, and getsockname then reads the choice back into the
// same address. The calls are chained so that the first failure stops the rest and errno still
// belongs to it.
std::expected<std::uint16_t, std::string> free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("no free port for OpenCode: {}", os_error_text(errno)));
  UniqueFd owned(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(fmt::format("no free port for OpenCode: {}", os_error_text(errno)));
  // The address holds the port in network byte order; unconverted, 8080 would read as 36895 on a
  // little-endian machine.
  return ntohs(address.sin_port);
}

// The full start limit is counted from this call, not from the launch of the process.
std::expected<void, std::string> wait_for_opencode(const OpencodeServer& server, const OpencodeLimits& limits,
                                                   std::stop_token stop) {
  if (healthy_before(server, limits, Clock::now() + limits.start_deadline, stop)) return {};
  return std::unexpected(start_timeout_text(limits));
}

}  // namespace quarro::runners
