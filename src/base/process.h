// Child processes started without a shell from an explicit argv, environment and folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarro {

// Each child leads a process group of its own, so that killing it also kills whatever it started.

struct ProcessSpec {
  // Looked up along PATH when it has no '/': the PATH of env when env sets one, else this process's.
  std::string program;
  std::vector<std::string> args;
  // nullopt inherits this process's environment; otherwise the child gets exactly these variables.
  std::optional<std::vector<std::pair<std::string, std::string>>> env{};
  std::optional<std::filesystem::path> cwd{};
  enum class Stdio { Inherit, Null, Pipe } in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
  // For children that live as long as a session: the kernel sends them SIGKILL when this process
  // ends, also when it crashes, so none is left running without the app.
  bool die_with_app = false;
  // As die_with_app, for everything the child starts too, whatever its session or group: the child
  // is a small watcher leading the group and the subreaper of all below it, with the program as its
  // own child. It kills every descendant when this process ends or the child is killed, and what
  // the program leaves running a short grace after the program ends. The pid is the watcher's; it
  // ends as the program does.
  bool group_dies_with_app = false;
  // The program's RLIMIT_NPROC (soft and hard), for children forked by hand (either flag above):
  // a command that forks without end meets it instead of filling the machine.
  std::optional<std::uint64_t> process_limit{};
  // Namespaces the program enters, in this order, just before it starts: descriptors of
  // /proc/<pid>/ns/… files (a user namespace before the namespaces it owns). The child is forked by
  // hand for them; the caller keeps them open until spawn returns.
  std::vector<int> namespaces{};
  // A cgroup the program joins just before it starts: its cgroup.procs, open for writing, or -1.
  // The child is forked by hand for it; the caller keeps it open until spawn returns.
  int cgroup = -1;
  // The program gets a kernel session keyring of its own, empty, in place of this process's (whose
  // keys a keyctl-based tool or a Kerberos cache may keep there). The child is forked by hand for it.
  bool own_session_keyring = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;  // nullopt when a signal ended the child
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // nullopt when a signal ended the child
  int signal = 0;
  bool timed_out = false;
  bool stopped = false;  // the stop token was triggered first
  std::string out, err;
};

inline constexpr std::size_t kDefaultMaxOutput = 16 * 1024 * 1024;
// The limit of run_process for a child that may take as long as it likes.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

class ChildProcess;

// Runs a child to the end, feeding stdin_data (a non-empty one pipes stdin whatever `in` says) and
// collecting both outputs at once so that neither pipe can fill up and stall the child. Past the
// limit the whole group gets SIGKILL and timed_out is set; on a stop request likewise, with stopped set.
// Each output keeps its first max_output bytes; the rest is read and dropped. Reading ends half a
// second after the child itself ends, even when something it started still holds an output open.
std::expected<ProcessOutput, std::string> run_process(const ProcessSpec& spec, std::chrono::milliseconds limit,
                                                      std::string_view stdin_data = {},
                                                      std::size_t max_output = kDefaultMaxOutput,
                                                      std::stop_token stop = {});

// A running child. Destroying it kills its process group with SIGKILL unless it has ended or was detached.
class ChildProcess {
 public:
  // Errors from the OS read "{strerror text} (os error {errno})", e.g. "No such file or directory (os error 2)".
  static std::expected<ChildProcess, std::string> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of piped outputs, or -1; they stay owned by this object.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of bytes, blocking while the pipe is full.
  std::expected<void, std::string> write_stdin(std::string_view bytes);
  void close_stdin();

  // Exit code once the child has ended: its own, or 128 + the signal that ended it.
  std::optional<int> try_wait();
  int wait();
  // Waits and tells an exit code from a signal; nullopt when the child could not be waited for.
  std::optional<ExitStatus> wait_status();

  // SIGKILL to the whole process group (for a watcher: everything below it), if the child has not
  // been waited for yet.
  void kill();

  // Lets the child outlive this object; it is reaped in the background so it leaves no zombie.
  void detach();

 private:
  ChildProcess() = default;
  void end();
  void close_pipes();
  bool reap(int options);

  friend std::expected<ProcessOutput, std::string> run_process(const ProcessSpec&, std::chrono::milliseconds,
                                                               std::string_view, std::size_t, std::stop_token);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;  // the raw wait status, once reaped
  bool watched_ = false;       // pid_ is a watcher (group_dies_with_app)
};

// The first executable file named program in the ':'-separated folders of path_value. A program
// containing '/' is not searched for: it is returned as it is when it is an executable file.
std::optional<std::filesystem::path> find_in_path(std::string_view program, std::string_view path_value);

}  // namespace quarro
