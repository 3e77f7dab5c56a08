/*
 * Checks the file preview from both entry points: peek_file_blocking, which is given the workspace
 * as a string, and peek_file, which finds it through a conversation's row in the database. The
 * tests put real files, links and a pipe in a temporary workspace, then compare the returned JSON
 * or the error. The path checks are passed in by the caller, so a test can swap them and see the
 * outcome change.
 */
#include "changes/file_preview.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "store/history_db.h"
#include "store/migrations.h"

namespace quarro::changes {
namespace {

// Checks that refuse every path and call every file sensitive.
PathChecks refuse_all_paths() {
  return PathChecks{
      .confine = [](const std::filesystem::path&, const std::filesystem::path&)
          -> std::expected<std::filesystem::path, std::string> { return std::unexpected(std::string("refused")); },
      .classify_sensitive = [](const std::string&) -> std::optional<std::string> { return std::string("sensitive"); },
  };
}

struct FilePreview : test::ChangesFixture, ::testing::Test {
  // fs::canonical throws for a missing path, so this relies on the base class having made the work
  // folder before members are initialised. Expected paths are built from the resolved root because
  // the preview reports resolved paths.
  fs::path root = fs::canonical(work());
  std::expected<nlohmann::ordered_json, std::string> peek(const std::string& path) {
    return peek_file_blocking(root.string(), path, test::stand_in_checks());
  }
};

TEST_F(FilePreview, ShowsAtMost65536BytesOfWholeCharacters) {
  struct Case {
    std::string name;
    std::string bytes;
    // Length of the expected text in bytes. In split.txt the two-byte character starts at the last
    // byte that fits, so showing kPeekBytes would cut it in half; the text ends one byte earlier
    // and counts as truncated.
    std::size_t shown;
    bool truncated;
  } cases[] = {
      {"small.txt", "hello\n", 6, false},
      {"exact.txt", std::string(kPeekBytes, 'a'), kPeekBytes, false},
      {"long.txt", std::string(70000, 'a'), kPeekBytes, true},
      {"split.txt", std::string(kPeekBytes - 1, 'a') + "\xc3\xa9", kPeekBytes - 1, true},
      {"tail.txt", std::string(kPeekBytes, 'a') + "\xff", kPeekBytes, true},  // never read, never judged
  };
  for (const auto& c : cases) {
    write(root / c.name, c.bytes);
    auto shown = peek(c.name);
    ASSERT_TRUE(shown) << c.name << ": " << shown.error();
    EXPECT_EQ((*shown)["path"], (root / c.name).string());
    EXPECT_EQ((*shown)["name"], c.name);
    EXPECT_EQ((*shown)["text"].get<std::string>(), c.bytes.substr(0, c.shown)) << c.name;
    EXPECT_EQ((*shown)["truncated"], c.truncated) << c.name;
  }
}

TEST_F(FilePreview, RefusesWhatTheAgentsCouldNotReadAndWhatIsNotAText) {
  write(root / ".env", "KEY=1\n");
  // The explicit length is needed: the literal starts with a NUL, and without the 3 the string
  // would be empty, which is a different case.
  write(root / "binary.bin", std::string("\x00\xff\xfe", 3));
  write(temp().path() / "outside.txt", "secret\n");
  fs::create_symlink(temp().path() / "outside.txt", root / "link.txt");
  fs::create_directories(root / "folder");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // preview that did so before looking at the file type would hang this test.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // Also serves as the resolved target in the messages below, so the temp folder's own path must
  // contain no links.
  const std::string outside = (temp().path() / "outside.txt").string();
  struct Case {
    // Confinement errors quote the path as it was asked for and then where it leads; the other
    // errors quote the full path under the root.
    std::string path, error;
  } cases[] = {
      {".env", fmt::format("`{}` looks like an environment file (holds API keys), so quarro will not display it.",
                           (root / ".env").string())},
      {"binary.bin", fmt::format("`{}` is not a text file.", (root / "binary.bin").string())},
      {"link.txt", fmt::format("`link.txt` resolves to `{}`, which is outside the workspace `{}`", outside, root.string())},
      {"../outside.txt",
       fmt::format("`../outside.txt` resolves to `{}`, which is outside the workspace `{}`", outside, root.string())},
      {outside, fmt::format("`{}` resolves to `{}`, which is outside the workspace `{}`", outside, outside, root.string())},
      {"folder", fmt::format("`{}` is a folder, not a file.", (root / "folder").string())},
      {"pipe", fmt::format("`{}` is not a regular file.", (root / "pipe").string())},
      {"missing.txt", fmt::format("Could not read `{}` (No such file or directory).", (root / "missing.txt").string())},
  };
  for (const auto& c : cases) {
    auto refused = peek(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST_F(FilePreview, OnlyAFullFolderPathIsAWorkspaceAndNoPathHoldsANul) {
  // Both files exist so that a path cut at its NUL would hit a real one: "a.txt\0" would show
  // a.txt and ".env\0x" would be judged as .env.
  write(root / "a.txt", "a\n");
  write(root / ".env", "KEY=1\n");
  const std::string no_folder =
      "This chat has no folder set, so quarro has nothing to open the file inside of. Pick a folder on the composer "
      "row.";
  const std::string not_full =
      "This chat's folder is not a full path, so quarro has nothing to open the file inside of. Pick a folder on the "
      "composer row.";
  const std::string nul_path = "The path holds a NUL byte, so quarro will not open it.";
  quarro::test::ScopedEnv no_home("HOME", std::nullopt);
  struct Case {
    // A workspace of blanks counts as none, yet a blank before a full path is not trimmed away and
    // makes it not full. Strings holding a NUL are given a length, or they would end at it.
    std::string workspace, path, error;
  } cases[] = {
      {"", "a.txt", no_folder},
      {" \t", "a.txt", no_folder},
      {".", "a.txt", not_full},
      {"work", "a.txt", not_full},
      {"~", "a.txt", not_full},  // HOME unset: "~" is no folder
      {" " + root.string(), "a.txt", not_full},
      {root.string() + std::string("\0/x", 3), "a.txt", not_full},
      {root.string(), std::string(".env\0x", 6), nul_path},
      {root.string(), std::string("a.txt\0", 6), nul_path},
  };
  for (const auto& c : cases) {
    auto refused = peek_file_blocking(c.workspace, c.path, test::stand_in_checks());
    // GoogleTest evaluates the streamed text only on failure, so dump() runs only when there is a
    // value to dump.
    ASSERT_FALSE(refused) << c.workspace << " " << c.path << ": " << refused->dump();
    EXPECT_EQ(refused.error(), c.error) << c.workspace;
  }
}

TEST_F(FilePreview, TildePathsAreExpandedBeforeConfinement) {
  quarro::test::ScopedEnv home("HOME", root.string());
  write(root / "notes.md", "n\n");
  auto shown = peek("~/notes.md");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["text"], "n\n");
  // Expands to a path one level above the workspace. Only the refusal is checked, not its wording.
  EXPECT_FALSE(peek("~/../outside.txt"));
}

TEST_F(FilePreview, AConversationWithoutAFolderHasNothingToOpen) {
  auto opened = store::open_history_db(data() / "quarro.db");
  ASSERT_TRUE(opened) << opened.error();
  // Creates the conversations table that the insert below needs.
  ASSERT_TRUE(store::run_migrations(*opened));
  store::SharedDb db(std::move(*opened));
  {
    // Held in a block of its own, so the lock is released before peek_file is handed the same
    // database.
    auto held = db.lock();
    ASSERT_TRUE(held);
    auto inserted = (*held)->exec(
        "INSERT INTO conversations (id, title, model, created_at, updated_at, workspace) VALUES "
        "('blank', 't', 'm', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '   '),"
        "('set', 't', 'm', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '" + root.string() + "')");
    ASSERT_TRUE(inserted) << inserted.error();
  }
  // The file is really there, so the two errors below can only be about the folder.
  write(root / "a.txt", "a");
  const std::string none =
      "This chat has no folder set, so quarro has nothing to open the file inside of. Pick a folder on the composer "
      "row.";
  EXPECT_EQ(peek_file(db, "blank", "a.txt", test::stand_in_checks()).error(), none);
  // An id without a row gets the same message as a row with a blank workspace.
  EXPECT_EQ(peek_file(db, "unknown", "a.txt", test::stand_in_checks()).error(), none);
  auto shown = peek_file(db, "set", "a.txt", test::stand_in_checks());
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["text"], "a");
  // Same conversation and file as the success just above, so the refusal comes from the checks
  // alone.
  EXPECT_FALSE(peek_file(db, "set", "a.txt", refuse_all_paths()));
}

}  // namespace
}  // namespace quarro::changes
