#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tools/search_tools.h"
#include "tools/walk.h"
#include "tools_fixture.h"

namespace quarro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_file;

TEST(GlobMatch, SegmentsStarsAndQuestionMarks) {
  struct Case {
    std::string pattern, path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.rs", "main.rs", true},       {"*.rs", "src/main.rs", false},   {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/main.rs", true}, {"src/**", "src/a/b.txt", true},  {"src/**", "src", true},
      {"./src/*.rs", "src/lib.rs", true}, {"a?c", "abc", true},           {"a?c", "ac", false},
      {"**", "any/path/at/all", true}, {"*", "*x", false},                {"*", "x*", true},
      {"src//a", "src/a", false},      {"src/", "src/", true},            {"*test*", "a/my_test.cpp", false},
      {"**/*test*", "a/my_test.cpp", true}, {"a/**/b", "a/b", true},      {"a/**/b", "a/x/y/b", true},
      {"?", "\xc3\xa9", false},        {"??", "\xc3\xa9", true},         {"././x", "./x", true},
      {"a/**/**/b", "a/b", true},      {"**/b/**/c", "a/b/x/c", true},   {"**/b/**/c", "a/c/b", false},
      {"**/**", "", true},             {"a/**/b/**", "a/x/b", true},     {"a/**/b/**", "a/x/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

// Many "**" against a deep path that no way through the pattern can match: the work stays within the
// pattern's segments times the path's (times a segment's bytes), where trying every split of the path
// takes hundreds of millions of steps.
TEST(GlobMatch, ManyDoubleStarsCostThePatternTimesThePath) {
  const auto repeat = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  const std::string path = repeat("a/", 12) + "a";
  const std::uint64_t path_segments = 13, segment_bytes = 2;
  const std::vector<std::pair<std::string, bool>> cases = {
      {repeat("**/", 20) + "z", false},
      {repeat("**/a*/", 20) + "z", false},
      {repeat("**/a*/", 6) + "z", false},
      {repeat("**/a*/", 6) + "**", true},
  };
  for (const auto& [pattern, matches] : cases) {
    const auto pattern_segments = static_cast<std::uint64_t>(std::count(pattern.begin(), pattern.end(), '/')) + 1;
    std::uint64_t steps = 0;
    EXPECT_EQ(glob_match(pattern, path, &steps), matches) << pattern;
    EXPECT_LE(steps, 2 * (pattern_segments + 1) * (path_segments + 1) * (segment_bytes + 1)) << pattern << ": " << steps;
  }
}

class SearchTools : public test::ToolsFixture {
 protected:
  SharedTool glob_ = make_glob_tool();
  SharedTool grep_ = make_grep_tool();
};

TEST_F(SearchTools, TheWalkSkipsGeneratedFoldersAndLinksOutAndWalksACycleOnce) {
  write_file(at("a.txt"), "x");
  fs::create_directories(at("sub/node_modules/pkg"));
  write_file(at("sub/node_modules/pkg/index.js"), "x");
  fs::create_directories(at("node_modules"));
  fs::create_directories(at(".claude/worktrees/w1"));
  write_file(at(".claude/worktrees/w1/f.txt"), "x");
  write_file(at(".claude/settings.json"), "{}");
  fs::create_directories(at("sub/worktrees"));
  write_file(at("sub/worktrees/kept.txt"), "x");
  fs::create_directories(root().parent_path() / "outside");
  write_file(root().parent_path() / "outside" / "o.txt", "x");
  fs::create_directory_symlink(root().parent_path() / "outside", at("out"));
  fs::create_directory_symlink(at("sub/worktrees"), at("inner"));
  fs::create_directory_symlink(".", at("loop"));

  const auto answer = run(glob_, {{"pattern", "**"}});
  ASSERT_FALSE(answer.is_error);
  const std::string listing = answer.content.substr(0, answer.content.find("\n\n["));
  // "inner" and "sub/worktrees" are one folder, so whichever the walk meets first is listed.
  EXPECT_TRUE(listing == ".claude/settings.json\na.txt\ninner/kept.txt" ||
              listing == ".claude/settings.json\na.txt\nsub/worktrees/kept.txt")
      << listing;
  const std::string note = answer.content.substr(listing.size());
  for (const std::string skipped : {"node_modules", ".claude/worktrees", "out (a link out of this folder)"}) {
    const auto first = note.find(skipped);
    EXPECT_NE(first, std::string::npos) << skipped;
    EXPECT_EQ(note.find(skipped, first + 1), std::string::npos) << skipped;
  }
  EXPECT_TRUE(note.starts_with("\n\n[skipped generated and duplicate directories ("));
  EXPECT_TRUE(note.ends_with(") \u2014 name a path directly to read inside one]"));
}

TEST_F(SearchTools, TheWalkStopsAt20000Files) {
  fs::create_directories(at("many"));
  for (int i = 0; i < 20001; ++i) write_file(at("many/f" + std::to_string(i)), "");
  std::vector<fs::path> files;
  WalkNotes notes;
  walk_workspace(root(), root(), files, notes);
  EXPECT_EQ(files.size(), 20000u);
  EXPECT_TRUE(notes.stopped);
  EXPECT_EQ(walk_notes_text(notes),
            "\n\n[stopped after 20000 files, so this search did not reach the whole folder \u2014 narrow it with a "
            "subdirectory or a `glob`]");
  const auto answer = run(glob_, {{"pattern", "nothing"}});
  EXPECT_EQ(answer, ToolOutput::ok("No files match `nothing`." + walk_notes_text(notes)));
}

TEST_F(SearchTools, GlobSortsAndLimits) {
  for (int i = 0; i < 250; ++i) write_file(at(fmt::format("f{:03}.txt", 249 - i)), "");
  const auto answer = run(glob_, {{"pattern", "*.txt"}});
  ASSERT_FALSE(answer.is_error);
  EXPECT_TRUE(answer.content.starts_with("f000.txt\nf001.txt\n"));
  EXPECT_TRUE(answer.content.ends_with("f199.txt\n\n[250 matches, showing first 200]"));
  EXPECT_EQ(run(glob_, {{"pattern", "*.rs"}}), ToolOutput::ok("No files match `*.rs`."));
  EXPECT_EQ(run(glob_, {{"pattern", "f00?.txt"}, {"limit", 2}}),
            ToolOutput::ok("f000.txt\nf001.txt\n\n[10 matches, showing first 2]"));
}

TEST_F(SearchTools, GrepListsMatchingLines) {
  fs::create_directories(at("src"));
  write_file(at("src/a.rs"), "fn main() {\n    let Needle = 1;   \n}\n");
  write_file(at("src/b.txt"), "needle\r\nother\r\nneedle at end\r\n");
  write_file(at("bin.dat"), "needle \xff\xfe\n");
  write_file(at("long.txt"), std::string(299, 'n') + "\xc3\xa9" + std::string(199, 'e') + "\n");
  // Nothing writes to it: a search that opened it for reading would wait forever.
  ASSERT_EQ(::mkfifo(at("needle.fifo").c_str(), 0600), 0);
  struct Case {
    json input;
    ToolOutput answer;
  };
  const std::vector<Case> cases = {
      {{{"pattern", "needle"}, {"glob", "**/*.rs"}}, ToolOutput::ok("No matches for `needle`.")},
      {{{"pattern", "needle"}, {"glob", "**/*.rs"}, {"case_insensitive", true}},
       ToolOutput::ok("src/a.rs:2:     let Needle = 1;")},
      {{{"pattern", "needle$"}, {"glob", "src/*"}}, ToolOutput::ok("src/b.txt:1: needle")},
      {{{"pattern", "^needle"}, {"glob", "src/*"}, {"limit", 1}},
       ToolOutput::ok("src/b.txt:1: needle\n\n[2 matches, showing first 1]")},
      {{{"pattern", "needle"}, {"limit", 0}}, ToolOutput::ok("No matches for `needle`.")},
      {{{"pattern", "n+\xc3\xa9"}}, ToolOutput::ok("long.txt:1: " + std::string(299, 'n'))},
  };
  for (const auto& c : cases) EXPECT_EQ(run(grep_, c.input), c.answer) << c.input.dump();
  const auto invalid = run(grep_, {{"pattern", "(unclosed"}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_TRUE(invalid.content.starts_with("Invalid regular expression: missing )")) << invalid.content;
}

TEST_F(SearchTools, AStoppedSearchAnswersStopped) {
  write_file(at("a.txt"), "needle\n");
  std::stop_source stop;
  stop.request_stop();
  std::vector<fs::path> files;
  WalkNotes notes;
  walk_workspace(root(), root(), files, notes, stop.get_token());
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(notes.cancelled);
  EXPECT_EQ(run(glob_, {{"pattern", "**"}}, stop.get_token()), ToolOutput::error("Stopped."));
  EXPECT_EQ(run(grep_, {{"pattern", "needle"}}, stop.get_token()), ToolOutput::error("Stopped."));
}

// Grep reads a file a piece at a time: lines across the pieces keep their numbers, a file that turns out
// not to be UTF-8 far in gives nothing, and one over the size limit is not read at all.
TEST_F(SearchTools, GrepStreamsFilesAndLeavesOutTheLargeOnes) {
  std::string text;
  for (int line = 1; line <= 20000; ++line) text += line % 5000 == 0 ? fmt::format("needle {}\n", line) : "hay hay hay\n";
  write_file(at("long.txt"), text + "needle at the end");
  write_file(at("late.txt"), text + "\xff\n");
  // Sparse: 8 GiB on paper, nothing on disk.
  { std::ofstream(at("huge.bin")) << "needle\n"; }
  ASSERT_EQ(::truncate(at("huge.bin").c_str(), std::int64_t{8} << 30), 0);
  const auto answer = run(grep_, {{"pattern", "needle"}});
  EXPECT_EQ(answer, ToolOutput::ok("long.txt:5000: needle 5000\nlong.txt:10000: needle 10000\nlong.txt:15000: needle "
                                   "15000\nlong.txt:20000: needle 20000\nlong.txt:20001: needle at the end\n\n[not "
                                   "searched, larger than 32 MiB: huge.bin]"));
  // A line longer than several pieces, and the line after it.
  write_file(at("wide.txt"), std::string(200000, 'x') + "needle\nneedle\n");
  EXPECT_EQ(run(grep_, {{"pattern", "needle"}, {"glob", "wide.txt"}}),
            ToolOutput::ok("wide.txt:1: " + std::string(300, 'x') + "\nwide.txt:2: needle"));
  EXPECT_EQ(run(grep_, {{"pattern", "x+needle"}, {"glob", "wide.txt"}}),
            ToolOutput::ok("wide.txt:1: " + std::string(300, 'x')));
}

// A chain of folders named "d", `levels` deep under `top`, with `file` holding "needle" at its bottom.
// Its paths pass PATH_MAX, so it is made and removed one folder at a time, relative to the last.
class FolderChain {
 public:
  FolderChain(const fs::path& top, int levels, const char* file) : top_(top), levels_(levels), file_(file) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && fd >= 0; ++level) {
      ::mkdirat(fd, "d", 0700);
      fd = descend(fd, "d");
    }
    const int out = fd < 0 ? -1 : ::openat(fd, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    made_ = out >= 0 && ::write(out, "needle\n", 7) == 7;
    if (out >= 0) ::close(out);
    if (fd >= 0) ::close(fd);
  }
  ~FolderChain() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    while (fd >= 0 && depth < levels_ && ::faccessat(fd, "d", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = descend(fd, "d");
      ++depth;
    }
    if (fd >= 0) ::unlinkat(fd, file_, 0);
    for (; fd >= 0 && depth > 0; --depth) {
      fd = descend(fd, "..");
      if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
  }
  bool made() const { return made_; }

 private:
  static int descend(int fd, const char* name) {
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    return next;
  }

  fs::path top_;
  int levels_;
  const char* file_;
  bool made_ = false;
};

// A file 5,000 folders down is past the walk's depth, and the answer says that folders were not
// reached instead of a bare "No files match"; a file at the depth bound itself is still found.
TEST_F(SearchTools, FoldersTooDeepToWalkAreNamedInTheAnswer) {
  const FolderChain deep(at("deep"), 5000, "needle.txt");
  const FolderChain edge(at("edge"), static_cast<int>(kMaxWalkDepth) - 1, "edge.txt");
  ASSERT_TRUE(deep.made() && edge.made());
  const std::string note =
      "\n\n[could not reach 1 folder more than 64 levels deep or past the path length limit, so this search did not "
      "look inside them]";
  std::string edge_path = "edge";
  for (std::size_t level = 1; level < kMaxWalkDepth; ++level) edge_path += "/d";
  EXPECT_EQ(run(glob_, {{"pattern", "**/needle.txt"}}), ToolOutput::ok("No files match `**/needle.txt`." + note));
  EXPECT_EQ(run(glob_, {{"pattern", "**/*.txt"}}), ToolOutput::ok(edge_path + "/edge.txt" + note));
  EXPECT_EQ(run(grep_, {{"pattern", "needle"}}), ToolOutput::ok(edge_path + "/edge.txt:1: needle" + note));
  EXPECT_EQ(run(grep_, {{"pattern", "needle"}, {"glob", "deep/**"}}), ToolOutput::ok("No matches for `needle`." + note));
}

// The searches over the whole text (one search, or only the lines holding a run of plain characters
// the pattern needs) find exactly the lines, and the same line texts, of a line-by-line search. The
// patterns with optional characters, counts, groups and classes beside plain runs would lose lines
// were those taken into the run.
TEST(LineMatcher, TheWholeFileSearchFindsExactlyTheLinesOfALineByLineSearch) {
  const std::string text =
      "alpha beta\n\n  gamma\tdelta  \nend of a\nb starts here\nx\n\nlast line without newline";
  const std::vector<std::string> patterns = {
      "a", "^", "$", "^$", "a$", "^b", "a\\sb", "a\\nb", "[^x]+$", "\\bend\\b", "(?s)a.b", "(?-m)^alpha",
      "\\Aend", "a\\z", ".*", "x*", "^\\s+\\S", "(?i)ALPHA", "(?:beta|gamma)", "[[:space:]]b",
      "end of a", "b startx?s here", "end ofx* a", "lasty{0,2} line", "gamm(q)?a\\tdel", "al(ph)+a beta",
      "end[ ]of", "st\\w+ here", "^b starts", "line without newline$", "no such line", "a  \\s*$", "alpha\\ beta",
      "end.of", "e\\.nd", "be+ta", "ga?mma\\td", "bet[[:alpha:]]", "line\\b wit",
  };
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const auto& pattern : patterns) {
    const LineMatcher matcher(pattern, false);
    ASSERT_FALSE(matcher.error()) << pattern;
    for (const auto& [input, what] : {std::pair{text, ""}, {text + "\n", " with a final line feed"},
                                      {crlf, " with CRLF line ends"}, {crlf + "\r\n", " with a final CRLF"}}) {
      std::vector<std::pair<std::size_t, std::string>> whole, lines;
      matcher.each_match(input, [&](std::size_t number, std::string_view line) { whole.emplace_back(number, line); });
      matcher.each_match(
          input, [&](std::size_t number, std::string_view line) { lines.emplace_back(number, line); }, true);
      EXPECT_EQ(whole, lines) << pattern << what;
    }
  }
}

}  // namespace
}  // namespace quarro::tools
