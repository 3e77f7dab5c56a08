#include "tools/search_tools.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/text.h"
#include "tools/file_tools.h"
#include "tools/walk.h"

namespace quarro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kDefaultGlobLimit = 200;
constexpr std::uint64_t kDefaultGrepLimit = 100;
constexpr std::size_t kMaxLineBytes = 300;
// Grep reads a file in pieces of this size, so that its memory stays small whatever the file's size.
constexpr std::size_t kGrepChunkBytes = 64 * 1024;
// Larger files are left out with a note: logs and data of that size are for Read's ranges and Bash,
// and a line of a file below it (the most Grep holds at once) stays well within the app's memory.
constexpr std::uint64_t kMaxGrepFileBytes = 32 * 1024 * 1024;
constexpr std::size_t kLargeFilesNamed = 5;
constexpr std::string_view kStopped = "Stopped.";

struct Walked {
  fs::path root;
  std::vector<fs::path> files;
  WalkNotes notes;
};

// The files under the policy root, where searches start.
Walked walk_search_root(const ToolContext& context) {
  Walked walked{context.policy ? context.policy->root : fs::path(context.workspace), {}, {}};
  walk_workspace(walked.root, walked.root, walked.files, walked.notes, context.stop);
  return walked;
}

// A search of the workspace: it only reads, and takes a `pattern` and a `limit` on what it lists.
class SearchTool : public Tool {
 public:
  guard::Risk risk(const json&) const final { return guard::Risk::Read; }
  bool read_only() const final { return true; }

  ToolOutput call(const ToolContext& context, json input) const final {
    auto pattern = required_string(input, "pattern");
    if (!pattern) return ToolOutput::error(pattern.error());
    return search(context, input, *pattern, whole_number(input, "limit").value_or(default_limit()));
  }

 protected:
  virtual std::uint64_t default_limit() const = 0;
  virtual ToolOutput search(const ToolContext& context, const json& input, const std::string& pattern,
                            std::uint64_t limit) const = 0;
};

// The results kept, one a line, with a note of how many there were when the limit cut the list.
std::string listed(const std::vector<std::string>& kept, std::size_t total) {
  std::string answer = fmt::format("{}", fmt::join(kept, "\n"));
  if (kept.size() < total) answer += fmt::format("\n\n[{} matches, showing first {}]", total, kept.size());
  return answer;
}

class GlobTool final : public SearchTool {
 public:
  std::string name() const override { return "Glob"; }
  std::string description() const override {
    return "Find files by path pattern, e.g. `src/**/*.rs` or `**/*test*`. Supports * (within a segment), ** (across "
           "directories) and ?. Skips .git, node_modules, target and similar.";
  }
  json input_schema() const override {
    return object_schema(json{{"pattern", schema_property("string")},
                              {"limit", schema_property("integer", "Max results, default 200")}},
                         json::array({"pattern"}));
  }

 protected:
  std::uint64_t default_limit() const override { return kDefaultGlobLimit; }

  ToolOutput search(const ToolContext& context, const json&, const std::string& pattern,
                    std::uint64_t limit) const override {
    const GlobPattern compiled(pattern);
    const auto [root, files, notes] = walk_search_root(context);
    std::vector<std::string> matches;
    for (const auto& file : files) {
      if (cancelled(context.stop)) return ToolOutput::error(std::string(kStopped));
      if (auto relative = relative_text(file, root); relative && compiled.matches(*relative))
        matches.push_back(std::move(*relative));
    }
    if (cancelled(context.stop)) return ToolOutput::error(std::string(kStopped));
    std::sort(matches.begin(), matches.end());
    const std::string note = walk_notes_text(notes);
    if (matches.empty()) return ToolOutput::ok(fmt::format("No files match `{}`.{}", pattern, note));
    const std::size_t total = matches.size();
    matches.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, total)));
    return ToolOutput::ok(listed(matches, total) + note);
  }
};

// The line shown for a match: at most 300 bytes of whole characters, without trailing white space.
std::string shown_line(std::string_view line) {
  if (line.size() > kMaxLineBytes) line = line.substr(0, utf8_boundary_before(line, kMaxLineBytes));
  return std::string(trim_end_unicode(line));
}

// Whether a search over the whole file, with newlines excluded from every match and ^ and $ at line
// ends, finds exactly the lines a line-by-line search would. Text anchors (\A, \z) and inline flags
// could tell the two apart, as could a "\r" the lines lose.
bool whole_file_search_is_exact(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (auto at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    const std::string_view rest = pattern.substr(at + 2);
    if (!rest.starts_with(':') && !rest.starts_with("P<") && !rest.starts_with('<')) return false;
  }
  return true;
}

// A run of plain characters that every match of the pattern holds, so that only the lines holding it
// need the expression: the longest run at the pattern's top level, outside groups and classes. Empty
// where no run is sure: a pattern with alternation, inline flags or quoted text, or runs shorter than
// kShortestLiteral. Only ASCII characters count, so that a quantifier always follows a whole one.
constexpr std::size_t kShortestLiteral = 3;

std::string required_literal(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos || pattern.find("(?") != std::string_view::npos) return {};
  std::string best, run;
  bool last_in_run = false;  // whether the atom just read is the run's last character
  const auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last_in_run = false;
  };
  // The index just past the class that opens at `at` ("[" … "]"), or npos when it does not close.
  const auto class_end = [&](std::size_t at) {
    std::size_t i = at + 1;
    if (i < pattern.size() && pattern[i] == '^') ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;
    for (; i < pattern.size(); ++i) {
      if (pattern[i] == '\\') ++i;
      else if (pattern.substr(i).starts_with("[:")) {
        const auto close = pattern.find(":]", i + 2);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else if (pattern[i] == ']') return i + 1;
    }
    return std::string_view::npos;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return {};
      const unsigned char next = static_cast<unsigned char>(pattern[i + 1]);
      if (next >= 0x80 || std::isalnum(next)) {
        // Classes and anchors (\d, \s, \b …) end a run; those with arguments or quoting are not read.
        if (std::strchr("QExpPC", next) || std::isdigit(next)) return {};
        end_run();
      } else {
        run.push_back(static_cast<char>(next));
        last_in_run = true;
      }
      i += 2;
    } else if (c == '*' || c == '?' || c == '{') {
      // The atom before may be absent: it leaves the run. A count "{n,m}" is passed over whole.
      if (last_in_run) run.pop_back();
      end_run();
      if (c == '{') {
        const auto close = pattern.find('}', i);
        if (close == std::string_view::npos) return {};
        i = close;
      }
      ++i;
    } else if (c == '+') {
      end_run();
      ++i;
    } else if (c == '(') {
      end_run();
      int depth = 0;
      for (; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') ++i;
        else if (pattern[i] == '[') {
          const auto close = class_end(i);
          if (close == std::string_view::npos) return {};
          i = close - 1;
        } else if (pattern[i] == '(') ++depth;
        else if (pattern[i] == ')' && --depth == 0) break;
      }
      if (i >= pattern.size()) return {};
      ++i;
    } else if (c == '[') {
      end_run();
      const auto close = class_end(i);
      if (close == std::string_view::npos) return {};
      i = close;
    } else if (c == ')' || c == ']' || c == '}' || c == '.' || c == '^' || c == '$' || c >= 0x80 || c < 0x20) {
      end_run();
      ++i;
    } else {
      run.push_back(static_cast<char>(c));
      last_in_run = true;
      ++i;
    }
  }
  end_run();
  return best.size() >= kShortestLiteral ? best : std::string();
}

// The "\n" in the text, a memchr apart: lines run to dozens of bytes, where a byte-by-byte count is slower.
std::size_t count_line_feeds(std::string_view text) {
  std::size_t count = 0;
  const char* end = text.data() + text.size();
  for (const char* at = text.data(); at < end; ++at, ++count) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (!at) break;
  }
  return count;
}

enum class FileSearch { Searched, Unreadable, TooLarge, Stopped };

// Runs the matcher over a regular file in pieces of whole lines, reading a piece at a time: found(line
// number, line) for each match. A file that is not valid UTF-8 turns out Unreadable once the bad piece
// is met, after the matches of the pieces before it, which the caller then drops. `buffer` is scratch
// space kept from file to file, so that its pages are taken once per search.
FileSearch search_file(const fs::path& path, const LineMatcher& matcher, const std::stop_token& stop,
                       const std::function<void(std::size_t, std::string_view)>& found, std::string& buffer) {
  auto opened = open_regular_file(path, Links::RefuseAny);
  if (!opened) return FileSearch::Unreadable;
  if (static_cast<std::uint64_t>(opened->info.st_size) > kMaxGrepFileBytes) return FileSearch::TooLarge;
  buffer.clear();  // the lines not yet searched
  std::size_t no_line_end = 0;  // how many of its first bytes are known to hold no "\n"
  std::size_t lines_before = 0;
  for (bool end = false; !end;) {
    if (cancelled(stop)) return FileSearch::Stopped;
    const std::size_t held = buffer.size();
    ssize_t got = 0;
    // Only the bytes read are kept: the rest of the piece is never filled in.
    buffer.resize_and_overwrite(held + kGrepChunkBytes, [&](char* data, std::size_t) {
      got = ::read(opened->file.fd, data + held, kGrepChunkBytes);
      return held + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileSearch::Unreadable;
    }
    end = got == 0;
    // A file that grew past the limit since it was opened is left out as well.
    if (buffer.size() > kMaxGrepFileBytes) return FileSearch::TooLarge;
    // A piece is searched once full, so that a small file is searched in one, its lines never counted.
    if (!end && buffer.size() < kGrepChunkBytes) continue;
    std::size_t whole = buffer.size();
    if (!end) {
      const auto last = std::string_view(buffer).substr(no_line_end).rfind('\n');
      if (last == std::string_view::npos) {
        no_line_end = buffer.size();
        continue;
      }
      whole = no_line_end + last + 1;
    }
    const std::string_view lines(buffer.data(), whole);
    if (!is_valid_utf8(lines)) return FileSearch::Unreadable;
    matcher.each_match(lines, [&](std::size_t number, std::string_view line) { found(lines_before + number, line); });
    if (!end) lines_before += count_line_feeds(lines);
    buffer.erase(0, whole);
    no_line_end = buffer.size();
  }
  return FileSearch::Searched;
}

// "\n\n[…]" naming the files left out for their size, in path order; empty when there are none.
std::string large_files_text(std::vector<std::string> names) {
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  const std::size_t named = std::min(names.size(), kLargeFilesNamed);
  std::string listed = fmt::format("{}", fmt::join(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(named), ", "));
  if (names.size() > named) listed += fmt::format(" and {} more", names.size() - named);
  return fmt::format("\n\n[not searched, larger than {} MiB: {}]",
                     kMaxGrepFileBytes / (1024 * 1024), listed);
}

}  // namespace

LineMatcher::LineMatcher(const std::string& pattern, bool case_insensitive)
    : line_(pattern, options(case_insensitive, false)),
      whole_(whole_file_search_is_exact(pattern) ? "(?m)" + pattern : std::string(), options(case_insensitive, true)),
      use_whole_(whole_file_search_is_exact(pattern) && whole_.ok()),
      literal_(case_insensitive ? std::string() : required_literal(pattern)) {}

RE2::Options LineMatcher::options(bool case_insensitive, bool never_nl) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  options.set_never_nl(never_nl);
  return options;
}

std::optional<std::string> LineMatcher::error() const {
  if (line_.ok()) return std::nullopt;
  return line_.error();
}

void LineMatcher::each_match(std::string_view text, const std::function<void(std::size_t, std::string_view)>& found,
                             bool line_by_line) const {
  if (!literal_.empty() && !line_by_line) {
    // Only lines holding the literal can match; each is judged by the line-by-line search.
    std::size_t from = 0, number = 1, counted = 0;
    while (from < text.size()) {
      const void* hit = ::memmem(text.data() + from, text.size() - from, literal_.data(), literal_.size());
      if (!hit) return;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      const void* previous = ::memrchr(text.data() + from, '\n', at - from);
      const std::size_t start = previous ? static_cast<std::size_t>(static_cast<const char*>(previous) - text.data()) + 1 : from;
      const void* next = std::memchr(text.data() + at, '\n', text.size() - at);
      const std::size_t stop = next ? static_cast<std::size_t>(static_cast<const char*>(next) - text.data()) : text.size();
      number += count_line_feeds(text.substr(counted, start - counted));
      counted = start;
      std::string_view line = text.substr(start, stop - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_)) found(number, line);
      from = stop + 1;
    }
    return;
  }
  if (use_whole_ && !line_by_line && text.find('\r') == std::string_view::npos) {
    const re2::StringPiece piece(text.data(), text.size());
    re2::StringPiece match;
    std::size_t from = 0, number = 1, counted = 0;
    while (from < text.size()) {
      if (!whole_.Match(piece, from, text.size(), RE2::UNANCHORED, &match, 1)) return;
      const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
      const std::size_t previous = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
      const std::size_t start = previous == std::string_view::npos ? 0 : previous + 1;
      // After a final "\n" there is no further line, so an empty match there belongs to none.
      if (start >= text.size()) return;
      number += count_line_feeds(text.substr(counted, start - counted));
      counted = start;
      const std::size_t stop = std::min(text.find('\n', at), text.size());
      found(number, text.substr(start, stop - start));
      from = stop + 1;
    }
    return;
  }
  std::size_t number = 0;
  while (!text.empty()) {
    const auto stop = text.find('\n');
    std::string_view current = text.substr(0, stop);
    text = stop == std::string_view::npos ? std::string_view() : text.substr(stop + 1);
    ++number;
    if (current.ends_with('\r')) current.remove_suffix(1);
    if (RE2::PartialMatch(re2::StringPiece(current.data(), current.size()), line_)) found(number, current);
  }
}

namespace {

class GrepTool final : public SearchTool {
 public:
  std::string name() const override { return "Grep"; }
  std::string description() const override {
    return "Search file contents with a regular expression. Returns matching lines with their file and line number. "
           "Narrow the search with `glob` (e.g. `**/*.rs`) to keep results focused.";
  }
  json input_schema() const override {
    return object_schema(json{{"pattern", schema_property("string", "Regular expression")},
                              {"glob", schema_property("string", "Restrict to matching paths")},
                              {"case_insensitive", schema_property("boolean")},
                              {"limit", schema_property("integer", "Max matching lines, default 100")}},
                         json::array({"pattern"}));
  }

 protected:
  std::uint64_t default_limit() const override { return kDefaultGrepLimit; }

  ToolOutput search(const ToolContext& context, const json& input, const std::string& pattern,
                    std::uint64_t limit) const override {
    std::optional<std::string> glob;
    if (auto member = input.find("glob"); member != input.end() && member->is_string()) glob = member->get<std::string>();
    const bool case_insensitive = input.value("case_insensitive", json()) == json(true);

    const LineMatcher matcher(pattern, case_insensitive);
    if (auto invalid = matcher.error()) return ToolOutput::error(fmt::format("Invalid regular expression: {}", *invalid));

    std::optional<GlobPattern> paths;
    if (glob) paths.emplace(*glob);
    const auto [root, files, notes] = walk_search_root(context);
    if (cancelled(context.stop)) return ToolOutput::error(std::string(kStopped));
    std::vector<std::string> kept, large;
    std::string buffer;
    std::uint64_t total = 0;
    for (const auto& file : files) {
      // Looked at before the glob too: a costly pattern over files it never matches is work as well.
      if (cancelled(context.stop)) return ToolOutput::error(std::string(kStopped));
      auto relative = relative_text(file, root);
      if (!relative || (paths && !paths->matches(*relative))) continue;
      // A file's lines count only once all of it has read as UTF-8.
      const std::size_t kept_before = kept.size();
      std::uint64_t found = 0;
      const auto searched = search_file(file, matcher, context.stop, [&](std::size_t number, std::string_view line) {
        ++found;
        if (kept.size() < limit) kept.push_back(fmt::format("{}:{}: {}", *relative, number, shown_line(line)));
      }, buffer);
      if (searched == FileSearch::Stopped) return ToolOutput::error(std::string(kStopped));
      if (searched == FileSearch::Searched) {
        total += found;
        continue;
      }
      kept.resize(kept_before);
      if (searched == FileSearch::TooLarge) large.push_back(std::move(*relative));
    }
    const std::string note = walk_notes_text(notes) + large_files_text(std::move(large));
    if (kept.empty()) return ToolOutput::ok(fmt::format("No matches for `{}`.{}", pattern, note));
    return ToolOutput::ok(cap_tool_output(listed(kept, total)) + note);
  }
};

}  // namespace

SharedTool make_glob_tool() { return std::make_shared<GlobTool>(); }
SharedTool make_grep_tool() { return std::make_shared<GrepTool>(); }

}  // namespace quarro::tools
