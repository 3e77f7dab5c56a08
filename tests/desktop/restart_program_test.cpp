#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_shell.h"
#include "temp_dir.h"

namespace quarro::desktop {
namespace {

// A restart replaces the process image with the given program and the arguments it was started with.
TEST(RestartProgram, RunsTheGivenPathWithTheSameArgumentsAndReportsAFailedStart) {
  test::TempDir temp;
  const std::filesystem::path program = temp / "quarro";
  const std::filesystem::path seen = temp / "seen";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho \"$0 $*\" > '" << seen.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    restart_program({"quarro", "--automation"}, program);
    _exit(99);  // only when the start failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), program.string() + " --automation\n");

  EXPECT_EQ(restart_program({"quarro"}, temp / "missing"), "restart: No such file or directory");
}

}  // namespace
}  // namespace quarro::desktop
