// What a checked replace does with a file the person saves while the check runs, and what the file
// it writes keeps of the one it replaces.
#include "base/checked_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/temporary_files.h"
#include "temp_dir.h"

namespace quarro {
namespace {

namespace fs = std::filesystem;

// The names in the folder other than `name`, each with its bytes.
std::string others(const fs::path& folder, const std::string& name) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != name)
      out += (is_temporary_name(entry.path().filename().native()) ? "temporary:" : "kept:") +
             test::read_file(entry.path()) + " ";
  return out;
}

// Whether a clean-up in another process would take the file under `name` for a leftover.
bool another_process_removes(const fs::path& folder, const std::string& name) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::_exit(remove_leftover_temporary(dir, name) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The file holds the person's "theirs", not what the check wants, so the undo's bytes must not stay;
// during the check the person acts. Whatever they saved last is where they left it, and the file
// taken out is kept beside it whenever anything but our own bytes stands in its place.
TEST(CheckedSwap, ASaveDuringTheCheckStaysAndTheFileTakenOutIsKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> person;  // during the check
    int error;
    std::string now;     // the file's bytes after
    std::string others;  // the rest of the folder after
  };
  const Case cases[] = {
      {"nothing meanwhile", [](const fs::path&) {}, ECANCELED, "theirs", ""},
      {"a save by rename",
       [](const fs::path& file) {
         test::write_file(file.parent_path() / "saved", "save");
         fs::rename(file.parent_path() / "saved", file);
       },
       EEXIST, "save", "kept:theirs "},
      {"a save written into the file", [](const fs::path& file) { test::write_file(file, "save"); }, EEXIST, "save",
       "kept:theirs "},
      {"the file removed", [](const fs::path& file) { fs::remove(file); }, ENOENT, "theirs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    const fs::path folder = fs::canonical(temp.path());
    const fs::path file = folder / "f.txt";
    test::write_file(file, "theirs");
    bool held = false;
    std::string kept;
    auto written = write_file_atomic(file, "undo's bytes",
                                     {.replaces_only =
                                          [&](int) {
                                            // The file taken out is under a temporary's name now.
                                            for (const auto& entry : fs::directory_iterator(folder))
                                              if (is_temporary_name(entry.path().filename().native()))
                                                held = !another_process_removes(folder, entry.path().filename());
                                            c.person(file);
                                            return false;
                                          },
                                      .kept_as = &kept});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().value(), c.error);
    EXPECT_TRUE(held) << "another process's clean-up took the person's file";
    EXPECT_EQ(test::read_file(file), c.now);
    EXPECT_EQ(others(folder, "f.txt"), c.others);
    if (c.error == EEXIST) {
      EXPECT_TRUE(fs::exists(folder / kept)) << kept;
    }
  }
}

// The file put in place keeps the owner, group, set-group-id bit, extended attributes and ACL of the
// one it replaces; one with other names is refused, as a new file would part from them.
TEST(CheckedSwap, TheFilePutInPlaceKeepsWhatTheOldOneCarried) {
  test::TempDir temp;
  const fs::path folder = fs::canonical(temp.path());
  const fs::path file = folder / "f.txt";
  test::write_file(file, "theirs");
  ASSERT_EQ(::chmod(file.c_str(), 02640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  }
  const bool xattrs = ::setxattr(file.c_str(), "user.origin", "kept", 4, 0) == 0;
  // An ACL granting one more user: a mask and a named user entry in the kernel's binary form.
  const unsigned char acl[] = {2, 0, 0, 0,                                  // version
                               1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,          // user::rw-
                               2, 0, 4, 0, 0xd2, 0x04, 0, 0,                // user:1234:r--
                               4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,          // group::r--
                               0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,       // mask::r--
                               0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};      // other::---
  const bool acls = ::setxattr(file.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  ASSERT_TRUE(write_file_atomic(file, "undo's bytes", {.replaces_only = [](int) { return true; }}));
  EXPECT_EQ(test::read_file(file), "undo's bytes");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "kept");
  }
  if (acls) {
    unsigned char value[64] = {};
    const ssize_t size = ::getxattr(file.c_str(), "system.posix_acl_access", value, sizeof value);
    ASSERT_EQ(size, static_cast<ssize_t>(sizeof acl));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), sizeof acl), std::string(reinterpret_cast<const char*>(acl), sizeof acl));
  }

  ASSERT_EQ(::link(file.c_str(), (folder / "other-name").c_str()), 0);
  auto refused = write_file_atomic(file, "again", {.replaces_only = [](int) { return true; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EMLINK);
  EXPECT_EQ(test::read_file(folder / "other-name"), "undo's bytes");
  EXPECT_EQ(others(folder, "f.txt"), "kept:undo's bytes ");  // the other name only
}

}  // namespace
}  // namespace quarro
