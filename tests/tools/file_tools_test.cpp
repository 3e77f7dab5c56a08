/*
 * Runs the Read, Write and Edit tools against real files under the fixture's root and compares
 * their answers, the bytes left on disk and the changes recorded in the ledger. State carries over
 * between calls within a test: a Read or a successful Edit lets a later Write replace that file,
 * and undo_change works from what a Write recorded. Failures are provoked for real, with links
 * swapped in through the before-open hook, lowered resource limits, a deleted root and sparse
 * files of several gibibytes. The large-file check needs two processes, because one test starts
 * this same binary again to run the other under a capped address space.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "changes/undo_change.h"
#include "temp_dir.h"
#include "tools/file_tools.h"
#include "tools/search_tools.h"
#include "tools_fixture.h"

namespace quarro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

class FileTools : public test::ToolsFixture {
 protected:
  // The hook is global and the tests' lambdas capture locals by reference, so it is cleared here,
  // even after a failed ASSERT, before another test can open a file through a dangling one.
  ~FileTools() override { set_before_open_hook_for_testing(nullptr); }
  SharedTool read_ = make_read_tool();
  SharedTool write_ = make_write_tool();
  SharedTool edit_ = make_edit_tool();

  // Builds the expected text for ELOOP, the error the tools answer with when a link stands where
  // the path should hold a real folder. Going through open_failure_text keeps the expectation in
  // step with the wording for that path.
  std::string loop_sentence(const std::string& shown) {
    return open_failure_text(shown, std::error_code(ELOOP, std::system_category()));
  }
};

TEST(FileServices, CountLinesAndCapOutput) {
  // A newline ends a line and does not start another, so "a" and "a\n" both count 1, while "\n\n"
  // is two empty lines. Write's "Wrote N lines" answers below follow the same counting.
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("\n\n"), 2u);

  // Exactly 30000 bytes pass through untouched. Above that, the first and last 15000 bytes stay
  // and the note gives the rest: 31000 bytes in, 1000 elided.
  EXPECT_EQ(cap_tool_output(std::string(30000, 'x')), std::string(30000, 'x'));
  const std::string capped = cap_tool_output(std::string(15000, 'h') + std::string(1000, 'm') + std::string(15000, 't'));
  EXPECT_EQ(capped, std::string(15000, 'h') + "\n\n\u2026 [1000 bytes elided] \u2026\n\n" + std::string(15000, 't'));
  // A two-byte character across byte 15000 is left out of the head, one across the tail's start out of the tail.
  const std::string wide = std::string(14999, 'h') + "\xc3\xa9" + std::string(2000, 'm') + "\xc3\xa9" +
                           std::string(14999, 't');
  // The input is 32002 bytes. Both cuts fall inside a two-byte character, so head and tail shrink
  // to 14999 bytes each, and the elided count grows to 2 + 2000 + 2 = 2004.
  const std::string cut = cap_tool_output(wide);
  EXPECT_EQ(cut, std::string(14999, 'h') + "\n\n\u2026 [2004 bytes elided] \u2026\n\n" + std::string(14999, 't'));
}

TEST_F(FileTools, ReadPagesThroughAFile) {
  write_file(at("three.txt"), "alpha\nbeta\r\ngamma\n");
  struct Case {
    json extra;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {json::object(), "     1\talpha\n     2\tbeta\n     3\tgamma"},
      {json{{"limit", 2}}, "     1\talpha\n     2\tbeta\n\n[showing lines 1\u20132 of 3; call Read again with offset=3 for more]"},
      {json{{"offset", 2}, {"limit", 1}}, "     2\tbeta\n\n[showing lines 2\u20132 of 3; call Read again with offset=3 for more]"},
      {json{{"offset", 0}}, "     1\talpha\n     2\tbeta\n     3\tgamma"},
      {json{{"offset", 10}}, ""},
      {json{{"limit", 0}}, "\n\n[showing lines 1\u20130 of 3; call Read again with offset=1 for more]"},
      {json{{"limit", 2.0}}, "     1\talpha\n     2\tbeta\n     3\tgamma"},
      {json{{"offset", -4}, {"limit", 1}}, "     1\talpha\n\n[showing lines 1\u20131 of 3; call Read again with offset=2 for more]"},
  };
  for (const auto& c : cases) {
    json input = c.extra;
    input["file_path"] = "three.txt";
    EXPECT_EQ(run(read_, input), ToolOutput::ok(c.answer)) << c.extra.dump();
  }
}

TEST_F(FileTools, ReadRefusesWhatIsNotAReadableTextFile) {
  write_file(at("empty.txt"), "");
  fs::create_directories(at("folder"));
  // The two files pin down how far the binary check looks. A zero byte at index 7999, the last of
  // the first 8000 bytes, makes the file binary; at index 8000 it goes unnoticed and the file is
  // read as text.
  std::string nul_early(8000, 'a'), nul_late(8001, 'a');
  nul_early[7999] = '\0';
  nul_late[8000] = '\0';
  write_file(at("early.bin"), nul_early);
  write_file(at("late.bin"), nul_late);
  // The folder sits beside the root, so it can be reached by climbing with ".." or through the
  // link "out" that lies inside the workspace.
  fs::create_directories(root().parent_path() / "outside");
  write_file(root().parent_path() / "outside" / "secret.txt", "s");
  fs::create_symlink(root().parent_path() / "outside", at("out"));

  EXPECT_EQ(run(read_, {{"file_path", "empty.txt"}}), ToolOutput::ok("empty.txt is empty."));
  EXPECT_EQ(run(read_, {{"file_path", "folder"}}),
            ToolOutput::error("`folder` is a directory, not a file. Use Glob to list its contents."));
  EXPECT_EQ(run(read_, {{"file_path", "nope.txt"}}), ToolOutput::error("File not found: nope.txt"));
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. The
  // expected answer is an immediate EINVAL, so a Read that waited would hang the test.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(run(read_, {{"file_path", "pipe"}}), ToolOutput::error("Could not read pipe: Invalid argument (os error 22)"));
  EXPECT_EQ(run(read_, {{"file_path", "early.bin"}}),
            ToolOutput::error("early.bin appears to be a binary file (8000 bytes); it cannot be read as text."));
  EXPECT_FALSE(run(read_, {{"file_path", "late.bin"}}).is_error);
  // An absolute path is accepted as long as it leads inside the workspace.
  EXPECT_FALSE(run(read_, {{"file_path", at("empty.txt").string()}}).is_error);
  // Both spellings must be refused for where they lead: the first leaves by its text, the second
  // looks local and leaves through the link.
  for (const std::string path : {"../outside/secret.txt", "out/secret.txt"}) {
    const auto answer = run(read_, {{"file_path", path}});
    EXPECT_TRUE(answer.is_error) << path;
    EXPECT_NE(answer.content.find("which is outside the workspace"), std::string::npos) << answer.content;
  }
}

TEST_F(FileTools, ALongReadKeepsHeadTailAndThePagingNote) {
  std::string text;
  // Each shown line takes 28 bytes: a six-wide number, a tab, 20 characters and a newline. 2500 of
  // them make about 70000 bytes, well past the 30000 cap, so the middle is elided. The paging note
  // must survive in the kept tail, or the caller would not learn where to go on.
  for (int i = 0; i < 3000; ++i) text += std::string(20, 'x') + "\n";
  write_file(at("long.txt"), text);
  const auto answer = run(read_, {{"file_path", "long.txt"}, {"limit", 2500}});
  ASSERT_FALSE(answer.is_error);
  EXPECT_NE(answer.content.find(" bytes elided] "), std::string::npos);
  EXPECT_TRUE(answer.content.starts_with("     1\txxxx"));
  EXPECT_TRUE(answer.content.ends_with("[showing lines 1\u20132500 of 3000; call Read again with offset=2501 for more]"));
}

TEST(FileServices, OutputCappedPieceByPieceIsTheWholeTextCapped) {
  // The head's cut at byte 15000 splits the two-byte character. The last 15000 bytes begin inside
  // the three-byte one, as 14998 bytes of 't' leave room for two of its three bytes. Both
  // characters must be dropped whole, even when their bytes arrive in separate pieces.
  const std::string wide = std::string(14999, 'h') + "\xc3\xa9" + std::string(20000, 'm') + "\xe2\x80\x94" +
                           std::string(14998, 't');
  for (const std::string& text : {std::string(30000, 'x'), std::string(30001, 'x'), wide}) {
    // The sizes cover single bytes, pieces that do not line up with the cuts, pieces that end
    // exactly at the head's limit, and a piece larger than the whole cap.
    for (const std::size_t piece : {1ul, 7ul, 15000ul, 40000ul}) {
      CappedOutput capped;
      for (std::size_t at = 0; at < text.size(); at += piece) capped.append(std::string_view(text).substr(at, piece));
      // finish() is called on an rvalue, so each combination of text and piece size gets its own
      // CappedOutput.
      EXPECT_EQ(std::move(capped).finish(), cap_tool_output(text)) << text.size() << " in pieces of " << piece;
    }
  }
}

// Lines read in blocks show as they would from the whole text: a character or an invalid byte cut
// by a block's end, a "\r" at one, and a line far longer than a block.
TEST_F(FileTools, ReadShowsLinesCutByBlocksAsWholeOnes) {
  // The repeated unit is 8 bytes: a two-byte character, a three-byte one, the invalid byte 0xff,
  // "-" and "\r". After 25000 repeats the line holds 200000 bytes.
  std::string line;
  while (line.size() < 200000) line += "\xc3\xa9\xe2\x80\x94\xff-\r";
  // With this extra byte the line ends in "\r\r". Before a newline just the last "\r" belongs to
  // the line ending, so the other one must still be shown.
  line += "\r";
  const std::string text = "first\r\n" + line + "\n" + line + "\xe2\x80";
  write_file(at("wide.txt"), text);
  const std::string shown = lossy_utf8(std::string_view(line).substr(0, line.size() - 1));
  const auto second = run(read_, {{"file_path", "wide.txt"}, {"offset", 2}, {"limit", 1}});
  EXPECT_EQ(second, ToolOutput::ok(cap_tool_output(
                        "     2\t" + shown + "\n\n[showing lines 2\u20132 of 3; call Read again with offset=3 for more]")));
  // The last line has no newline, so both of its "\r" stay. The file ends in the first two bytes
  // of a three-byte character, and each of them shows as its own U+FFFD.
  const auto all = run(read_, {{"file_path", "wide.txt"}});
  EXPECT_EQ(all, ToolOutput::ok(cap_tool_output("     1\tfirst\n     2\t" + shown + "\n     3\t" + lossy_utf8(line) +
                                                "\xef\xbf\xbd\xef\xbf\xbd")));
}

// Run as its own process by the test below, with its address space capped: a whole read of either
// file would not fit, for Read, Edit or Grep.
TEST_F(FileTools, LargeFilesReadUnderACapHelper) {
  // In an ordinary run the variable is unset and the test skips itself; otherwise the limit set
  // below would bind the tests that follow in the same process.
  const char* folder = std::getenv("QUARRO_TEST_LARGE_FILES");
  if (!folder) GTEST_SKIP() << "run by FileTools.LargeFilesAreReadWithinTheLimits";
  // VmSize is the address space already in use, given in kB. The cap has to be added on top of it,
  // since RLIMIT_AS counts everything the process has mapped, including the binary and its
  // libraries.
  std::ifstream status("/proc/self/status");
  std::uint64_t size_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) size_kb = std::stoull(line.substr(7));
  ASSERT_GT(size_kb, 0u);
  // Shifting by 10 turns kB into bytes, and 256 MiB is left for the tools to work in. That is half
  // the size of headed.txt and a thirty-second of sparse.bin, so loading either whole would fail.
  // The hard limit is lowered as well, which suits a process that ends after this test.
  const rlimit cap{(size_kb << 10) + (256ull << 20), (size_kb << 10) + (256ull << 20)};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
  // The context is built by hand on the parent's folder, with a new ReadRecord, because the files
  // were made by another process.
  ToolContext context{folder, {}, std::make_shared<ReadRecord>(), nullptr, nullptr};
  const auto read = [&](const json& input) { return make_read_tool()->call(context, input); };
  // The size is 8 GiB, 8 << 30. The file is zeros from its first byte, so the start is enough to
  // call it binary.
  EXPECT_EQ(read({{"file_path", "sparse.bin"}}),
            ToolOutput::error("sparse.bin appears to be a binary file (8589934592 bytes); it cannot be read as text."));
  // headed.txt passes the binary check because its 2400 lines of 5 bytes fill the first 12000
  // bytes, beyond the 8000 that are checked. The zeros after them hold no newline and so form one
  // more line, 2401.
  const auto head = read({{"file_path", "headed.txt"}, {"limit", 2}});
  EXPECT_EQ(head, ToolOutput::ok("     1\tabcd\n     2\tabcd\n\n[showing lines 1\u20132 of 2401; call Read again with "
                                 "offset=3 for more]"));
  // The last line is half a gibibyte of zero bytes: shown as the cap keeps it.
  const auto last = read({{"file_path", "headed.txt"}, {"offset", 2401}});
  ASSERT_FALSE(last.is_error) << last.content;
  EXPECT_TRUE(last.content.starts_with("  2401\t" + std::string(100, '\0')));
  EXPECT_NE(last.content.find(fmt::format("[{} bytes elided]", (1ull << 29) - 12000 + 7 - 30000)), std::string::npos);
  // Edit does not read a file above its limit at all.
  EXPECT_EQ(make_edit_tool()->call(context, {{"file_path", "headed.txt"}, {"old_string", "abcd"}, {"new_string", "e"}}),
            ToolOutput::error("Could not read headed.txt: File too large (os error 27)"));
  // Nor does Grep: both are over its size limit, named in path order whatever order the walk met them in.
  EXPECT_EQ(make_grep_tool()->call(context, {{"pattern", "abcd"}}),
            ToolOutput::ok("No matches for `abcd`.\n\n[not searched, larger than 32 MiB: headed.txt, sparse.bin]"));
}

TEST_F(FileTools, LargeFilesAreReadWithinTheLimits) {
  // truncate grows the file past the text written to it. The added range reads as zeros and, on a
  // file system with sparse files, takes up almost no disk space.
  const auto sized = [&](const std::string& name, const std::string& head, off_t size) {
    write_file(at(name), head);
    ASSERT_EQ(::truncate(at(name).c_str(), size), 0);
  };
  sized("sparse.bin", "", 8ll << 30);
  std::string lines;
  for (int i = 0; i < 2400; ++i) lines += "abcd\n";
  sized("headed.txt", lines, 1ll << 29);
  // Set before the helper starts, so that it inherits the variable; it carries the folder in which
  // to find the files.
  test::ScopedEnv asked("QUARRO_TEST_LARGE_FILES", root().string());
  // /proc/self/exe leads to the running test binary, and the filter narrows the child to the
  // helper test. The limit on address space then dies with the child and leaves this process as it
  // was.
  auto helper = run_process(
      ProcessSpec{fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=FileTools.LargeFilesReadUnderACapHelper"}},
      std::chrono::minutes(2));
  ASSERT_TRUE(helper) << helper.error();
  EXPECT_EQ(helper->exit_code, 0) << helper->out << helper->err;
  // An exit code of 0 is not proof enough: a helper that skipped itself, or a filter that matched
  // nothing after a rename, would exit with 0 too.
  EXPECT_NE(helper->out.find("[  PASSED  ] 1 test"), std::string::npos) << helper->out;
}

TEST_F(FileTools, WriteNeedsAFreshReadOfAnExistingFile) {
  write_file(at("a.txt"), "one\n");
  const json write_two = {{"file_path", "a.txt"}, {"content", "two\n"}};
  EXPECT_EQ(run(write_, write_two),
            ToolOutput::error("a.txt already exists and has not been read in this session. Read it first, then Write."));
  // The same Write that was just refused goes through once the file has been read. The Write after
  // it needs no new Read, because what the tool wrote itself counts as known.
  ASSERT_FALSE(run(read_, {{"file_path", "a.txt"}}).is_error);
  EXPECT_EQ(run(write_, write_two), ToolOutput::ok("Wrote 1 lines to a.txt"));
  EXPECT_EQ(read_file(at("a.txt")), "two\n");
  EXPECT_EQ(run(write_, {{"file_path", "a.txt"}, {"content", "three\n"}}), ToolOutput::ok("Wrote 1 lines to a.txt"));

  // A change made outside the tools voids the earlier Read. The Write must stop here, or it would
  // silently replace content that the caller has not seen.
  write_file(at("a.txt"), "changed elsewhere\n");
  EXPECT_EQ(run(write_, write_two),
            ToolOutput::error("a.txt changed on disk since you read it. Read it again before writing."));
  EXPECT_EQ(read_file(at("a.txt")), "changed elsewhere\n");

  // Reading an empty file answers with a sentence and not with content, yet it still has to count
  // as a Read.
  write_file(at("b.txt"), "");
  ASSERT_EQ(run(read_, {{"file_path", "b.txt"}}), ToolOutput::ok("b.txt is empty."));
  EXPECT_FALSE(run(write_, {{"file_path", "b.txt"}, {"content", "x"}}).is_error);
}

TEST_F(FileTools, APathThatHidesWhereItLeadsTouchesNothing) {
  fs::create_directories(at("src"));
  fs::create_directories(at(".git/hooks"));
  write_file(at("src/app.js"), "app\n");
  write_file(at(".git/hooks/pre-commit"), "#!/bin/sh\n");
  // With the hook file already read, the refusals below cannot come from the rule that a file must
  // be read before it is written.
  ASSERT_FALSE(run(read_, {{"file_path", ".git/hooks/pre-commit"}}).is_error);
  std::string zero_width;
  for (int i = 0; i < 120; ++i) zero_width += "\u200B";
  // Resolved as plain text, the two ".." cancel "app.js…" and "src", so the path ends at the git
  // hook. On screen the invisible characters can hide that and leave it looking like src/app.js.
  const std::string spoof = "src/app.js" + zero_width + "/../../.git/hooks/pre-commit";
  const std::string invisible = "The path holds invisible characters (U+200B), so quarro will not use it.";
  EXPECT_EQ(run(write_, {{"file_path", spoof}, {"content", "evil\n"}}), ToolOutput::error(invisible));
  EXPECT_EQ(run(edit_, {{"file_path", spoof}, {"old_string", "#!"}, {"new_string", "x"}}), ToolOutput::error(invisible));
  // U+202E reverses the display of what follows, so this name can look like "notesdm.txt". No such
  // file exists, and the answer is still about the character, which shows that the check comes
  // before the lookup.
  EXPECT_EQ(run(read_, {{"file_path", "notes\u202Etxt.md"}}),
            ToolOutput::error("The path holds invisible characters (U+202E), so quarro will not use it."));

  // Past a regular file, as the system would refuse it.
  for (const char* through_file : {"src/app.js/../../.git/hooks/pre-commit", "src/app.js/../app.js", "src/app.js/x"}) {
    // Cancelling "app.js/.." as text would turn the first path into the git hook and the second
    // into src/app.js, both of them real files. The system instead fails with ENOTDIR, because
    // app.js is not a folder, and the tool must answer the same.
    const auto output = run(write_, {{"file_path", through_file}, {"content", "evil\n"}});
    EXPECT_TRUE(output.is_error) << through_file;
    EXPECT_TRUE(output.content.ends_with("Not a directory (os error 20)")) << output.content;
  }
  EXPECT_EQ(read_file(at(".git/hooks/pre-commit")), "#!/bin/sh\n");
  EXPECT_EQ(read_file(at("src/app.js")), "app\n");
  // A refused call leaves no entry in the ledger, so there is nothing for Undo to act on.
  EXPECT_TRUE((*ledger_->changes.read())->empty());
}

TEST_F(FileTools, WriteCreatesFoldersAndRecordsTheChange) {
  // The umask is fixed so that the expected mode does not depend on who runs the test: 0666
  // without 022 gives 0644.
  const mode_t mask = ::umask(022);
  EXPECT_EQ(run(write_, {{"file_path", "new/dir/f.txt"}, {"content", "a\nb\n"}}),
            ToolOutput::ok("Wrote 2 lines to new/dir/f.txt"));
  ::umask(mask);
  EXPECT_EQ(read_file(at("new/dir/f.txt")), "a\nb\n");
  struct stat info {};
  ASSERT_EQ(::stat(at("new/dir/f.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  auto changes = ledger_->changes.read();
  ASSERT_TRUE(changes);
  // Changes are keyed by the absolute path, while the label keeps the path relative to the
  // workspace.
  const auto& record = (*changes)->at(at("new/dir/f.txt"));
  EXPECT_EQ(record.label, "new/dir/f.txt");
  // An absent "before" says that the file did not exist, which is different from an empty one;
  // Undo of such a change deletes the file.
  EXPECT_EQ(record.before, std::nullopt);
  EXPECT_EQ(record.after, "a\nb\n");
  EXPECT_EQ(record.added, 2u);
}

// Undo of a file the Write created removes the folders the Write made for it, and never the person's
// own empty folder the file went into.
TEST_F(FileTools, UndoOfACreatedFileRemovesOnlyTheFoldersTheWriteMade) {
  fs::create_directories(at("out"));
  fs::create_directories(at("mine/empty"));
  // The first file goes into a folder that is already there and empty. The second needs "made" and
  // "made/deeper", so its Undo must climb two folders and stop at "mine/empty", although that is
  // empty again too.
  for (const std::string file : {"out/result.txt", "mine/empty/made/deeper/f.txt"}) {
    ASSERT_FALSE(run(write_, {{"file_path", file}, {"content", "x\n"}}).is_error) << file;
    EXPECT_TRUE(changes::undo_change(*ledger_, at(file).string())) << file;
  }
  EXPECT_TRUE(fs::is_directory(at("out"))) << "the person's empty folder went";
  EXPECT_TRUE(fs::is_directory(at("mine/empty")));
  EXPECT_FALSE(fs::exists(at("mine/empty/made")));
}

// A Write over a file too large to hold in the ledger, which the person changed since git last saw
// it (tracked, or never tracked): its bytes are kept in the repository first, so that Undo puts them
// back. Where no repository tracks the folder, the Write is refused and the file stays.
TEST_F(FileTools, AWriteOverAFileTooLargeToHoldCanBeUndone) {
  // The data folder is placed beside the root, outside the workspace and apart from the real one
  // of whoever runs the test.
  quarro::test::ScopedEnv data("QUARRO_DATA_DIR", (root().parent_path() / "data").string());
  // One byte above the limit is enough to make the ledger unable to hold the old content.
  const std::string big(kMaxFileBytes + 1, 'b');
  // Reads one line first, because Write asks for a Read; a partial one is enough.
  const auto write_over = [&](const std::string& name) {
    EXPECT_FALSE(run(read_, {{"file_path", name}, {"limit", 1}}).is_error) << name;
    return run(write_, {{"file_path", name}, {"content", "small\n"}});
  };

  // This case must run before git init below, which makes the root a repository.
  write_file(at("alone.txt"), big + "mine\n");
  EXPECT_TRUE(write_over("alone.txt").is_error);
  // The 5 extra bytes are "mine\n".
  EXPECT_EQ(fs::file_size(at("alone.txt")), big.size() + 5) << "refused, the file stays";

  write_file(at("tracked.txt"), big);
  // The identity is passed with -c, so the commit works on a machine without any git
  // configuration.
  ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q && git -C '{}' add tracked.txt && git -C '{}' -c "
                                    "user.name=t -c user.email=t@t commit -qm t",
                                    root().string(), root().string(), root().string())
                            .c_str()),
            0);
  for (const std::string name : {"tracked.txt", "untracked.txt"}) {
    SCOPED_TRACE(name);
    // For tracked.txt this differs from the committed version, so taking the file back from the
    // commit would lose the last line. For untracked.txt git has no version at all.
    write_file(at(name), big + "the person's change\n");
    const auto written = write_over(name);
    ASSERT_FALSE(written.is_error) << written.content;
    ASSERT_TRUE(changes::undo_change(*ledger_, at(name).string()));
    EXPECT_EQ(read_file(at(name)), big + "the person's change\n");
  }
}

// A project folder deleted while its session is open stays deleted: neither tool makes it again.
TEST_F(FileTools, AWorkspaceDeletedMidSessionIsNotMadeAgain) {
  write_file(at("notes.md"), "old\n");
  // Without this Read, the Write to notes.md could be refused for a different reason.
  ASSERT_FALSE(run(read_, {{"file_path", "notes.md"}}).is_error);
  fs::remove_all(root());
  const std::string gone = fmt::format("The project folder {} is no longer there — it was moved or deleted — so ",
                                       root().string());
  // The path is repeated in the answer as it was given, relative or absolute. deep/new.txt is the
  // telling case: making its missing parents would bring the root back as well.
  struct Case {
    SharedTool tool;
    json input;
    std::string path;
  } cases[] = {
      {write_, {{"file_path", "notes.md"}, {"content", "new\n"}}, "notes.md"},
      {write_, {{"file_path", "deep/new.txt"}, {"content", "x"}}, "deep/new.txt"},
      {write_, {{"file_path", at("abs.txt").string()}, {"content", "x"}}, at("abs.txt").string()},
      {edit_, {{"file_path", "notes.md"}, {"old_string", "old"}, {"new_string", "new"}}, "notes.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.tool, c.input),
              ToolOutput::error(gone + c.path + " was not written. Ask the person to open the folder again or choose "
                                                 "another one."))
        << c.input.dump();
    EXPECT_FALSE(fs::exists(root())) << c.input.dump();
  }
  auto changes = ledger_->changes.read();
  ASSERT_TRUE(changes);
  EXPECT_TRUE((*changes)->empty());
}

TEST_F(FileTools, AFolderSwappedForALinkAfterTheCheckIsRefused) {
  const fs::path outside = root().parent_path() / "elsewhere";
  fs::create_directories(outside);
  write_file(outside / "f.txt", "outside\n");
  fs::create_directories(at("sub"));
  write_file(at("sub/f.txt"), "inside\n");
  ASSERT_FALSE(run(read_, {{"file_path", "sub/f.txt"}}).is_error);

  // Runs after the path has been checked and before the file is opened. It moves the real folder
  // aside and puts a link to the outside folder in its place. If it runs again while the link is
  // there, it does nothing, since a second rename would fail.
  set_before_open_hook_for_testing([&](const fs::path&) {
    if (fs::is_symlink(at("sub"))) return;
    fs::rename(at("sub"), at("sub-moved"));
    fs::create_directory_symlink(outside, at("sub"));
  });
  // Removes the link itself, not the folder it leads to, and puts the real folder back, so that
  // each tool starts from the same state.
  const auto swap_back = [&] {
    fs::remove(at("sub"));
    fs::rename(at("sub-moved"), at("sub"));
  };
  const std::string sentence = loop_sentence("sub/f.txt");
  EXPECT_EQ(run(read_, {{"file_path", "sub/f.txt"}}), ToolOutput::error("Could not read sub/f.txt: " + sentence));
  swap_back();
  EXPECT_EQ(run(edit_, {{"file_path", "sub/f.txt"}, {"old_string", "side"}, {"new_string", "X"}}),
            ToolOutput::error("Could not read sub/f.txt: " + sentence));
  swap_back();
  EXPECT_EQ(run(write_, {{"file_path", "sub/f.txt"}, {"content", "new\n"}}),
            ToolOutput::error("Could not write sub/f.txt: " + sentence));
  swap_back();
  EXPECT_EQ(read_file(outside / "f.txt"), "outside\n");
  EXPECT_EQ(read_file(at("sub/f.txt")), "inside\n");
  // One entry means that not even a temporary file was left in the outside folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  auto changes = ledger_->changes.read();
  EXPECT_TRUE((*changes)->empty());
}

TEST_F(FileTools, ALinkAmongTheMissingParentsIsRefused) {
  const fs::path outside = root().parent_path() / "elsewhere";
  fs::create_directories(outside);
  // "new" does not exist when the path is checked, and the link appears just before the open.
  // Making the missing parents must not follow it, or "deeper" would be created outside the
  // workspace.
  set_before_open_hook_for_testing([&](const fs::path&) { fs::create_directory_symlink(outside, at("new")); });
  EXPECT_EQ(run(write_, {{"file_path", "new/deeper/f.txt"}, {"content", "x"}}),
            ToolOutput::error("Could not write new/deeper/f.txt: " + loop_sentence("new/deeper/f.txt")));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(FileTools, AWriteFailingHalfwayLeavesTheOldFileAndItsMode) {
  write_file(at("keep.txt"), "old content\n");
  ASSERT_EQ(::chmod(at("keep.txt").c_str(), 0640), 0);
  ASSERT_FALSE(run(read_, {{"file_path", "keep.txt"}}).is_error);

  // Writes past 4096 bytes fail with EFBIG halfway through the new file.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which the tool can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Lowers just the soft limit, which can be raised again afterwards; an unprivileged process
  // could not undo a lowered hard limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are kept and checked after the limit is lifted, so that the test's own output is
  // not cut off at 4096 bytes as well.
  const auto written = run(write_, {{"file_path", "keep.txt"}, {"content", std::string(100000, 'n')}});
  const auto edited = run(edit_, {{"file_path", "keep.txt"}, {"old_string", "old"}, {"new_string", std::string(9000, 'e')}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(written.is_error);
  EXPECT_TRUE(written.content.starts_with("Could not write keep.txt: File too large")) << written.content;
  EXPECT_TRUE(edited.is_error);
  EXPECT_EQ(read_file(at("keep.txt")), "old content\n");
  // The folder holds keep.txt and nothing else, so no half-written file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);

  // Once the limit is gone the same file can be edited, and its mode 0640 outlives the change of
  // content.
  EXPECT_FALSE(run(edit_, {{"file_path", "keep.txt"}, {"old_string", "old"}, {"new_string", "new"}}).is_error);
  struct stat info {};
  ASSERT_EQ(::stat(at("keep.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(at("keep.txt")), "new content\n");
}

TEST_F(FileTools, EditReplacesExactText) {
  write_file(at("e.txt"), "x = 1\nx = 1\nx = 1\n");
  write_file(at("empty.txt"), "");
  write_file(at("bad.txt"), "\xff\xfe");
  struct Case {
    json input;
    ToolOutput answer;
  };
  // The cases run in order on shared files. The first one names a missing file and still gets the
  // answer about identical strings, so that check comes before the lookup. An empty old_string
  // matches at each character boundary: e.txt has 18 characters and so 19 matches, also after "x =
  // 1" became "x = 2", and an empty file has exactly one. Unlike Read, Edit refuses invalid UTF-8.
  const std::vector<Case> cases = {
      {{{"file_path", "missing.txt"}, {"old_string", "a"}, {"new_string", "a"}},
       ToolOutput::error("`old_string` and `new_string` are identical \u2014 nothing to do.")},
      {{{"file_path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       ToolOutput::error("File not found: missing.txt")},
      {{{"file_path", "bad.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       ToolOutput::error("Could not read bad.txt: stream did not contain valid UTF-8")},
      {{{"file_path", "e.txt"}, {"old_string", "y"}, {"new_string", "b"}},
       ToolOutput::error("`old_string` was not found in e.txt. It must match the file byte for byte, including "
                         "indentation. Read the file again and copy the exact text.")},
      {{{"file_path", "e.txt"}, {"old_string", "x = 1"}, {"new_string", "x = 2"}},
       ToolOutput::error("`old_string` appears 3 times in e.txt. Include more surrounding context to make it unique, "
                         "or pass replace_all: true to change all 3.")},
      {{{"file_path", "e.txt"}, {"old_string", "x = 1"}, {"new_string", "x = 2"}, {"replace_all", true}},
       ToolOutput::ok("Replaced 3 occurrences in e.txt")},
      {{{"file_path", "e.txt"}, {"old_string", ""}, {"new_string", "#"}},
       ToolOutput::error("`old_string` appears 19 times in e.txt. Include more surrounding context to make it unique, "
                         "or pass replace_all: true to change all 19.")},
      {{{"file_path", "empty.txt"}, {"old_string", ""}, {"new_string", "start"}},
       ToolOutput::ok("Replaced 1 occurrence in empty.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(edit_, c.input), c.answer) << c.input.dump();
  EXPECT_EQ(read_file(at("e.txt")), "x = 2\nx = 2\nx = 2\n");
  EXPECT_EQ(read_file(at("empty.txt")), "start");

  // The text is 5 bytes but 3 characters, so there are 4 boundaries and not 6. Inserting between
  // the bytes of a character would break it.
  write_file(at("u.txt"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(run(edit_, {{"file_path", "u.txt"}, {"old_string", ""}, {"new_string", "|"}, {"replace_all", true}}),
            ToolOutput::ok("Replaced 4 occurrences in u.txt"));
  EXPECT_EQ(read_file(at("u.txt")), "|\xc3\xa9|t|\xc3\xa9|");

  // Edit does not need a Read first, and what it wrote counts as read for Write.
  EXPECT_FALSE(run(write_, {{"file_path", "u.txt"}, {"content", "w"}}).is_error);
}

TEST_F(FileTools, AnEditThatWouldPassTheFileSizeLimitWritesNothing) {
  write_file(at("small.txt"), std::string(20 * 1024, 'a'));
  // An empty `old_string` with replace_all inserts at all 20481 boundaries: 20 KB becomes 80 MB.
  EXPECT_EQ(run(edit_, {{"file_path", "small.txt"}, {"old_string", ""}, {"new_string", std::string(4096, 'b')},
                        {"replace_all", true}}),
            ToolOutput::error("This edit would make the file 80 MB, above the 64 MB limit."));
  EXPECT_EQ(read_file(at("small.txt")), std::string(20 * 1024, 'a'));
  EXPECT_TRUE(ledger_->changes.read().value()->empty());
}

}  // namespace
}  // namespace quarro::tools
