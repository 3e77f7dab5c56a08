/*
 * Checks the file helpers against real files, links and FIFOs in a temporary folder: opens and
 * reads under different link rules, reads bounded by a size, whole-file replacement and folder
 * creation. The tests build their own tree and share no state, so they can run in any order. Most
 * expectations are exact errno values, because the kind of refusal matters as much as the refusal:
 * ELOOP for a link, EFBIG for size, EINVAL for a file that is not regular.
 */
#include "base/atomic_write.h"
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quarro {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, BothNoFollowOpensRefuseALinkAnywhereWithEloop) {
  test::TempDir temp;
  // The root is resolved first because the stricter opens refuse a link in any component. If the
  // temporary folder itself lay behind a link, even the plain path would give ELOOP.
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "real" / "sub");
  test::write_file(root / "real" / "sub" / "f.txt", "text");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "real" / "sub" / "f.txt", root / "real" / "sub" / "last");

  // Both functions share one signature, so a single loop holds them to the same results: a link in
  // the middle of the path and a link as its last part are each refused.
  for (auto open : {&open_no_follow, &open_components_no_follow}) {
    const int fd = open(root / "real" / "sub" / "f.txt", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd).value(), "text");
    ::close(fd);
    for (const fs::path& linked : {root / "linked" / "sub" / "f.txt", root / "real" / "sub" / "last"}) {
      // Cleared before each open, so an ELOOP left over from the previous round cannot pass for
      // this one.
      errno = 0;
      EXPECT_EQ(open(linked, O_RDONLY, 0), -1) << linked;
      EXPECT_EQ(errno, ELOOP) << linked;
    }
  }
  EXPECT_EQ(read_file(root / "linked" / "sub" / "f.txt").value(), "text");
  EXPECT_EQ(read_file_no_follow(root / "linked" / "sub" / "f.txt").error().value(), ELOOP);
  EXPECT_EQ(read_file_no_follow(root / "missing").error(), std::errc::no_such_file_or_directory);
  // The FIFO has no writer, so an ordinary blocking read-only open of it would hang the test
  // instead of returning an error.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file_no_follow(root / "fifo").error(), std::errc::invalid_argument);
  EXPECT_EQ(read_file_no_follow(root / "real").error(), std::errc::is_a_directory);
}

TEST(FileIo, RegularFilesOnlyUnderEachLinkRuleAndUpToTheLimit) {
  test::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "real");
  test::write_file(root / "real" / "f.txt", "12345");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "real" / "f.txt", root / "last");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "fifo", root / "to-fifo");
  // A FIFO with no writer would hold a blocking open for ever; each of these answers at once.
  struct Case {
    fs::path path;
    Links links;
    std::size_t limit;
    std::expected<std::string, std::error_code> want;
  };
  // Two error codes are equal only when value and category both match, so the wanted errors are
  // built in the system category.
  const auto error = [](int code) { return std::unexpected(std::error_code(code, std::system_category())); };
  const auto loop = error(ELOOP);
  const Case cases[] = {
      {root / "real" / "f.txt", Links::RefuseAny, 5, "12345"},
      {root / "real" / "f.txt", Links::RefuseAny, 4, error(EFBIG)},
      {root / "real" / "f.txt", Links::Follow, 0, error(EFBIG)},
      {root / "linked" / "f.txt", Links::Follow, 5, "12345"},
      {root / "linked" / "f.txt", Links::RefuseFinal, 5, "12345"},
      {root / "linked" / "f.txt", Links::RefuseAny, 5, loop},
      {root / "last", Links::Follow, 5, "12345"},
      {root / "last", Links::RefuseFinal, 5, loop},
      {root / "fifo", Links::Follow, 5, error(EINVAL)},
      {root / "to-fifo", Links::Follow, 5, error(EINVAL)},
      {root / "fifo", Links::RefuseAny, 5, error(EINVAL)},
      {root / "real", Links::Follow, 5, error(EISDIR)},
      {"/dev/null", Links::Follow, 5, error(EINVAL)},
  };
  // The limit is inclusive: the five bytes of "12345" pass with limit 5 and give EFBIG with 4. A
  // limit of 0 is a real limit, not a way to ask for no limit.
  for (const auto& c : cases) {
    const auto got = read_regular_file(c.path, c.links, c.limit);
    // This must be an ASSERT: the next lines read the value or the error of both sides, which is
    // valid only when the two agree on which they hold.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path << " " << c.limit;
    if (got) EXPECT_EQ(*got, *c.want) << c.path;
    else EXPECT_EQ(got.error(), c.want.error()) << c.path << " " << c.limit << ": " << got.error().message();
  }
  // What is opened blocks again, as a regular file's descriptor does.
  auto opened = open_regular_file(root / "real" / "f.txt", Links::RefuseAny);
  ASSERT_TRUE(opened);
  EXPECT_EQ(::fcntl(opened->file.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(opened->info.st_size, 5);
}

TEST(FileIo, BoundedReadsOfADescriptorStopOneBytePastTheLimit) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd in{ends[0]}, out{ends[1]};
  // All 70000 bytes are written before anything is read, on one thread. A pipe too small for them
  // would block the write for ever, so the capacity is raised and the granted size checked.
  ASSERT_GE(::fcntl(out.fd, F_SETPIPE_SZ, 1 << 20), 70000);
  ASSERT_TRUE(write_all(out.fd, std::string(70000, 'x')));
  // Closes the write end. Without this the last read would wait for more bytes instead of reaching
  // the end.
  out = UniqueFd{};
  EXPECT_EQ(read_fd_up_to(in.fd, 65536).error(), std::errc::file_too_large);
  // Only 65537 bytes were taken: the rest is still there.
  EXPECT_EQ(read_fd(in.fd).value().size(), 70000u - 65537u);
}

TEST(FileIo, AtomicWriteReplacesWholeKeepsTheModeAndLeavesNoTemporary) {
  test::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  test::write_file(root / "f.txt", "old");
  ASSERT_EQ(::chmod((root / "f.txt").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(root / "f.txt", "new content"));
  EXPECT_EQ(test::read_file(root / "f.txt"), "new content");
  struct stat info {};
  ASSERT_EQ(::stat((root / "f.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A new file takes its mode from the umask: 0666 without the bits of 027 is 0640. The old mask
  // is put back because it belongs to the whole process.
  const mode_t mask = ::umask(027);
  ASSERT_TRUE(write_file_atomic(root / "fresh.txt", "x"));
  ::umask(mask);
  ASSERT_EQ(::stat((root / "fresh.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  fs::create_symlink(root / "f.txt", root / "link.txt");
  EXPECT_EQ(write_file_atomic(root / "link.txt", "via link", {.no_follow = true}).error().value(), ELOOP);
  EXPECT_EQ(test::read_file(root / "f.txt"), "new content");
  EXPECT_EQ(write_file_atomic(root, "x").error().value(), EISDIR);
  // Exactly f.txt, fresh.txt and link.txt remain, so neither the successful writes nor the two
  // refused ones left a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3);
}

TEST(FileIo, CreateDirectoriesStopsAtALink) {
  test::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  ASSERT_TRUE(create_directories_no_follow(root / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  // Folders that already exist count as success.
  ASSERT_TRUE(create_directories_no_follow(root / "a" / "b"));
  fs::create_directories(root / "target");
  fs::create_directory_symlink(root / "target", root / "link");
  EXPECT_EQ(create_directories_no_follow(root / "link" / "x").error().value(), ELOOP);
  // The refusal must come before anything is made on the far side of the link.
  EXPECT_TRUE(fs::is_empty(root / "target"));
  test::write_file(root / "file", "");
  EXPECT_EQ(create_directories_no_follow(root / "file" / "x").error().value(), ENOTDIR);
}

}  // namespace
}  // namespace quarro
