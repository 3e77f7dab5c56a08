#include "changes/git_command.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <thread>

#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

// Settings that would let a repository run a program of its choosing on a local snapshot.
constexpr const char* kSafeSettings[] = {
    "core.fsmonitor=false", "core.hooksPath=/dev/null", "gc.auto=0", "maintenance.auto=false",
};

// Reading a large index grows git's heap in many small steps, and where each step (brk) is slow,
// as on a loaded virtual machine, 200 of them cost more than write-tree's own work. A 64 MiB pad
// makes the steps few; untouched pages of the pad are never taken. A caller's own tunables
// follow, so they still win.
constexpr std::string_view kHeapPad = "glibc.malloc.top_pad=67108864";

}  // namespace

GitCall git_call(fs::path folder, std::optional<fs::path> shadow, std::vector<std::string> args,
                 std::optional<fs::path> index) {
  GitCall call;
  call.folder = std::move(folder);
  call.shadow = std::move(shadow);
  call.index = std::move(index);
  call.args = std::move(args);
  return call;
}

std::vector<std::string> git_argv(const GitCall& call) {
  std::vector<std::string> argv;
  for (const char* setting : kSafeSettings) {
    argv.emplace_back("-c");
    argv.emplace_back(setting);
  }
  argv.emplace_back("-C");
  argv.push_back(call.folder.string());
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  return argv;
}

std::vector<std::pair<std::string, std::string>> git_env(const GitCall& call) {
  std::vector<std::pair<std::string, std::string>> env;
  std::string tunables(kHeapPad);
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos || item.starts_with("GIT_")) continue;
    if (item.substr(0, equals) == "GLIBC_TUNABLES") {
      if (equals + 1 < item.size()) tunables += ":" + std::string(item.substr(equals + 1));
      continue;
    }
    env.emplace_back(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
  }
  env.emplace_back("GLIBC_TUNABLES", std::move(tunables));
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  if (call.flush_each_answer) env.emplace_back("GIT_FLUSH", "1");
  if (!call.config.empty()) {
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(call.config.size()));
    for (std::size_t i = 0; i < call.config.size(); ++i) {
      env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), call.config[i].first);
      env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), call.config[i].second);
    }
  }
  if (call.index) env.emplace_back("GIT_INDEX_FILE", call.index->string());
  if (call.shadow) {
    env.emplace_back("GIT_DIR", call.shadow->string());
    env.emplace_back("GIT_WORK_TREE", call.folder.string());
  }
  return env;
}

void keep_index_private(const fs::path& index) {
  struct stat info {};
  if (::lstat(index.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
    ::chmod(index.c_str(), info.st_mode & 0700);
}

std::optional<std::string> run_git_bytes(const GitCall& call) {
  ProcessSpec spec{.program = "git", .args = git_argv(call), .env = git_env(call), .cwd = std::nullopt};
  spec.in = ProcessSpec::Stdio::Null;
  spec.err = ProcessSpec::Stdio::Null;
  // Output is kept whole: a truncated tree listing would read as files that vanished.
  auto output = run_process(spec, kGitTimeLimit, call.input, std::size_t{1} << 30);
  if (call.index) keep_index_private(*call.index);
  if (!output || output->timed_out || output->exit_code != 0) return std::nullopt;
  return std::move(output->out);
}

std::optional<std::string> run_git(const GitCall& call) {
  auto output = run_git_bytes(call);
  if (!output) return std::nullopt;
  std::string_view out = *output;
  while (out.ends_with('\n')) out.remove_suffix(1);
  return lossy_utf8(out);
}

std::optional<ChildProcess> start_git(const GitCall& call) {
  ProcessSpec spec{.program = "git", .args = git_argv(call), .env = git_env(call), .cwd = std::nullopt};
  spec.in = ProcessSpec::Stdio::Pipe;
  spec.out = ProcessSpec::Stdio::Pipe;
  spec.err = ProcessSpec::Stdio::Null;
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::nullopt;
  return std::move(*child);
}

std::optional<std::string> finish_git(ChildProcess& child, std::string_view input) {
  auto out = finish_git_bytes(child, input);
  if (!out) return std::nullopt;
  std::string_view text = *out;
  while (text.ends_with('\n')) text.remove_suffix(1);
  return lossy_utf8(text);
}

std::optional<std::string> finish_git_bytes(ChildProcess& child, std::string_view input) {
  const auto deadline = std::chrono::steady_clock::now() + kGitTimeLimit;
  // Written from another thread: git answers while it reads, and both pipes can fill up.
  std::jthread writer([&] {
    (void)child.write_stdin(input);
    child.close_stdin();
  });
  std::string out;
  bool ended = false;
  char buffer[65536];
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{.fd = child.stdout_fd(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) ended = true;
    out.append(buffer, static_cast<std::size_t>(got > 0 ? got : 0));
  }
  // Ends a git that stalled past the deadline (a no-op once it has ended), which also lets the
  // writer's blocked write fail.
  if (!ended) child.kill();
  writer.join();
  const int code = child.wait();
  if (!ended || code != 0) return std::nullopt;
  return out;
}

std::string PipeReader::read_line(char end) {
  std::string line;
  while (true) {
    if (at_ == filled_ && !fill()) return {};
    const char* start = buffer_ + at_;
    const char* found = static_cast<const char*>(std::memchr(start, end, filled_ - at_));
    const std::size_t take = found ? static_cast<std::size_t>(found - start) + 1 : filled_ - at_;
    line.append(start, take);
    at_ += take;
    if (found) return line;
  }
}

bool PipeReader::read_exact(std::size_t count, std::string* keep) {
  while (count > 0) {
    if (at_ == filled_ && !fill()) return false;
    const std::size_t take = std::min(count, filled_ - at_);
    if (keep) keep->append(buffer_ + at_, take);
    at_ += take;
    count -= take;
  }
  return true;
}

bool PipeReader::fill() {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at_ = 0;
    filled_ = static_cast<std::size_t>(got);
    return true;
  }
}

std::optional<std::string> git_command(const fs::path& folder, const std::optional<fs::path>& shadow,
                                       std::vector<std::string> args) {
  return run_git(git_call(folder, shadow, std::move(args)));
}

SnapshotSettings read_snapshot_settings(const fs::path& folder, const std::optional<fs::path>& shadow) {
  // Every value, in the order git reads them, so that the last of a key is the one in force.
  auto listed = run_git(git_call(
      folder, shadow,
      {"config", "-z", "--get-regexp",
       "^(filter\\..*|core\\.(autocrlf|filemode|symlinks|attributesfile|sharedrepository|excludesfile)|attr\\.tree|"
       "extensions\\.objectformat)$"}));
  SnapshotSettings settings;
  if (!listed) return settings;  // nothing listed is an error status too: then nothing is known
  std::optional<bool> autocrlf, file_mode, symlinks;
  bool attributes_file = false, excludes_file = false;
  std::optional<std::string> shared, object_format;
  const auto truth = [](std::string_view value) -> std::optional<bool> {
    const std::string lower = ascii_lower(value);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1" || lower.empty()) return true;
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
    return std::nullopt;
  };
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "key\nvalue", or the key alone for a key set without "=".
    const auto line_feed = record.find('\n');
    const std::string_view key = record.substr(0, line_feed);
    const std::string_view value = line_feed == std::string_view::npos ? std::string_view{} : record.substr(line_feed + 1);
    const std::string lower_key = ascii_lower(key);
    if (lower_key == "core.autocrlf") {
      // "input" and anything unknown convert, or may.
      autocrlf = truth(value).value_or(true);
    } else if (lower_key == "core.filemode") {
      file_mode = truth(value).value_or(false);
    } else if (lower_key == "core.symlinks") {
      symlinks = truth(value).value_or(false);
    } else if (lower_key == "core.attributesfile" || lower_key == "attr.tree") {
      attributes_file = true;
    } else if (lower_key == "core.excludesfile") {
      excludes_file = true;
    } else if (lower_key == "core.sharedrepository") {
      shared = std::string(value);
    } else if (lower_key == "extensions.objectformat") {
      object_format = ascii_lower(value);
    } else {
      const auto last_dot = key.rfind('.');
      if (!key.starts_with("filter.") || last_dot <= 7) continue;
      const std::string driver(key.substr(0, last_dot));  // "filter.NAME", NAME may hold dots
      constexpr std::pair<const char*, const char*> kOff[] = {
          {".clean", ""}, {".smudge", ""}, {".process", ""}, {".required", "false"}};
      for (const auto& [name, off] : kOff) {
        std::pair<std::string, std::string> setting{driver + name, off};
        if (std::find(settings.overrides.begin(), settings.overrides.end(), setting) == settings.overrides.end())
          settings.overrides.push_back(std::move(setting));
      }
    }
  }
  // A format git does not know is left unknown (git itself refuses such a repository).
  settings.oid_bytes = !object_format || *object_format == "sha1" ? 20 : *object_format == "sha256" ? 32 : 0;
  // Objects only their owner may read are written here alike; any other sharing is left to git.
  settings.private_objects = shared == "0600";
  settings.default_excludes = !excludes_file;
  const bool shared_otherwise = shared && !settings.private_objects;
  settings.modes_as_is = file_mode.value_or(true) && symlinks.value_or(true) && !shared_otherwise;
  settings.content_as_is = settings.modes_as_is && !autocrlf.value_or(false) && !attributes_file;
  return settings;
}

}  // namespace quarro::changes
