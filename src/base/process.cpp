#include "base/process.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/try.h"

extern char** environ;

namespace quarro {
namespace {

namespace fs = std::filesystem;
using Stdio = ProcessSpec::Stdio;

// How long run_process goes on reading after the child has ended, for output a process it started
// still holds open: a daemon that keeps the pipe must not hold the caller until the time limit.
constexpr std::chrono::milliseconds kOutputGrace{500};

// Marks a child that was reaped elsewhere, so its status is unknown.
constexpr int kUnknownStatus = -1;

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

int exit_code_of(int status) {
  if (status == kUnknownStatus) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A child that has closed its stdin must give us EPIPE, not a SIGPIPE that ends this whole
// process; SIGPIPE from a pipe goes to the writing thread, so holding it back here is enough.
ssize_t write_quietly(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

std::string search_path(const ProcessSpec& spec) {
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) {
      if (name == "PATH") return value;
    }
  }
  const char* inherited = std::getenv("PATH");
  return inherited ? inherited : "";
}

// Sets up one of the child's standard streams; answers an errno, or 0.
int wire(posix_spawn_file_actions_t& actions, Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end) {
  const bool child_reads = target == STDIN_FILENO;
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return errno;
      child_end.fd = ends[child_reads ? 0 : 1];
      parent_end.fd = ends[child_reads ? 1 : 0];
      return posix_spawn_file_actions_adddup2(&actions, child_end.fd, target);
    }
  }
  return 0;
}

// The thread that forks the children which must die with the app. The kernel's parent-death signal
// follows the thread that forked, not the process, so this thread lives as long as the process does
// (it is never destroyed, so no exit-time teardown can pull it away from a fork in progress).
class SpawnThread {
 public:
  static SpawnThread& get() {
    static SpawnThread* const thread = new SpawnThread();
    return *thread;
  }

  template <class F>
  auto run(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    jobs_.send([&task] { task(); });
    return result.get();
  }

 private:
  SpawnThread() : jobs_(16) {
    std::thread([this] {
      while (auto job = jobs_.recv()) (*job)();
    }).detach();
  }
  Channel<std::function<void()>> jobs_;
};

// How long the descendants of a watched program may go on after the program itself ends, so that
// a background step can finish its last write; then they are killed.
constexpr long kDescendantGraceNs = 200'000'000;

void pause_briefly(long nanoseconds) {
  timespec pause{0, nanoseconds};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Sends SIGKILL to every child of this (single-threaded) process, as the kernel lists them; false
// when the list cannot be read. Async-signal-safe: no allocation, only system calls.
bool kill_children() {
  char path[64] = "/proc/self/task/";
  // The watcher has one thread, whose id is the process's.
  char digits[16];
  int length = 0;
  for (pid_t self = getpid(); self > 0; self /= 10) digits[length++] = static_cast<char>('0' + self % 10);
  char* end = path + 16;
  while (length > 0) *end++ = digits[--length];
  const char kChildren[] = "/children";
  for (char c : kChildren) *end++ = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  pid_t pid = 0;
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else {
        if (pid > 0) ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

// Kills every descendant, whatever its session or group: this process is their subreaper, so a
// killed child's own children become its children, and the rounds go on until none is left.
void kill_descendants() {
  while (true) {
    if (!kill_children()) ::kill(0, SIGKILL);
    int status = 0;
    pid_t reaped;
    bool any = false;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) any = true;
    if (reaped < 0 && errno == ECHILD) return;
    if (!any) pause_briefly(1'000'000);
  }
}

// The life of a process group's watcher, the leader of the group, which runs the program as its
// own child and is the subreaper of everything below it. The parent-death signal (SIGTERM) or a
// SIGTERM or SIGHUP from anyone kills every descendant, in this group or not; when the program
// ends, what it left running gets a short grace and is then killed, and the watcher ends as the
// program did, so its parent reads the program's exit. All signals are blocked on entry. Only
// async-signal-safe calls: this is a copy of a threaded process.
[[noreturn]] void watch_group(pid_t program) {
  syscall(SYS_close_range, 0U, ~0U, 0U);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) sigaction(signal_number, &default_action, nullptr);
  sigset_t waited;
  sigemptyset(&waited);
  for (int signal_number : {SIGCHLD, SIGTERM, SIGHUP}) sigaddset(&waited, signal_number);
  const auto end_all = [] {
    kill_descendants();
    ::kill(0, SIGKILL);
    _exit(128 + SIGKILL);
  };
  const auto ended_early = [] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGHUP);
  };
  // The program may already have ended: setting SIGCHLD's action to the default above discards a
  // pending SIGCHLD, so look before every wait rather than only after one. Orphans reparented here
  // are reaped on the way.
  int status = 0;
  while (true) {
    const pid_t reaped = waitpid(-1, &status, WNOHANG);
    if (reaped == program) break;
    if (reaped > 0) continue;
    int signal_number = 0;
    if (sigwait(&waited, &signal_number) == 0 && signal_number != SIGCHLD) end_all();
  }
  for (long waited_ns = 0; waited_ns < kDescendantGraceNs; waited_ns += 10'000'000) {
    if (ended_early()) end_all();
    pid_t reaped;
    int ignored = 0;
    while ((reaped = waitpid(-1, &ignored, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) break;
    pause_briefly(10'000'000);
  }
  kill_descendants();
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // Ended by a signal: the same one ends the watcher, without a core file of the app's image.
  const struct rlimit no_core {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int ended_by = WTERMSIG(status);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, ended_by);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(getpid(), ended_by);
  _exit(128 + ended_by);
}

// fork and exec by hand, for what posix_spawn cannot do: ask for SIGKILL when the parent ends. Only
// async-signal-safe calls run in the child between fork and exec. With `whole_group` the child is a
// watcher (watch_group) that kills the group when the parent ends, and the program runs below it.
std::expected<pid_t, std::string> fork_dying_with_parent(const std::string& path, char** argv, char** envp,
                                                         const std::array<int, 3>& stdio, const char* cwd,
                                                         bool whole_group, const rlimit* process_limit,
                                                         const std::vector<int>& namespaces, int cgroup,
                                                         bool own_session_keyring) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  const pid_t parent = getpid();

  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) {
    const auto fail = [&](int error) {
      [[maybe_unused]] auto ignored = ::write(report_write.fd, &error, sizeof error);
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, whole_group ? SIGTERM : SIGKILL) != 0) fail(errno);
    // The parent may have ended before the request above took hold; then no signal would come.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    if (whole_group) {
      if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
      const pid_t program = fork();
      if (program < 0) fail(errno);
      if (program > 0) watch_group(program);
    }
    for (int target = 0; target < 3; ++target) {
      if (stdio[target] < 0) continue;
      if (stdio[target] == target) {
        fcntl(target, F_SETFD, 0);
      } else if (dup2(stdio[target], target) < 0) {
        fail(errno);
      }
    }
    // "0" is the writer itself; its watcher stays where it was.
    if (cgroup >= 0 && ::write(cgroup, "0", 1) != 1) fail(errno);
    // A kernel without keys, or a seccomp filter that refuses keyctl (as container engines' do),
    // leaves no keyring to share.
    if (own_session_keyring && syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS &&
        errno != EPERM)
      fail(errno);
    for (const int name_space : namespaces)
      if (setns(name_space, 0) != 0) fail(errno);
    if (cwd && chdir(cwd) != 0) fail(errno);
    if (process_limit && setrlimit(RLIMIT_NPROC, process_limit) != 0) fail(errno);
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) sigaction(signal_number, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv, envp);
    fail(errno);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(os_error_text(fork_error));

  close_fd(report_write.fd);
  int error = 0;
  ssize_t got;
  do got = ::read(report_read.fd, &error, sizeof error);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(error));
  }
  return pid;
}

// The descriptor a child gets for one standard stream when it is forked by hand, or -1 to inherit.
int forked_stdio(Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end) {
  const bool child_reads = target == STDIN_FILENO;
  switch (mode) {
    case Stdio::Inherit:
      return -1;
    case Stdio::Null:
      child_end.fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      return child_end.fd;
    case Stdio::Pipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return -2;
      child_end.fd = ends[child_reads ? 0 : 1];
      parent_end.fd = ends[child_reads ? 1 : 0];
      return child_end.fd;
    }
  }
  return -1;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ProcessSpec& spec) {
  const auto adopt = [](pid_t pid, UniqueFd& in, UniqueFd& out, UniqueFd& err) {
    ChildProcess child;
    child.pid_ = pid;
    child.in_ = in.release();
    child.out_ = out.release();
    child.err_ = err.release();
    return child;
  };
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    auto found = find_in_path(spec.program, search_path(spec));
    if (!found) return std::unexpected(os_error_text(ENOENT));
    path = found->string();
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) variables.push_back(name + "=" + value);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  if (spec.die_with_app || spec.group_dies_with_app || !spec.namespaces.empty() || spec.cgroup >= 0 ||
      spec.own_session_keyring) {
    UniqueFd in, out, err, child_in, child_out, child_err;
    const std::array<int, 3> stdio{forked_stdio(spec.in, STDIN_FILENO, in, child_in),
                                   forked_stdio(spec.out, STDOUT_FILENO, out, child_out),
                                   forked_stdio(spec.err, STDERR_FILENO, err, child_err)};
    if (std::ranges::find(stdio, -2) != stdio.end() || (spec.in == Stdio::Null && stdio[0] < 0) || (spec.out == Stdio::Null && stdio[1] < 0) ||
        (spec.err == Stdio::Null && stdio[2] < 0))
      return std::unexpected(os_error_text(errno));
    const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    rlimit process_limit{};
    if (spec.process_limit) {
      // Never above the hard limit this process has, which only a privileged one could raise.
      rlimit current{};
      getrlimit(RLIMIT_NPROC, &current);
      process_limit.rlim_cur = process_limit.rlim_max = std::min<rlim_t>(*spec.process_limit, current.rlim_max);
    }
    const pid_t pid = QUARRO_TRY(SpawnThread::get().run([&] {
      return fork_dying_with_parent(path, argv.data(), spec.env ? envp.data() : environ, stdio,
                                    spec.cwd ? cwd.c_str() : nullptr, spec.group_dies_with_app,
                                    spec.process_limit ? &process_limit : nullptr, spec.namespaces, spec.cgroup,
                                    spec.own_session_keyring);
    }));
    ChildProcess child = adopt(pid, in, out, err);
    child.watched_ = spec.group_dies_with_app;
    return child;
  }

  FileActions actions;
  UniqueFd in, out, err, child_in, child_out, child_err;
  int error = wire(actions.value, spec.in, STDIN_FILENO, in, child_in);
  if (!error) error = wire(actions.value, spec.out, STDOUT_FILENO, out, child_out);
  if (!error) error = wire(actions.value, spec.err, STDERR_FILENO, err, child_err);
  if (!error && spec.cwd) error = posix_spawn_file_actions_addchdir_np(&actions.value, spec.cwd->c_str());
  // Other threads may open descriptors without O_CLOEXEC; none of them reaches the child.
  if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (error) return std::unexpected(os_error_text(error));

  // Own process group; no blocked or ignored signals carried over (an ignored SIGPIPE would be).
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes.value, 0);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (ENOENT, EACCES, …) as its result.
  error = posix_spawn(&pid, path.c_str(), &actions.value, &attributes.value, argv.data(),
                      spec.env ? envp.data() : environ);
  if (error) return std::unexpected(os_error_text(error));

  return adopt(pid, in, out, err);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      watched_(std::exchange(other.watched_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    watched_ = std::exchange(other.watched_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() {
  if (pid_ > 0 && !status_) {
    kill();
    reap(0);
  }
  close_pipes();
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

std::expected<void, std::string> ChildProcess::write_stdin(std::string_view bytes) {
  if (in_ < 0) return std::unexpected(std::string("stdin is not a pipe"));
  while (!bytes.empty()) {
    const ssize_t written = write_quietly(in_, bytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void ChildProcess::close_stdin() { close_fd(in_); }

bool ChildProcess::reap(int options) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t result;
  do result = waitpid(pid_, &status, options);
  while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  status_ = result == pid_ ? status : kUnknownStatus;
  return true;
}

std::optional<int> ChildProcess::try_wait() {
  if (!reap(WNOHANG)) return std::nullopt;
  return exit_code_of(*status_);
}

int ChildProcess::wait() {
  reap(0);
  return status_ ? exit_code_of(*status_) : -1;
}

std::optional<ExitStatus> ChildProcess::wait_status() {
  reap(0);
  if (!status_ || *status_ == kUnknownStatus) return std::nullopt;
  if (WIFSIGNALED(*status_)) return ExitStatus{std::nullopt, WTERMSIG(*status_)};
  return ExitStatus{exit_code_of(*status_), 0};
}

void ChildProcess::kill() {
  // Only before reaping: until then the group id cannot have passed to another process. A watcher
  // is asked instead, since only it can reach the descendants that left the group.
  if (pid_ > 0 && !status_) ::kill(watched_ ? pid_ : -pid_, watched_ ? SIGTERM : SIGKILL);
}

void ChildProcess::detach() {
  if (pid_ > 0 && !status_) {
    std::thread([pid = pid_] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = -1;
}

std::expected<ProcessOutput, std::string> run_process(const ProcessSpec& spec, std::chrono::milliseconds limit,
                                                      std::string_view stdin_data, std::size_t max_output,
                                                      std::stop_token stop) {
  ProcessSpec effective = spec;
  if (!stdin_data.empty()) effective.in = Stdio::Pipe;
  ChildProcess child = QUARRO_TRY(ChildProcess::spawn(effective));
  // Saturated, so that kNoTimeLimit cannot overflow into a deadline already past.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit >= std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;

  if (child.in_ >= 0) {
    if (stdin_data.empty()) child.close_stdin();
    else fcntl(child.in_, F_SETFL, fcntl(child.in_, F_GETFL) | O_NONBLOCK);
  }
  // Readable once the child ends, for a child that closed its outputs but runs on; -1 on kernels
  // without pidfds, where a short poll interval stands in.
  const UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, child.pid_, 0)));
  // Readable once stop is requested, so the poll below wakes for it at once.
  const UniqueFd stop_signal(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_signal.fd >= 0) {
    on_stop.emplace(stop, std::function<void()>([fd = stop_signal.fd] {
                      const std::uint64_t one = 1;
                      [[maybe_unused]] const auto ignored = ::write(fd, &one, sizeof one);
                    }));
  }

  ProcessOutput output;
  struct Stream {
    int& fd;
    std::string& text;
  };
  std::array<Stream, 2> streams{{{child.out_, output.out}, {child.err_, output.err}}};
  std::array<char, 65536> buffer;

  // Set once the child has ended while something it started still holds an output open.
  std::optional<std::chrono::steady_clock::time_point> reading_ends;
  while (true) {
    const bool reading = child.out_ >= 0 || child.err_ >= 0;
    if (!reading && child.try_wait()) break;
    const auto now_here = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now_here);
    if (stop.stop_requested()) {
      child.kill();
      output.stopped = true;
      break;
    }
    if (reading_ends && now_here >= *reading_ends) break;
    if (left.count() <= 0) {
      child.kill();
      output.timed_out = true;
      break;
    }
    int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    if (reading_ends)
      timeout = std::min<int>(timeout, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*reading_ends - now_here).count()));

    std::vector<pollfd> watched;
    if (child.in_ >= 0) watched.push_back({child.in_, POLLOUT, 0});
    for (const auto& stream : streams) {
      if (stream.fd >= 0) watched.push_back({stream.fd, POLLIN, 0});
    }
    if (!reading_ends) {
      if (ended.fd >= 0) watched.push_back({ended.fd, POLLIN, 0});
      else if (!reading) timeout = std::min(timeout, 10);
    }
    if (stop_signal.fd >= 0) watched.push_back({stop_signal.fd, POLLIN, 0});
    if (poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }

    for (const auto& entry : watched) {
      if (entry.revents == 0) continue;
      if (entry.fd == ended.fd) {
        if (reading) reading_ends = std::chrono::steady_clock::now() + kOutputGrace;
        continue;
      }
      if (entry.fd == child.in_) {
        const ssize_t written = write_quietly(child.in_, stdin_data.substr(0, buffer.size()));
        if (written > 0) stdin_data.remove_prefix(static_cast<std::size_t>(written));
        // A child that stops reading its stdin early is not an error; it just gets no more.
        if (stdin_data.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) child.close_stdin();
        continue;
      }
      for (auto& stream : streams) {
        if (entry.fd != stream.fd) continue;
        const ssize_t got = ::read(stream.fd, buffer.data(), buffer.size());
        if (got > 0) {
          const auto room = max_output - std::min(max_output, stream.text.size());
          stream.text.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close_fd(stream.fd);
        }
      }
    }
  }

  // What is already in the pipes is kept, even when the grace ended the reading.
  for (auto& stream : streams) {
    if (stream.fd < 0 || !reading_ends) continue;
    fcntl(stream.fd, F_SETFL, fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    ssize_t got;
    while ((got = ::read(stream.fd, buffer.data(), buffer.size())) > 0) {
      const auto room = max_output - std::min(max_output, stream.text.size());
      stream.text.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    }
  }
  child.close_pipes();
  child.wait();
  const int status = child.status_.value_or(kUnknownStatus);
  if (status != kUnknownStatus && WIFSIGNALED(status)) output.signal = WTERMSIG(status);
  else output.exit_code = exit_code_of(status);
  return output;
}

std::optional<fs::path> find_in_path(std::string_view program, std::string_view path_value) {
  const auto executable = [](const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    if (executable(fs::path(program))) return fs::path(program);
    return std::nullopt;
  }
  while (true) {
    const auto colon = path_value.find(':');
    // An empty entry would mean the current folder, which is never a safe place to look.
    if (const auto folder = path_value.substr(0, colon); !folder.empty()) {
      fs::path candidate = fs::path(folder) / program;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace quarro
