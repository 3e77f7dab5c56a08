/*
 * Checks how the search path is put together from what a login shell prints, the inherited path
 * and a list of well-known folders. Each case writes a small script as the shell, passes it with a
 * path, a home and sometimes a deadline, and compares the whole resulting string. The scripts
 * answer, greet, hang or fail, and a shell that gives no usable answer leaves the other sources in
 * force.
 */
#include "platform/login_shell.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fake_shell(const test::TempDir& temp, const std::string& body) {
  const fs::path script = temp / "fake-shell";
  test::write_file(script, "#!/bin/sh\n" + body + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

constexpr std::string_view kFallback = "/usr/bin:/bin:/usr/sbin:/sbin";

// Tests run on Linux, where /usr/local/bin exists and the other well-known folders usually do not.
std::string with_known(std::string front) {
  std::error_code error;
  for (const char* folder : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    // Colons around both sides make the search match whole entries, so /usr/local/bin is not found
    // inside /usr/local/bin2. The error code keeps a missing folder from throwing.
    if (fs::is_directory(folder, error) && (":" + front + ":").find(std::string(":") + folder + ":") == std::string::npos)
      front += std::string(":") + folder;
  }
  // Unlike the folders above, these are added whether or not they exist.
  for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if ((":" + front + ":").find(std::string(":") + folder + ":") == std::string::npos) front += std::string(":") + folder;
  }
  return front;
}

TEST(LoginShellPath, MergesTheShellAnswerThePathAndTheFallbackOnceEach) {
  test::TempDir temp;
  const auto shell = fake_shell(temp, "echo 'Welcome back'; printf %s '/shell/a::/shell/b:/shell/a'");
  EXPECT_EQ(capture_login_shell_path({std::nullopt, "/p/one:/p/one:/p/two", "/nohome"}), with_known("/p/one:/p/two"));
  EXPECT_EQ(capture_login_shell_path({"", "/p/one", "/nohome"}), with_known("/p/one"));
  // The greeting comes first and holds no "/", so the shell's answer is dropped.
  EXPECT_EQ(capture_login_shell_path({shell.string(), "/p/one", "/nohome"}), with_known("/p/one"));

  // Here the answer is surrounded by blanks and newlines, which are trimmed. Shell entries lead,
  // so /p/one keeps its place from the shell and only /p/two is added from the path.
  const auto answering = fake_shell(temp, "printf '\\n  %s  \\n' '/shell/a::/shell/b:/shell/a:/p/one'");
  EXPECT_EQ(capture_login_shell_path({answering.string(), "/p/one:/shell/b:/p/two", "/nohome"}),
            with_known("/shell/a:/shell/b:/p/one:/p/two"));
}

TEST(LoginShellPath, KeepsOnlyAbsoluteEntries) {
  test::TempDir temp;
  const auto shell = fake_shell(temp, "printf %s '.:bin:/shell/a'");
  // With no home given, a lookup that joined an empty home would find this folder in the working
  // directory and add a relative entry.
  fs::create_directories(".local/bin");
  const std::string path = capture_login_shell_path({shell.string(), ".:/p/one:relative", std::nullopt});
  fs::remove_all(".local");
  EXPECT_EQ(path, with_known("/shell/a:/p/one"));

  // The home's own folder goes after the path and before the well-known ones.
  fs::create_directories(temp / "home" / ".local" / "bin");
  EXPECT_EQ(capture_login_shell_path({std::nullopt, "/p/one", (temp / "home").string()}),
            with_known("/p/one:" + (temp / "home" / ".local" / "bin").string()));
}

TEST(LoginShellPath, AShellThatHangsIsKilledAtTheDeadline) {
  test::TempDir temp;
  // The answer is printed before the hang, yet it is dropped because the shell never finished.
  const auto shell = fake_shell(temp, "printf %s /shell/a; read line; sleep 30");
  EXPECT_EQ(capture_login_shell_path({shell.string(), "/p/one", "/nohome", 200ms}), with_known("/p/one"));
  EXPECT_EQ(capture_login_shell_path({(temp / "missing").string(), "/p/one", "/nohome"}), with_known("/p/one"));
}

TEST(LoginShellPath, CaptureWithShellsThatMisbehave) {
  test::TempDir temp;
  struct Case {
    const char* name;
    std::string body;
    std::string path;
  };
  for (const auto& [name, body, path] : {
           Case{"fails after answering", "printf %s /shell/a; exit 1", with_known("/shell/a:/p/one")},
           Case{"sleeps past the deadline", "sleep 5; printf %s /shell/a", with_known("/p/one")},
           // A background child keeps the output open; the wait for it is bounded by the deadline.
           Case{"leaves a child holding the pipe", "sleep 30 & printf %s /shell/a", with_known("/p/one")},
       }) {
    const auto shell = fake_shell(temp, body);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_login_shell_path({shell.string(), "/p/one", "/nohome", 300ms}), path) << name;
    // Well below the 30 s the background child sleeps, so waiting for it to close the pipe would
    // fail here, while a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << name;
  }
}

}  // namespace
}  // namespace quarro::platform
