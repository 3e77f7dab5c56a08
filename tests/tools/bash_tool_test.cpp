#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/confinement.h"
#include "platform/login_shell.h"
#include "proc_files.h"
#include "temp_dir.h"
#include "tools/bash_tool.h"
#include "tools_fixture.h"

namespace quarro::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The shell as an approved command gets it; ConfinedBash below meets the confinement.
class BashTool : public test::ToolsFixture {
 protected:
  BashTool() { approved_ = true; }
  SharedTool bash_ = make_bash_tool();
  ToolOutput bash(const std::string& command, std::optional<int> timeout_ms = std::nullopt, std::stop_token stop = {}) {
    json input{{"command", command}};
    if (timeout_ms) input["timeout_ms"] = *timeout_ms;
    return run(bash_, input, std::move(stop));
  }
};

// First in this file: the search path is captured once per process, on its first use.
TEST_F(BashTool, CommandsGetTheLoginShellsPath) {
  test::TempDir temp;
  const fs::path shell = temp / "fake-shell";
  test::write_file(shell, "#!/bin/sh\nprintf %s /fake/bin:/usr/bin\n");
  fs::permissions(shell, fs::perms::owner_all);
  test::ScopedEnv fake("SHELL", shell.string());
  const auto answer = bash("printf %s \"$PATH\"");
  EXPECT_EQ(answer, ToolOutput::ok(platform::login_shell_path()));
  EXPECT_TRUE(answer.content.starts_with("/fake/bin:/usr/bin:")) << answer.content;
}

TEST_F(BashTool, AnswersWithOutputAndExitCode) {
  EXPECT_EQ(bash("exit 3"), ToolOutput::error("Exit code 3\n\n(no output)"));
  EXPECT_EQ(bash("echo hi"), ToolOutput::ok("hi"));
  EXPECT_EQ(bash("echo warn >&2"), ToolOutput::ok("stderr:\nwarn"));
  EXPECT_EQ(bash("echo out; echo err >&2; exit 1"), ToolOutput::error("Exit code 1\n\nout\n\nstderr:\nerr"));
  EXPECT_EQ(bash("kill -9 $$"), ToolOutput::error("Exit code -1\n\n(no output)"));
  EXPECT_EQ(bash("pwd"), ToolOutput::ok(root().string()));
  const auto long_output = bash("head -c 40000 /dev/zero | tr '\\0' x");
  EXPECT_NE(long_output.content.find("bytes elided"), std::string::npos);
}

// No variable that holds a secret reaches a command, by a secret word in its name or a secret's
// shape in its value; the names that only share letters with a secret word, and values that only
// look like settings or addresses, are kept.
TEST_F(BashTool, SecretVariablesStayOutAndStdinIsAtItsEnd) {
  const struct {
    const char* name;
    std::string value;
    bool kept;
  } cases[] = {
      {"SERVICE_API_KEY", "k", false},
      {"github_token", "t", false},
      {"APP_SECRET", "s", false},
      {"Db_Password", "p", false},
      {"PGPASSWORD", "p", false},
      {"MYSQL_PWD", "p", false},
      {"BW_SESSION", "s", false},
      {"OP_SESSION_my", "s", false},
      {"OPENAI_APIKEY", "k", false},
      {"TF_TOKEN_app_terraform_io", "t", false},
      {"GITHUB_PAT", "p", false},
      {"SENTRY_DSN", "https://public@o1.ingest.example/1", false},
      {"DOCKER_AUTH_CONFIG", "{}", false},
      {"RCLONE_CONFIG_PASS", "p", false},
      {"SLACK_WEBHOOK_URL", "https://hooks.example/services/T/B/x", false},
      {"NPM_CONFIG__AUTH", "dXNlcjpwYXNz", false},
      {"GOOGLE_CREDENTIALS", "{}", false},
      {"BROWSER_COOKIE", "c", false},
      {"HTTP_AUTHORIZATION", "Bearer x", false},
      {"KEYRING", "k", false},
      {"DATABASE_URL", "postgres://app:hunter2@db.example:5432/app", false},
      {"MIRRORS", "https://a.example/ ftp://user:pw@b.example/pub", false},
      {"DB_PW", "p", false},
      {"JWT", "t", false},
      {"API_BEARER", "t", false},
      {"SLACK_OAUTH", "t", false},
      {"KUBE_CONFIG_DATA", "YXBpVmVyc2lvbjogdjEK", false},
      // By the value alone.
      {"QUARRO_TEST_SQL", "Server=db.example;Database=app;User Id=sa;Password=hunter2;", false},
      {"QUARRO_TEST_STORAGE", "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=c2VjcmV0a2V5==;", false},
      {"QUARRO_TEST_BUS", "Endpoint=sb://ns.example/;SharedAccessKeyName=root;SharedAccessKey=abc=", false},
      {"QUARRO_TEST_QUERY", "https://api.example/v1?user=me&password=hunter2", false},
      {"QUARRO_TEST_SAS", "https://acct.blob.example/c?sv=2022&sig=AbCdEf%2B", false},
      {"QUARRO_TEST_REMOTE", "https://ghp_0123456789abcdefABCDEF0123456789abcd@github.com/o/r.git", false},
      {"QUARRO_TEST_PROXY", "proxyuser:hunter2@proxy.example:3128", false},
      {"QUARRO_TEST_PEM", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----", false},
      {"QUARRO_TEST_SA", "{\"type\": \"service_account\", \"private_key_id\": \"1\", \"private_key\": \"x\"}", false},
      {"QUARRO_TEST_YAML", "user: me\npassword: hunter2", false},
      {"QUARRO_TEST_GH", "ghp_0123456789abcdefABCDEF0123456789abcd", false},
      {"QUARRO_TEST_AWS", "AKIAIOSFODNN7EXAMPLE", false},
      {"QUARRO_TEST_SLACK", "xoxb-1234567890-abcdefghijkl", false},
      {"QUARRO_TEST_SIGNED", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", false},
      {"QUARRO_TEST_HEADER", "Bearer abc.def", false},
      {"QUARRO_TEST_LIBPQ", "host=db.example user=app password=hunter2 dbname=app", false},
      {"JAVA_TOOL_OPTIONS", "-Xmx2g -Dspring.datasource.Password=hunter2", false},
      {"QUARRO_TEST_NPMRC", "//registry.example/:_authToken=npm-secret-value", false},
      {"QUARRO_TEST_MANPATH", "/usr/share/man", true},
      {"LS_COLORS", "rs=0:di=01;34:*.key=01;31:*.pem=01;31", true},
      {"PS1", "\\u@\\h:\\w\\$ ", true},
      {"NODE_OPTIONS", "--max-old-space-size=4096", true},
      {"QUARRO_TEST_GIT", "git@github.com:owner/repo.git", true},
      {"QUARRO_TEST_LIST", "a=1;b=2;keep=yes", true},
      {"QUARRO_TEST_DESK", "desk-0123456789abcdefgh", true},
      {"GIT_AUTHOR_NAME", "A Person", true},
      {"COMPAT_LEVEL", "3", true},
      {"REPO_URL", "ssh://git@git.example/repo.git", true},
      {"HOMEPAGE", "https://example.org:8443/a:b@c", true},
      {"QUARRO_TEST_SETTINGS", "passwordless: true\nuse_token=false;mode: fast", true},
      {"QUARRO_TEST_JAVA", "-Dfile.encoding=UTF-8 -Dhttp.keepAlive=true", true},
  };
  std::vector<std::unique_ptr<test::ScopedEnv>> set;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    set.push_back(std::make_unique<test::ScopedEnv>(cases[i].name, fmt::format("{}#CANARY{}#", cases[i].value, i)));
  const auto answer = bash("env");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answer.content.find(fmt::format("#CANARY{}#", i)) != std::string::npos, cases[i].kept) << answer.content;
  }
  EXPECT_EQ(bash("if read line; then echo got \"$line\"; else echo eof; fi"), ToolOutput::ok("eof"));
}

TEST_F(BashTool, TheDeadlineKillsTheCommand) {
  EXPECT_EQ(bash("sleep 30", 1500),
            ToolOutput::error("Command timed out after 1s. Re-run with a larger timeout_ms, or run it in the "
                              "background and poll for results."));
  EXPECT_TRUE(bash("sleep 30", 0).content.starts_with("Command timed out after 0s."));
}

// Processes of the group that are still running (zombies left for init do not count).
int live_members(pid_t group) {
  int live = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string line = test::read_proc_line(entry.path() / "stat");
    const auto close = line.rfind(") ");
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group && state != 'Z')
      ++live;
  }
  return live;
}

TEST_F(BashTool, StopKillsTheWholeGroup) {
  const fs::path pid_file = root() / "pid";
  std::stop_source stop;
  std::jthread stopper([&] {
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // The group's id, which is the watcher's above the shell.
  const auto answer = bash(fmt::format("cut -d' ' -f5 /proc/$$/stat > {}; sleep 30 & sleep 30", pid_file.string()),
                           120000, stop.get_token());
  EXPECT_EQ(answer, ToolOutput::error("Command cancelled."));
  const pid_t group = std::stoi(test::read_file(pid_file));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (live_members(group) > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_members(group), 0);
}

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool dead(pid_t pid) {
  const std::string line = test::read_proc_line(fmt::format("/proc/{}/stat", pid));
  if (line.empty()) return true;
  const auto close = line.rfind(") ");
  return close != std::string::npos && line[close + 2] == 'Z';
}

// Run as its own process by the test below: a Bash call whose command has a child of its own and
// a daemon in a session of its own, all still running when this process is killed.
// Confined, in a trusted folder, the command's process ids are its own namespace's: it names its
// sleeps by the marker instead.
TEST_F(BashTool, KilledAppHelper) {
  const char* pid_file = std::getenv("QUARRO_TEST_KILLED_APP");
  if (!pid_file) GTEST_SKIP() << "run by BashTool.TheCommandDiesWithAKilledApp";
  if (const char* marker = std::getenv("QUARRO_TEST_KILLED_APP_CONFINED")) {
    approved_ = false;
    trust_ = guard::TrustLevel::trusted;
    bash(fmt::format("setsid sleep 61.{0} & sleep 62.{0} & sleep 0.2; touch {1}; wait", marker, pid_file), 120000);
    std::_Exit(3);
  }
  bash(fmt::format("setsid sh -c 'echo $$ > {0}.daemon; exec sleep 60' & sleep 60 & "
                   "while [ ! -s {0}.daemon ]; do sleep 0.01; done; "
                   "echo $$ $! $(cat {0}.daemon) > {0}.part && mv {0}.part {0}; wait",
                   pid_file),
       120000);
  std::_Exit(3);
}

TEST_F(BashTool, TheCommandDiesWithAKilledApp) {
  const fs::path pid_file = root() / "pids";
  ProcessSpec spec;
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.args = {"--gtest_filter=BashTool.KilledAppHelper"};
  spec.out = spec.err = ProcessSpec::Stdio::Null;
  std::optional<ChildProcess> app;
  {
    test::ScopedEnv asked("QUARRO_TEST_KILLED_APP", pid_file.string());
    auto spawned = ChildProcess::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    app.emplace(std::move(*spawned));
  }
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file));
  ::kill(app->pid(), SIGKILL);
  EXPECT_EQ(app->wait_status(), (ExitStatus{std::nullopt, SIGKILL}));
  std::istringstream pids(test::read_file(pid_file));
  pid_t command = 0, its_child = 0, daemon = 0;
  ASSERT_TRUE(pids >> command >> its_child >> daemon);
  for (const pid_t pid : {command, its_child, daemon}) {
    while (!dead(pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dead(pid)) << pid;
  }
}

bool gone_soon(const std::vector<std::string>& words);

// The same for a command the guard let through unasked, confined: with it, all it started.
TEST_F(BashTool, AConfinedCommandDiesWithAKilledApp) {
  if (!platform::confinement_available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  // Outside /tmp, which the confined command has a private one of.
  const std::string marker = std::to_string(::getpid());
  const fs::path started = fs::path("/var/tmp") / ("quarro-killed-app-" + marker);
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removed{started};
  ProcessSpec spec;
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.args = {"--gtest_filter=BashTool.KilledAppHelper"};
  spec.out = spec.err = ProcessSpec::Stdio::Null;
  std::optional<ChildProcess> app;
  {
    test::ScopedEnv asked("QUARRO_TEST_KILLED_APP", started.string()), confined("QUARRO_TEST_KILLED_APP_CONFINED", marker);
    auto spawned = ChildProcess::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    app.emplace(std::move(*spawned));
  }
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(started) && !app->try_wait() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  ::kill(app->pid(), SIGKILL);
  EXPECT_EQ(app->wait_status(), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(gone_soon({"sleep", "61." + marker}));
  EXPECT_TRUE(gone_soon({"sleep", "62." + marker}));
}

// Whether a process runs whose command line is exactly `words` (NUL-separated, as /proc has it).
bool running(const std::vector<std::string>& words) {
  std::string wanted;
  for (const auto& word : words) wanted += word + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string line = test::read_proc_file(entry.path() / "cmdline");
    if (line == wanted && !dead(std::atoi(entry.path().filename().c_str()))) return true;
  }
  return false;
}

bool gone_soon(const std::vector<std::string>& words) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (running(words) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  return !running(words);
}

// Every process a command starts ends with it, also those that left its session or group and still
// hold its output open; the answer comes as the command itself ends, not at the time limit. The
// sleeps carry this process's id, so a run of these tests elsewhere on the machine is not mistaken
// for ours.
TEST_F(BashTool, WhatACommandLeavesRunningEndsWithIt) {
  const auto seconds = [](int whole) { return fmt::format("{}.{}", whole, ::getpid()); };
  for (bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "approved" : "confined");
    approved_ = approved;
    const auto answer = bash(fmt::format("setsid sleep {} & (sh -c 'sleep {} & echo double' &); echo started",
                                         seconds(987), seconds(988)),
                             60000);
    EXPECT_FALSE(answer.is_error) << answer.content;
    // "double" may come first: the background shell races the command's own echo.
    EXPECT_NE(("\n" + answer.content + "\n").find("\nstarted\n"), std::string::npos) << answer.content;
    EXPECT_TRUE(gone_soon({"sleep", seconds(987)}));
    EXPECT_TRUE(gone_soon({"sleep", seconds(988)}));

    std::stop_source stop;
    std::jthread stopper([&] {
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!running({"sleep", seconds(989)}) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
      stop.request_stop();
    });
    EXPECT_EQ(bash(fmt::format("setsid sleep {} & sleep 30", seconds(989)), 60000, stop.get_token()),
              ToolOutput::error("Command cancelled."));
    EXPECT_TRUE(gone_soon({"sleep", seconds(989)}));
  }
}

// A confined command runs under a process limit counted in its own namespace: a small fork loop
// meets it and ends at once. The limit spares root, so as root this runs as an ordinary user.
TEST_F(BashTool, ForkLoopHelper) {
  if (!std::getenv("QUARRO_TEST_FORK_LOOP")) GTEST_SKIP() << "run by BashTool.AForkLoopMeetsTheProcessLimit";
  approved_ = false;
  const auto answer = bash("i=0; while [ $i -lt 2000 ]; do sleep 990 & i=$((i+1)); done; echo all started", 60000);
  EXPECT_NE(answer.content.find("Cannot fork"), std::string::npos) << answer.content;
  EXPECT_EQ(answer.content.find("all started"), std::string::npos) << answer.content;
}

// The confined shell sets its process limit itself, on the command's own first line: the command
// still sees the shell's name and no arguments, and runs as written.
TEST_F(BashTool, AConfinedCommandRunsAsWritten) {
  if (!platform::confinement_available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  approved_ = false;
  const struct {
    std::string command;
    ToolOutput expected;
  } cases[] = {
      {"echo \"$0 $#\"", ToolOutput::ok("sh 0")},
      {"ulimit -u 2>/dev/null || ulimit -p", ToolOutput::ok(std::to_string(platform::kConfinedProcessLimit))},
      {"# a comment, and nothing after it", ToolOutput::ok("(no output)")},
      {"exit 3", ToolOutput::error("Exit code 3\n\n(no output)")},
      {"set -e; false; echo not reached", ToolOutput::error("Exit code 1\n\n(no output)")},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(bash(command), expected) << command;
}

// The process limit is the command's own: threads the same user starts elsewhere while the command
// runs, more than the limit's worth, leave it room for all its processes.
TEST_F(BashTool, OwnLimitHelper) {
  if (!std::getenv("QUARRO_TEST_OWN_LIMIT")) GTEST_SKIP() << "run by BashTool.TheProcessLimitCountsOnlyTheCommandsOwn";
  approved_ = false;
  std::atomic<bool> release = false;
  std::vector<std::jthread> others;
  std::jthread starter([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!running({"sleep", "992"}) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    // As many threads as the computer runs, and the limit's worth more.
    std::ifstream loadavg("/proc/loadavg");
    std::string skip, entities;
    loadavg >> skip >> skip >> skip >> entities;
    const int count = std::atoi(entities.substr(entities.find('/') + 1).c_str()) + platform::kConfinedProcessLimit;
    for (int i = 0; i < count; ++i) others.emplace_back([&] { release.wait(false); });
    test::write_file(at("go"), "");
  });
  const auto answer = bash(
      "sleep 992 & w=$!; while [ ! -e go ]; do sleep 0.05; done; kill $w; "
      "i=0; while [ $i -lt 400 ]; do sleep 993 & i=$((i+1)); done; echo all started",
      120000);
  starter.join();
  release = true;
  release.notify_all();
  EXPECT_EQ(answer.content.find("fork"), std::string::npos) << answer.content;
  EXPECT_NE(answer.content.find("all started"), std::string::npos) << answer.content;
}

// Runs one helper test of this program as an ordinary user (root's process limit would not bind), with
// $flag set so that the helper runs, and checks that it passed and left no `sleep <sleeper>` behind.
void run_helper_unprivileged(const std::string& helper, const char* flag, const std::string& sleeper) {
  ProcessSpec spec;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (::getuid() == 0) {
    spec.program = "setpriv";
    spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", self};
  } else {
    spec.program = self;
  }
  spec.args.push_back("--gtest_filter=BashTool." + helper);
  spec.env = command_environment(platform::login_shell_path());
  std::erase_if(*spec.env, [](const auto& variable) { return variable.first == "HOME"; });
  spec.env->emplace_back(flag, "1");
  spec.env->emplace_back("HOME", "/tmp");
  auto ran = run_process(spec, 120s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  EXPECT_TRUE(gone_soon({"sleep", sleeper}));
}

TEST_F(BashTool, TheProcessLimitCountsOnlyTheCommandsOwn) {
  if (!platform::confinement_available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  run_helper_unprivileged("OwnLimitHelper", "QUARRO_TEST_OWN_LIMIT", "993");
}

// As an ordinary user, and as root too (as CI runs), whom the kernel never counts: root's commands
// are bounded by a cgroup of their own.
TEST_F(BashTool, AForkLoopMeetsTheProcessLimit) {
  if (!platform::confinement_available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  run_helper_unprivileged("ForkLoopHelper", "QUARRO_TEST_FORK_LOOP", "990");
  if (::getuid() != 0) return;
  test::ScopedEnv flag("QUARRO_TEST_FORK_LOOP", "1");
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "guarded");
    approved_ = false;
    trust_ = trusted ? guard::TrustLevel::trusted : guard::TrustLevel::guarded;
    const auto answer = bash("i=0; while [ $i -lt 2000 ]; do sleep 990 & i=$((i+1)); done; echo all started", 60000);
    EXPECT_NE(answer.content.find("Cannot fork"), std::string::npos) << answer.content;
    EXPECT_EQ(answer.content.find("all started"), std::string::npos) << answer.content;
    EXPECT_TRUE(gone_soon({"sleep", "990"}));
  }
}

}  // namespace
}  // namespace quarro::tools
