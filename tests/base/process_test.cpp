/*
 * Runs real child processes, mostly small shell scripts, to check how they are started, fed, read,
 * limited and killed. The run_process tests cover the complete cycle with its time limit, output
 * limit and stop request; the ChildProcess tests drive a child by hand through its pipes. A
 * recurring concern is the process group: scripts print the pid of a background process so that
 * the test can check that it died along with its parent. That needs a Linux /proc, where the state
 * of a process that is not the test's own child can be read.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Stdio = ProcessSpec::Stdio;

constexpr auto kLimit = 60s;  // hang guard for children expected to end on their own

ProcessSpec command(std::string program, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

// In these scripts $$ is the pid of the shell that was started, and $! that of its latest
// background process.
ProcessSpec shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

using Env = std::vector<std::pair<std::string, std::string>>;

// A child that could not be run marks the test as failed and gives an empty result, so callers can
// read the fields either way.
ProcessOutput run(const ProcessSpec& spec, std::string_view input = {}) {
  auto output = run_process(spec, kLimit, input);
  EXPECT_TRUE(output.has_value()) << output.error();
  return output.value_or(ProcessOutput{});
}

// A killed process is gone, or a zombie that nobody has reaped yet.
bool dead(pid_t pid) {
  // If the file cannot be opened, the read below fails as well, and a process without an entry
  // counts as dead.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line has the form "pid (name) state ...", so the state letter stands two places after the
  // closing bracket: in "42 (sleep) Z 1" it is Z.
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] == 'Z';
}

void expect_dies(pid_t pid) {
  // A killed process does not vanish at once, and a grandchild cannot be waited for from here
  // because it is not this process's child. Polling with a generous deadline keeps a slow machine
  // from failing the test.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!dead(pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(dead(pid)) << pid;
}

// The permissions are set after writing, so a script can end up without write permission, or
// without execute permission for the tests that need that.
void make_script(const fs::path& path, const std::string& body, fs::perms perms) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, perms);
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    int signal;
  };
  // A child ended by a signal has no exit code, and one that exited has signal 0, so each case
  // checks both fields. 255 is the largest code an exit status can carry.
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"exit 255", 255, 0},
                        Case{"kill -TERM $$", std::nullopt, SIGTERM}}) {
    const ProcessOutput output = run(shell(c.script));
    EXPECT_EQ(output.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(output.signal, c.signal) << c.script;
    EXPECT_FALSE(output.timed_out);
  }
}

TEST(RunProcess, KeepsStdoutAndStderrApart) {
  const ProcessOutput output = run(shell("printf out; printf err >&2"));
  EXPECT_EQ(output.out, "out");
  EXPECT_EQ(output.err, "err");
}

TEST(RunProcess, ChildSeesExactlyTheGivenEnvironment) {
  ProcessSpec spec = command("env");
  // A given environment replaces the inherited one completely, in the order listed. The program is
  // still found although this environment has no PATH.
  spec.env = Env{{"A", "1"}, {"B", "x y"}};
  EXPECT_EQ(run(spec).out, "A=1\nB=x y\n");

  // With no environment given, the child inherits the one this process has at that moment.
  test::ScopedEnv probe("QUARRO_PROCESS_PROBE", "inherited");
  EXPECT_NE(run(command("env")).out.find("QUARRO_PROCESS_PROBE=inherited\n"), std::string::npos);
}

TEST(RunProcess, RunsInTheGivenFolder) {
  test::TempDir dir;
  ProcessSpec spec = command("pwd");
  spec.cwd = dir.path();
  const ProcessOutput output = run(spec);
  // The path is resolved before comparing, because the temporary folder may be reached through a
  // link while pwd prints the real location.
  EXPECT_EQ(output.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, LooksProgramsUpAlongThePathOfItsEnvironment) {
  test::TempDir dir;
  make_script(dir / "quarro-probe", "echo found", fs::perms::owner_all);
  ProcessSpec spec = command("quarro-probe");
  // The script exists only in this folder, so finding it proves that the lookup uses the child's
  // PATH and not the one of the test.
  spec.env = Env{{"PATH", dir.path().string()}};
  EXPECT_EQ(run(spec).out, "found\n");
}

TEST(ChildProcess, StartFailuresCarryTheOsError) {
  test::TempDir dir;
  make_script(dir / "not-executable", "true", fs::perms::owner_read | fs::perms::owner_write);
  // The program itself exists, so the error can come only from the missing working folder.
  ProcessSpec in_missing_folder = command("true");
  in_missing_folder.cwd = dir / "missing";
  const std::pair<ProcessSpec, const char*> cases[] = {
      {command("quarro-no-such-program"), "No such file or directory (os error 2)"},
      {command((dir / "missing").string()), "No such file or directory (os error 2)"},
      {command((dir / "not-executable").string()), "Permission denied (os error 13)"},
      {in_missing_folder, "No such file or directory (os error 2)"},
  };
  for (const auto& [spec, error] : cases) {
    auto child = ChildProcess::spawn(spec);
    ASSERT_FALSE(child.has_value()) << spec.program;
    EXPECT_EQ(child.error(), error) << spec.program;
  }
}

TEST(RunProcess, LargeStreamsInAllDirectionsDoNotDeadlock) {
  // Each stream is far larger than a pipe holds. Reading one to its end before the other would
  // leave the second writer blocked and the shell waiting for ever.
  const ProcessOutput both = run(shell("yes o | head -c 3000000 & yes e | head -c 3000000 >&2; wait"));
  EXPECT_EQ(both.out.size(), 3'000'000u);
  EXPECT_EQ(both.err.size(), 3'000'000u);

  // cat writes while it still reads, so sending all the input before reading any output would
  // block both sides. The letters placed every 997 bytes make a lost or swapped chunk show in the
  // comparison.
  std::string input(4'000'000, 'x');
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(run(command("cat"), input).out, input);
}

TEST(RunProcess, KeepsOnlyTheFirstMaxOutputBytes) {
  // The limit cuts what is kept, not what is read: 1000 bytes are 500 lines of "y". The remaining
  // output must still be drained, or the child would block before it could write "done" and exit
  // with 0.
  auto output = run_process(shell("yes | head -c 1000000; echo done >&2"), kLimit, {}, 1000);
  ASSERT_TRUE(output.has_value());
  std::string first;
  for (int i = 0; i < 500; ++i) first += "y\n";
  EXPECT_EQ(output->out, first);
  EXPECT_EQ(output->err, "done\n");
  EXPECT_EQ(output->exit_code, 0);
}

TEST(RunProcess, ChildThatIgnoresItsInputStillEnds) {
  // The shell closes its input at once, so most of the megabyte cannot be delivered. That failed
  // write must not count as a failure of the run.
  const ProcessOutput output = run(shell("exec 0<&-; echo ok"), std::string(1'000'000, 'x'));
  EXPECT_EQ(output.out, "ok\n");
  EXPECT_EQ(output.exit_code, 0);
}

TEST(RunProcess, LimitKillsTheWholeGroup) {
  // The pid is printed before the wait, so it can be read from the output kept after the kill. It
  // belongs to the background sleep, which the limit must end together with the shell.
  auto output = run_process(shell("sleep 30 & echo $!; wait"), 300ms);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->exit_code, std::nullopt);
  EXPECT_EQ(output->signal, SIGKILL);
  expect_dies(std::stoi(output->out));

  // A child that closes its outputs but runs on is still held to the limit.
  auto quiet = run_process(shell("exec >&- 2>&-; sleep 30"), 300ms);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->timed_out);
}

TEST(RunProcess, NoTimeLimitWaitsForTheChild) {
  auto output = run_process(shell("sleep 0.2; echo late"), kNoTimeLimit);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->out, "late\n");
}

// A process the child started that keeps its output open (a daemon) does not hold the reading up
// to the limit: it ends a short grace after the child itself, with what was written kept.
TEST(RunProcess, ReadingEndsShortlyAfterTheChildWhateverHoldsItsOutput) {
  // The limit is shorter than the sleep that holds the output open. If reading waited for that
  // sleep, the run would end with timed_out set.
  auto output = run_process(shell("sleep 30 & echo $!; echo done"), 10s);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->exit_code, 0);
  std::istringstream lines(output->out);
  pid_t held = 0;
  std::string last;
  ASSERT_TRUE(lines >> held >> last);
  EXPECT_EQ(last, "done");
  ::kill(held, SIGKILL);
}

TEST(RunProcess, AStopRequestKillsTheWholeGroup) {
  test::TempDir temp;
  const fs::path pid_file = temp / "pid";
  std::stop_source stop;
  // The shell creates the file before echo writes to it, so the file's existence alone is not
  // enough; the pid is known only once the size is above zero.
  std::jthread stopper([&] {
    // Stops once the background child is known, however slow the start.
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto output = run_process(shell(fmt::format("sleep 30 & echo $! > {}; sleep 30", pid_file.string())), kLimit, {},
                            kDefaultMaxOutput, stop.get_token());
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_TRUE(output->stopped);
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->signal, SIGKILL);
  expect_dies(std::stoi(test::read_file(pid_file)));

  // A token whose source is never asked to stop must change nothing about the run or its result.
  std::stop_source dropped_unset;
  auto finished = run_process(shell("echo done"), kLimit, {}, kDefaultMaxOutput, dropped_unset.get_token());
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->stopped);
  EXPECT_EQ(finished->out, "done\n");
}

TEST(ChildProcess, TalksThroughPipes) {
  ProcessSpec spec = command("cat");
  spec.in = Stdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->write_stdin("hello"));
  // Closing the input is what lets cat finish. Without it cat would wait for more, and the loop
  // below would never see the end of the output.
  child->close_stdin();
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(child->wait(), 0);
  // A child can be reaped only once, so asking again after wait has to give the remembered result.
  EXPECT_EQ(child->try_wait(), 0);
}

TEST(ChildProcess, WritingToAChildThatEndedIsAnErrorNotASignal) {
  ProcessSpec spec = command("true");
  spec.in = Stdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  // Waiting first makes sure that the child's end of the pipe is closed. A write made earlier
  // could still fit into the pipe and succeed.
  EXPECT_EQ(child->wait(), 0);
  auto written = child->write_stdin("x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(ChildProcess, KillAndDestructionEndTheWholeGroup) {
  for (const bool by_destructor : {false, true}) {
    auto child = ChildProcess::spawn(shell("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child.has_value());
    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    // The shell is held by its own wait, so the child must still be reported as running here.
    EXPECT_EQ(child->try_wait(), std::nullopt);
    if (by_destructor) {
      // The child is moved into an object that dies at the end of this block, and its destructor
      // has to kill the group.
      auto gone = std::move(*child);
    } else {
      child->kill();
      // wait folds a signal into one number, 128 plus the signal, so SIGKILL (9) gives 137.
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    }
    expect_dies(grandchild);
  }
}

TEST(ChildProcess, DetachedChildOutlivesItsObject) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(command("sleep", {"30"}));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    child->detach();
  }
  // The object is gone by now, so a destructor that ignored the detach would have killed the
  // sleep. The test then has to end the group itself, through the negative pid.
  EXPECT_FALSE(dead(pid));
  ::kill(-pid, SIGKILL);
  expect_dies(pid);
}

TEST(ChildProcess, OnlyStandardStreamsReachTheChild) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without O_CLOEXEC
  // The script looks its own descriptors up under /proc and prints "open" for each leaked one. The
  // closing "checked" proves that the script ran, so silence about the descriptors means
  // something.
  const ProcessOutput output =
      run(shell(fmt::format("for fd in {} {}; do [ -e /proc/$$/fd/$fd ] && echo open; done; echo checked", leaked[0], leaked[1])));
  ::close(leaked[0]);
  ::close(leaked[1]);
  EXPECT_EQ(output.out, "checked\n");
}

// The three ways a child is started: spawned, forked to die with the app, and run under a watcher
// that takes its whole group along.
void start_as(ProcessSpec& spec, int way) {
  // Both flags are set on each call, so way 0 clears them and no call depends on what the spec
  // held before.
  spec.die_with_app = way == 1;
  spec.group_dies_with_app = way == 2;
}

TEST(ChildProcess, WaitStatusTellsAnExitCodeFromASignal) {
  for (const int way : {0, 1, 2}) {
    // The pair to watch is exit 137 and SIGKILL: as a single number both are 137, and only the
    // full status tells them apart. The watcher in way 2 must also pass the child's real ending
    // through rather than its own.
    for (const auto& [script, expected] : {std::pair{"exit 0", ExitStatus{0, 0}}, std::pair{"exit 137", ExitStatus{137, 0}},
                                           std::pair{"kill -KILL $$", ExitStatus{std::nullopt, SIGKILL}},
                                           std::pair{"kill -TERM $$", ExitStatus{std::nullopt, SIGTERM}}}) {
      ProcessSpec spec = shell(script);
      start_as(spec, way);
      auto child = ChildProcess::spawn(spec);
      ASSERT_TRUE(child.has_value()) << child.error();
      EXPECT_EQ(child->wait_status(), expected) << script << " started the " << way << " way";
    }
  }
}

// Children that die with the app are forked by hand; they must behave as the spawned ones do.
TEST(ChildProcess, ChildrenThatDieWithTheAppStartAsOthersDo) {
  test::TempDir dir;
  make_script(dir / "not-executable", "true", fs::perms::owner_read | fs::perms::owner_write);
  ProcessSpec in_missing_folder = command("true");
  in_missing_folder.cwd = dir / "missing";
  const std::pair<ProcessSpec, const char*> failures[] = {
      {command("quarro-no-such-program"), "No such file or directory (os error 2)"},
      {command((dir / "not-executable").string()), "Permission denied (os error 13)"},
      {in_missing_folder, "No such file or directory (os error 2)"},
  };
  for (const int way : {1, 2}) {
    // Each case is copied, because start_as changes the spec and the table is used again for the
    // next way.
    for (auto [spec, error] : failures) {
      start_as(spec, way);
      auto child = ChildProcess::spawn(spec);
      ASSERT_FALSE(child.has_value()) << spec.program;
      EXPECT_EQ(child.error(), error) << spec.program;
    }
  }

  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without O_CLOEXEC
  // One script checks the descriptors, input, environment, folder and both outputs at once. A
  // leaked descriptor would print "open" ahead of the greeting and break the comparison of the
  // first line.
  ProcessSpec spec = shell(fmt::format(
      "for fd in {} {}; do [ -e /proc/$$/fd/$fd ] && echo open; done; trap '' INT; read line; "
      "echo \"$line $GREETING $(pwd)\"; echo err >&2; sleep 30 & echo $!; wait",
      leaked[0], leaked[1]));
  spec.in = Stdio::Pipe;
  spec.cwd = dir.path();
  spec.env = Env{{"PATH", "/usr/bin:/bin"}, {"GREETING", "hi"}};
  spec.die_with_app = true;
  auto child = ChildProcess::spawn(spec);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->write_stdin("hello\n"));
  std::string out;
  char c;
  int lines = 0;
  // Reads just the greeting and the pid line, not to the end, because the background sleep keeps
  // the output open for 30 seconds.
  while (lines < 2 && ::read(child->stdout_fd(), &c, 1) == 1) {
    out += c;
    if (c == '\n') ++lines;
  }
  // The search starts before the final newline and so finds the one that ends the first line. For
  // "hi\n42\n", of size 6, it starts at 4 and finds 2, which leaves "hi\n" as the greeting and
  // "42\n" as the pid.
  const auto last = out.rfind('\n', out.size() - 2);
  EXPECT_EQ(out.substr(0, last + 1), "hello hi " + fs::canonical(dir.path()).string() + "\n");
  const pid_t grandchild = std::stoi(out.substr(last + 1));
  // The child leads a group of its own, so killing that group reaches the grandchild but not the
  // test.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  child->kill();
  EXPECT_EQ(child->wait_status(), (ExitStatus{std::nullopt, SIGKILL}));
  expect_dies(grandchild);
}

// Run as its own process by the test below: starts a child that must die with it (and, started under
// a watcher, a grandchild that must too), writes their pids, then crashes.
TEST(ChildProcess, CrashingAppHelper) {
  // The variable is set only by the parent test, so in an ordinary run this helper skips itself
  // instead of crashing the whole program.
  const char* pid_file = std::getenv("QUARRO_TEST_CRASHING_APP");
  if (!pid_file) GTEST_SKIP() << "run by ChildProcess.ChildrenDieWithACrashingApp";
  const bool whole_group = std::getenv("QUARRO_TEST_WHOLE_GROUP") != nullptr;
  // Without a group, exec turns the shell into the sleep, so the printed pid is that of the one
  // process that must die. With a group, the shell stays and prints its own pid and its child's.
  ProcessSpec spec = whole_group ? shell("sleep 60 & echo $$ $!; wait") : command("sh", {"-c", "echo $$; exec sleep 60"});
  start_as(spec, whole_group ? 2 : 1);
  auto child = ChildProcess::spawn(spec);
  // Leaves with a plain exit code, which the parent's check for SIGABRT then reports as a failure.
  if (!child) std::_Exit(3);
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  test::write_file(pid_file, line);
  // An abort runs no destructors, so the ChildProcess object cannot do the killing; the children
  // must die by the means set up when they were started.
  std::abort();
}

TEST(ChildProcess, ChildrenDieWithACrashingApp) {
  for (const bool whole_group : {false, true}) {
    test::TempDir dir;
    const fs::path pid_file = dir / "pid";
    // Starts this same test program again, narrowed to the helper test.
    ProcessSpec app = command(fs::read_symlink("/proc/self/exe").string(),
                              {"--gtest_filter=ChildProcess.CrashingAppHelper"});
    app.env = Env{{"QUARRO_TEST_CRASHING_APP", pid_file.string()}, {"PATH", "/usr/bin:/bin"}};
    if (whole_group) app.env->emplace_back("QUARRO_TEST_WHOLE_GROUP", "1");
    const ProcessOutput output = run(app);
    // SIGABRT shows that the helper got as far as its crash: a skipped helper would exit with 0,
    // and one that could not start its child with 3.
    EXPECT_EQ(output.signal, SIGABRT) << output.out << output.err;
    std::ifstream in(pid_file);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    // Checked before the loop, since an empty pid file would otherwise let the test pass without
    // looking at any process.
    ASSERT_EQ(pids.size(), whole_group ? 2u : 1u);
    for (const pid_t pid : pids) expect_dies(pid);
  }
}

TEST(FindInPath, TakesTheFirstExecutableFileInOrder) {
  test::TempDir dir;
  for (const char* folder : {"a", "b", "c", "d"}) fs::create_directory(dir / folder);
  make_script(dir / "a" / "tool", "true", fs::perms::owner_read);  // not executable
  fs::create_directory(dir / "b" / "tool");                         // a folder
  make_script(dir / "c" / "tool", "true", fs::perms::owner_all);
  make_script(dir / "d" / "tool", "true", fs::perms::owner_all);
  // The path begins with empty entries and has another in the middle; they must not disturb the
  // search through the named folders.
  const std::string path = fmt::format("::{0}/a:{0}/b::{0}/c:{0}/d", dir.path().string());

  // The file in a cannot be executed and b/tool is a folder, so the search moves on to c and stops
  // there before reaching d.
  EXPECT_EQ(find_in_path("tool", path), dir / "c" / "tool");
  EXPECT_EQ(find_in_path("tool", ""), std::nullopt);
  EXPECT_EQ(find_in_path("other", path), std::nullopt);
  EXPECT_EQ(find_in_path("", path), std::nullopt);
  // A name that contains a slash is checked as it stands, so an empty path does not matter. It
  // must still be executable, as the next case shows.
  EXPECT_EQ(find_in_path((dir / "d" / "tool").string(), ""), dir / "d" / "tool");
  EXPECT_EQ(find_in_path((dir / "a" / "tool").string(), path), std::nullopt);
}

}  // namespace
}  // namespace quarro
