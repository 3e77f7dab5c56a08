/*
 * Reads, writes and edits workspace files for the model, giving each result or refusal back as
 * text. A call checks its arguments, confines the path to the project root and opens the file
 * without following links. The tools share the session's read record: Read stores a file's stamp
 * there, Write refuses an existing file whose stamp is absent or differs, and both Write and Edit
 * store a fresh one once they have written. Changes go to the ledger with the earlier bytes, or
 * with their ids where those could not be held. Long output passes through CappedOutput, which
 * keeps a head and a tail.
 */
#include "tools/file_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/text.h"
#include "changes/kept_bytes.h"
#include "changes/tree_objects.h"
#include "guard/paths.h"
#include "platform/data_folder.h"

namespace quarro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A NUL among this many leading bytes marks a file as binary; one further in does not.
constexpr std::size_t kBinaryProbe = 8000;
constexpr std::uint64_t kDefaultReadLimit = 2000;

// Guards before_open_hook, which is one for the whole process while tool calls may run on several
// threads.
std::mutex hook_mutex;
std::function<void(const fs::path&)> before_open_hook;

// Runs between the check of a path and its opening, so a test can change the path in that gap. The
// hook is copied under the lock and called after it is released; a hook that sets another hook
// would otherwise deadlock.
void before_open(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_open_hook;
  }
  if (hook) hook(path);
}

// Best effort: without a record, a stamp or write access to the record, the earlier entry stays as
// it was. The key is the resolved path, so different spellings that resolve alike share one entry.
void remember(const ToolContext& context, const fs::path& path) {
  if (!context.read_record) return;
  auto stamp = file_stamp(path);
  if (!stamp) return;
  if (auto record = context.read_record->write()) (**record)[path] = *stamp;
}

// A session without a read record gets nullopt too, which Write treats as "not read" for a file
// that exists.
std::optional<FileStamp> remembered(const ToolContext& context, const fs::path& path) {
  if (!context.read_record) return std::nullopt;
  auto record = context.read_record->read();
  if (!record) return std::nullopt;
  auto found = (*record)->find(path);
  if (found == (*record)->end()) return std::nullopt;
  return found->second;
}

// A `before` of nullopt says the file did not exist, as opposed to an empty string for an empty
// file. `folders_made` is how many parent folders the write had to create.
void report_change(const ToolContext& context, const fs::path& path, std::optional<std::string> before,
                   std::string after, std::uint32_t folders_made = 0) {
  if (!context.ledger) return;
  changes::record_file_change(*context.ledger, changes::RecordContext{fs::path(context.workspace), "", context.session}, path,
                              std::move(before), std::move(after), folders_made);
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{.no_follow = true, .new_mode = 0666});
}

// A project folder moved or deleted while its session runs is not made again, holding only the file
// a Write would put there: a write into a workspace whose root is gone is refused.
std::optional<ToolOutput> workspace_gone(const ToolContext& context, const std::string& file_path) {
  // An empty root cannot be checked and lets the write go on.
  const fs::path root = context.policy ? context.policy->root : fs::path(context.workspace);
  if (root.empty()) return std::nullopt;
  struct stat info {};
  // stat follows links, so a root that is itself a link to a folder counts as present; a plain
  // file in its place does not.
  if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::nullopt;
  return ToolOutput::error(fmt::format(
      "The project folder {} is no longer there — it was moved or deleted — so {} was not written. Ask the person "
      "to open the folder again or choose another one.",
      root.string(), file_path));
}

// The answer for a file the tool could not open or read.
ToolOutput read_failure(const std::string& file_path, const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return ToolOutput::error(fmt::format("File not found: {}", file_path));
  return ToolOutput::error(fmt::format("Could not read {}: {}", file_path, open_failure_text(file_path, error)));
}

// The file's bytes, at most kMaxFileBytes of them, reached without links, or the answer that says why not.
std::expected<std::string, ToolOutput> read_for_tool(const std::string& file_path, const fs::path& resolved) {
  before_open(resolved);
  auto bytes = read_file_no_follow(resolved, kMaxFileBytes);
  if (bytes) return std::move(*bytes);
  return std::unexpected(read_failure(file_path, bytes.error()));
}

// Lines offset to offset + limit - 1 of a text given in pieces, numbered as Read shows them (each
// without its "\n" and a "\r" before it, invalid UTF-8 replaced), and the count of all its lines. Past
// the lines shown, pieces are only counted.
class LineWindow {
 public:
  // `offset` counts from 1. A `limit` of 0 shows nothing and still counts the lines.
  LineWindow(std::uint64_t offset, std::uint64_t limit) : offset_(offset), limit_(limit) {}

  void add(std::string_view piece) {
    while (!piece.empty()) {
      // The last line allowed is counted in kept_ as soon as it opens, so showing_ must also be
      // false before the rest is merely counted; otherwise a line split between pieces would lose
      // its end.
      if (kept_ >= limit_ && !showing_) return count_only(piece);
      const auto end = piece.find('\n');
      if (!in_line_) {
        // A line is counted at its first byte, not at its break. So a last line without "\n" is in
        // the total, and a "\n" at the very end adds no empty line.
        ++number_;
        in_line_ = true;
        if (number_ >= offset_) begin_shown();
      }
      if (showing_) hold(piece.substr(0, end));
      if (end == std::string_view::npos) return;
      if (showing_) end_shown();
      in_line_ = false;
      piece.remove_prefix(end + 1);
    }
  }

  std::uint64_t total() const { return number_; }
  std::uint64_t kept() const { return kept_; }

  // Closes a last line that had no "\n", whose held bytes would otherwise be missing. The text is
  // moved out, so the window is spent afterwards.
  CappedOutput finish() && {
    if (showing_) end_shown();
    return std::move(out_);
  }

 private:
  // `piece` must not be empty, since its last byte is read; add() sees to that.
  void count_only(std::string_view piece) {
    const auto breaks = static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    // Every line break ends a line, started in this piece unless it is the first and a line was open;
    // text after the last break starts one more.
    const bool open_after = piece.back() != '\n';
    // "x\ny" adds 1 + 1 - 0 = 2 lines when none was open, but 1 + 1 - 1 = 1 when its "x" continues
    // a line already counted.
    number_ += breaks + (open_after ? 1 : 0) - (in_line_ ? 1 : 0);
    in_line_ = open_after;
  }
  // The break goes before each shown line but the first, so the output does not end in one.
  void begin_shown() {
    if (kept_++ > 0) out_.append("\n");
    out_.append(fmt::format("{:>6}\t", number_));
    showing_ = true;
  }
  // A shown line's bytes are decoded once a block of them is held, up to the last character start,
  // which may still be cut (or be the "\r" before the line's end).
  void hold(std::string_view part) {
    pending_.append(part);
    if (pending_.size() < kDecodeBlock) return;
    std::size_t cut = pending_.size();
    // Looks back over at most four bytes, the longest a UTF-8 character can be. If none of them
    // starts a character the bytes are invalid anyway, and the whole block is decoded. If the last
    // byte is the first half of "é", the cut falls just before it and that byte waits for the next
    // piece.
    for (std::size_t at = pending_.size(); at > 0 && pending_.size() - at < 4; --at) {
      if (!is_utf8_continuation(pending_[at - 1])) {
        cut = at - 1;
        break;
      }
    }
    out_.append(lossy_utf8(std::string_view(pending_).substr(0, cut)));
    pending_.erase(0, cut);
  }
  // Only one "\r" is dropped, so a line ending in "\r\r\n" keeps the other.
  void end_shown() {
    std::string_view line = pending_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out_.append(lossy_utf8(line));
    pending_.clear();
    showing_ = false;
  }

  // Bounds what is held of one long line: a file of many megabytes without a break is decoded
  // block by block into the capped output.
  static constexpr std::size_t kDecodeBlock = 65536;
  const std::uint64_t offset_, limit_;
  // number_ is the lines begun so far, kept_ those of them shown.
  std::uint64_t number_ = 0, kept_ = 0;
  // in_line_ and showing_ carry over from one piece to the next: a line is open, and the open line
  // is one to show.
  bool in_line_ = false, showing_ = false;
  std::string pending_;
  CappedOutput out_;
};

class ReadTool final : public Tool {
 public:
  std::string name() const override { return "Read"; }
  std::string description() const override {
    return "Read a file from the workspace. Returns the contents with line numbers, which you can reference when "
           "calling Edit. Use `offset` and `limit` to page through a large file rather than reading it whole.";
  }
  json input_schema() const override {
    return object_schema(
        json{{"file_path", schema_property("string", "Path to the file, absolute or relative to the workspace")},
             {"offset", schema_property("integer", "1-based first line to read")},
             {"limit", schema_property("integer", "How many lines to read")}},
        json::array({"file_path"}));
  }
  guard::Risk risk(const json&) const override { return guard::Risk::Read; }
  bool read_only() const override { return true; }

  ToolOutput call(const ToolContext& context, json input) const override {
    auto file_path = required_string(input, "file_path");
    if (!file_path) return ToolOutput::error(file_path.error());
    auto resolved = resolve_tool_path(context, *file_path);
    if (!resolved) return ToolOutput::error(resolved.error());
    // An error here counts as "not a directory"; the open below then gives the real reason.
    std::error_code ignored;
    if (fs::is_directory(*resolved, ignored))
      return ToolOutput::error(
          fmt::format("`{}` is a directory, not a file. Use Glob to list its contents.", *file_path));
    before_open(*resolved);
    auto opened = open_regular_file(*resolved, Links::RefuseAny);
    if (!opened) return read_failure(*file_path, opened.error());
    // An offset of 0 becomes 1, which also keeps `offset - 1` below from wrapping round.
    const std::uint64_t offset = std::max<std::uint64_t>(whole_number(input, "offset").value_or(1), 1);
    const std::uint64_t limit = whole_number(input, "limit").value_or(kDefaultReadLimit);

    // The file is read in blocks: only the lines shown are kept (and of those only what the output
    // cap keeps); the rest is only counted.
    std::array<char, 65536> block;
    std::string probe;
    LineWindow lines(offset, limit);
    bool probed = false;
    while (true) {
      if (cancelled(context.stop)) return ToolOutput::error("Stopped.");
      const ssize_t got = ::read(opened->file.fd, block.data(), block.size());
      // A signal interrupted the read before it gave any bytes, so it is simply tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return read_failure(*file_path, std::error_code(errno, std::system_category()));
      const std::string_view piece(block.data(), static_cast<std::size_t>(got));
      // Short reads may spread the probe over several blocks, so it fills until it has
      // kBinaryProbe bytes or the file ends. It is searched before the block is passed to `lines`,
      // and a binary file returns without being remembered.
      if (!probed) {
        probe.append(piece.substr(0, kBinaryProbe - probe.size()));
        if (probe.find('\0') != std::string::npos)
          return ToolOutput::error(fmt::format("{} appears to be a binary file ({} bytes); it cannot be read as text.",
                                               *file_path, opened->info.st_size));
        probed = probe.size() == kBinaryProbe || got == 0;
      }
      if (got == 0) break;
      lines.add(piece);
    }
    // A Read of any window counts, even of a few lines: the stamp is the whole file's, and it is
    // what lets a later Write replace it.
    remember(context, *resolved);
    // Taken before finish(), which empties the window.
    const std::uint64_t total = lines.total();
    if (lines.kept() == 0 && total == 0) return ToolOutput::ok(fmt::format("{} is empty.", *file_path));
    CappedOutput joined = std::move(lines).finish();
    // The last line asked for, held at UINT64_MAX where the sum would overflow. Offset 101 with
    // limit 50 gives 150; in a file of 400 lines the note then reads 101 to 150 of 400 and points
    // to offset 151.
    const std::uint64_t end = offset - 1 > UINT64_MAX - limit ? UINT64_MAX : offset - 1 + limit;
    const std::uint64_t shown = std::min(end, total);
    if (end < total) {
      joined.append(fmt::format("\n\n[showing lines {}\u2013{} of {}; call Read again with offset={} for more]", offset,
                                shown, total, shown + 1));
    }
    return ToolOutput::ok(std::move(joined).finish());
  }
};

class WriteTool final : public Tool {
 public:
  std::string name() const override { return "Write"; }
  std::string description() const override {
    return "Write a file, replacing it entirely if it exists. To modify part of an existing file prefer Edit \u2014 it "
           "is safer and cheaper. You must Read an existing file before overwriting it.";
  }
  json input_schema() const override {
    return object_schema(json{{"file_path", schema_property("string")}, {"content", schema_property("string")}},
                         json::array({"file_path", "content"}));
  }
  guard::Risk risk(const json&) const override { return guard::Risk::Write; }
  bool read_only() const override { return false; }
  bool records_its_changes() const override { return true; }

  // The order matters: the stamp is checked first, the earlier bytes are read or kept next, and
  // only then is the file replaced. The ledger and the read record follow a write that succeeded,
  // so a failed one leaves no change recorded.
  ToolOutput call(const ToolContext& context, json input) const override {
    auto file_path = required_string(input, "file_path");
    if (!file_path) return ToolOutput::error(file_path.error());
    auto content = required_string(input, "content");
    if (!content) return ToolOutput::error(content.error());
    auto resolved = resolve_tool_path(context, *file_path);
    if (!resolved) return ToolOutput::error(resolved.error());
    if (auto gone = workspace_gone(context, *file_path)) return *gone;

    struct stat info {};
    // A path with nothing at it needs no earlier Read.
    if (::stat(resolved->c_str(), &info) == 0) {
      const auto entry = remembered(context, *resolved);
      if (!entry)
        return ToolOutput::error(fmt::format(
            "{} already exists and has not been read in this session. Read it first, then Write.", *file_path));
      // Size and modification time stand in for the contents: any difference in either, or a file
      // that has since vanished, asks for a new Read.
      const auto current = file_stamp(*resolved);
      if (!current || *current != *entry)
        return ToolOutput::error(
            fmt::format("{} changed on disk since you read it. Read it again before writing.", *file_path));
    }
    before_open(*resolved);
    auto made = create_directories_no_follow(resolved->parent_path());
    if (!made) {
      // A link on the way to the file refuses the write itself, as a link met at the open would.
      const bool link = made.error().value() == ELOOP;
      // fmt checks its format strings at compile time; one picked at run time has to go through
      // fmt::runtime.
      return ToolOutput::error(fmt::format(fmt::runtime(link ? "Could not write {}: {}" : "Could not create directory for {}: {}"),
                                           *file_path, open_failure_text(*file_path, made.error())));
    }
    // The earlier bytes, whatever their encoding, so that an undo can put them back; of a file too
    // large to hold, the ids git gives them, by which a snapshot's blob of them is known.
    std::optional<std::string> before;
    // Three outcomes follow: `before` is set when the old bytes were read, neither is set when
    // there was no file, and `unheld` is set for every other failure, not just for size.
    std::optional<std::vector<std::string>> unheld;
    if (auto old = read_file_no_follow(*resolved, kMaxFileBytes)) {
      before = std::move(*old);
    } else if (old.error().value() != ENOENT) {
      unheld.emplace();
      // One id for each hash length git uses, 20 bytes for SHA-1 and 32 for SHA-256. An id that
      // cannot be worked out is left out, so the list may be empty; that `unheld` is set at all is
      // what decides the path below.
      for (const std::size_t oid_bytes : {20, 32})
        if (auto id = changes::raw_blob_id(resolved->string(), oid_bytes)) unheld->push_back(lower_hex(*id));
    }
    // Bytes too many to hold are kept in the folder's repository first: a Write never replaces bytes
    // that neither git nor quarro holds, so it is refused when they cannot be kept.
    std::optional<changes::SnapshotBlob> kept;
    // Must come before replace_file(), after which the old bytes are no longer at this path to
    // copy.
    if (unheld) {
      const fs::path root = context.policy ? context.policy->root : fs::path(context.workspace);
      auto stored = changes::keep_file_bytes(*resolved, root, platform::data_folder_location().value_or(fs::path{}), *unheld);
      if (!stored)
        return ToolOutput::error(fmt::format(
            "{} was not written: it is too large for quarro to hold, and a copy of it could not be kept ({}), so "
            "the Write could not be undone. Nothing was changed.",
            *file_path, stored.error()));
      kept = std::move(*stored);
    }
    if (auto written = replace_file(*resolved, *content); !written)
      return ToolOutput::error(
          fmt::format("Could not write {}: {}", *file_path, open_failure_text(*file_path, written.error())));
    // Counted now because `*content` is moved into the ledger's record below.
    const std::size_t lines = count_lines(*content);
    if (unheld) {
      if (context.ledger)
        changes::record_write_over_unheld(*context.ledger, changes::RecordContext{fs::path(context.workspace), "", context.session},
                                          *resolved, std::move(*unheld), std::move(*content), std::move(kept));
    } else {
      report_change(context, *resolved, std::move(before), std::move(*content), static_cast<std::uint32_t>(*made));
    }
    // Stamps the tool's own write, so that the session's next Write to this file is not refused as
    // changed on disk.
    remember(context, *resolved);
    return ToolOutput::ok(fmt::format("Wrote {} lines to {}", lines, *file_path));
  }
};

// Non-overlapping occurrences from the start; the empty text occurs at every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // "ab" gives 3: before "a", between the two, and after "b". An empty text gives 1.
  if (needle.empty()) return count_chars(text) + 1;
  std::size_t count = 0;
  // The search resumes after the whole match, so "aa" is found once in "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Has to find the same places as count_occurrences(), because Edit works out the new size and its
// message from that count.
std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view replacement,
                                bool all) {
  std::string out;
  // The replacement goes in at the start and, with `all`, after each whole character: "ab" with
  // "-" becomes "-a-b-", or "-ab" without `all`. The continuation check keeps it from landing
  // inside a multi-byte character.
  if (needle.empty()) {
    out += replacement;
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (all && (i + 1 == text.size() || !is_utf8_continuation(text[i + 1]))) out += replacement;
    }
    return out;
  }
  std::size_t from = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
    // `from` already stands past the first match, so the append below copies the rest unchanged,
    // later matches included.
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

class EditTool final : public Tool {
 public:
  std::string name() const override { return "Edit"; }
  std::string description() const override {
    return "Replace an exact string in a file. `old_string` must appear EXACTLY once unless `replace_all` is true "
           "\u2014 include surrounding lines to make it unique. Read the file first.";
  }
  json input_schema() const override {
    return object_schema(json{{"file_path", schema_property("string")},
                              {"old_string", schema_property("string", "Exact text to replace")},
                              {"new_string", schema_property("string", "Replacement text")},
                              {"replace_all", schema_property("boolean", "Replace every occurrence")}},
                         json::array({"file_path", "old_string", "new_string"}));
  }
  guard::Risk risk(const json&) const override { return guard::Risk::Write; }
  bool read_only() const override { return false; }
  bool records_its_changes() const override { return true; }

  // The match is made against bytes read in this very call, not against the read record. Every
  // check, the size limit included, comes before the write, so a refused edit leaves the file as
  // it was.
  ToolOutput call(const ToolContext& context, json input) const override {
    auto file_path = required_string(input, "file_path");
    if (!file_path) return ToolOutput::error(file_path.error());
    auto old_string = required_string(input, "old_string");
    if (!old_string) return ToolOutput::error(old_string.error());
    auto new_string = required_string(input, "new_string");
    if (!new_string) return ToolOutput::error(new_string.error());
    // Only a JSON true counts; "true" as a string, or 1, leaves it off. value() throws on anything
    // but an object, hence the check before it.
    const bool replace_all = input.is_object() && input.value("replace_all", json()) == json(true);
    if (*old_string == *new_string)
      return ToolOutput::error("`old_string` and `new_string` are identical \u2014 nothing to do.");

    auto resolved = resolve_tool_path(context, *file_path);
    if (!resolved) return ToolOutput::error(resolved.error());
    if (auto gone = workspace_gone(context, *file_path)) return *gone;
    auto bytes = read_for_tool(*file_path, *resolved);
    if (!bytes) return bytes.error();
    // Read shows invalid bytes replaced, but here the whole file is refused, even if the bad bytes
    // lie far from the edit.
    if (!is_valid_utf8(*bytes))
      return ToolOutput::error(fmt::format("Could not read {}: stream did not contain valid UTF-8", *file_path));

    const std::size_t count = count_occurrences(*bytes, *old_string);
    if (count == 0)
      return ToolOutput::error(fmt::format(
          "`old_string` was not found in {}. It must match the file byte for byte, including indentation. Read the "
          "file again and copy the exact text.",
          *file_path));
    if (count > 1 && !replace_all)
      return ToolOutput::error(fmt::format(
          "`old_string` appears {0} times in {1}. Include more surrounding context to make it unique, or pass "
          "replace_all: true to change all {0}.",
          count, *file_path));
    // Checked before the new text is built: an empty `old_string` with replace_all multiplies the file.
    const std::uint64_t replaced = replace_all ? count : 1;
    // Matches do not overlap, so the part subtracted first cannot exceed the size. Three 4-byte
    // matches in 100 bytes, each replaced by 10 bytes, give 100 - 12 + 30 = 118.
    const std::uint64_t after_size = bytes->size() - replaced * old_string->size() + replaced * new_string->size();
    if (after_size > kMaxFileBytes)
      return ToolOutput::error(fmt::format("This edit would make the file {}, above the {} limit.", size_text(after_size),
                                           size_text(kMaxFileBytes)));
    std::string updated = replace_occurrences(*bytes, *old_string, *new_string, replace_all);
    if (auto written = replace_file(*resolved, updated); !written)
      return ToolOutput::error(
          fmt::format("Could not write {}: {}", *file_path, open_failure_text(*file_path, written.error())));
    report_change(context, *resolved, std::move(*bytes), std::move(updated));
    // Without this, a Write after the Edit would find a stamp older than the session's own change.
    remember(context, *resolved);
    return ToolOutput::ok(fmt::format("Replaced {} occurrence{} in {}", replaced, replaced == 1 ? "" : "s", *file_path));
  }
};

}  // namespace

// A relative path starts from the context's workspace, while the limit it must stay within is the
// policy's root when there is a policy. An absolute path is held to the same limit.
std::expected<fs::path, std::string> resolve_tool_path(const ToolContext& context, std::string_view path) {
  const fs::path joined = path.starts_with('/') ? fs::path(path) : fs::path(context.workspace + "/" + std::string(path));
  const fs::path root = context.policy ? context.policy->root : fs::path(context.workspace);
  return guard::confine_tool_path(root, joined);
}

std::string open_failure_text(std::string_view shown_path, const std::error_code& error) {
  // The category is compared as well, since the same number in another category means another
  // error.
  if (error.value() == ELOOP && error.category() == std::system_category())
    return fmt::format(
        "Refused to open {}: part of that path became a symbolic link after quarro checked it, so the file quarro "
        "would have opened is not the file it approved. Nothing was read or written.",
        shown_path);
  return os_error_text(error);
}

// nullopt covers any failure of stat, not just a missing file. Links are followed, so the stamp is
// the target's.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_size),
                   FileStamp::Time{info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec)}};
}

// Counts as LineWindow does: "a\nb" and "a\nb\n" are both 2 lines, "\n" is 1 and an empty text 0.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.ends_with('\n') ? breaks : breaks + 1;
}

std::string cap_tool_output(std::string text) {
  if (text.size() <= kOutputCap) return text;
  CappedOutput capped;
  capped.append(text);
  return std::move(capped).finish();
}

// Keeps both ends as the text streams by, because its final size is not yet known. Up to
// kOutputCap bytes, head_ is the entire text.
void CappedOutput::append(std::string_view piece) {
  size_ += piece.size();
  if (head_.size() <= kOutputCap) head_.append(piece.substr(0, kOutputCap + 1 - head_.size()));
  // A piece this long supplies the whole tail by itself. Shorter ones pile up to four times
  // kOutputKeep before the front is erased, so the bytes are not shifted on each append.
  if (piece.size() >= kOutputKeep) {
    tail_.assign(piece.substr(piece.size() - kOutputKeep));
  } else {
    tail_.append(piece);
    if (tail_.size() > 4 * kOutputKeep) tail_.erase(0, tail_.size() - kOutputKeep);
  }
}

std::string CappedOutput::finish() && {
  // Nothing was dropped, so head_ is the answer. Beyond this point tail_ has at least kOutputKeep
  // bytes, provided that kOutputKeep is no larger than kOutputCap; the subtraction below relies on
  // it.
  if (size_ <= kOutputCap) return std::move(head_);
  const std::size_t head = utf8_boundary_before(head_, kOutputKeep);
  // The tail starts kOutputKeep bytes before the end, moved forward to a character start.
  const std::string_view last = std::string_view(tail_).substr(tail_.size() - kOutputKeep);
  // Skips the rest of a character that the cut went through.
  const std::size_t skip = utf8_boundary_after(last, 0);
  // The count is the gap between the two parts actually shown. Were kOutputKeep 100, a text of
  // 1000 bytes with head 99 and skip 2 would give 1000 - 100 + 2 - 99 = 803, leaving 99 + 98 bytes
  // shown.
  return fmt::format("{}\n\n\u2026 [{} bytes elided] \u2026\n\n{}", std::string_view(head_).substr(0, head),
                     size_ - kOutputKeep + skip - head, last.substr(skip));
}

// The three tools have no fields; what belongs to a session reaches them through the ToolContext
// of each call.
SharedTool make_read_tool() { return std::make_shared<ReadTool>(); }
SharedTool make_write_tool() { return std::make_shared<WriteTool>(); }
SharedTool make_edit_tool() { return std::make_shared<EditTool>(); }

// An empty function takes the hook away again. A call that has already copied the old hook still
// runs it.
void set_before_open_hook_for_testing(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  before_open_hook = std::move(hook);
}

}  // namespace quarro::tools
