/*
 * Resolves a path much as the system does, one component at a time and through symlinks, and
 * judges from the result whether it stays inside a workspace. The path becomes a stack of steps; a
 * link's target is pushed onto that stack, so its steps run before the rest of the path. The
 * resolved text feeds the confinement check and the short form shown for a tool's path. What is
 * read from disk is kept per thread while a LookupScope lives, so lookups within one decision see
 * the same entries.
 */
#include "guard/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/home_path.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "guard/path_parts.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

// One move of the resolver: Reset goes to "/", Pop to the parent, Name into `name`, which stays
// empty for the other kinds.
struct Step {
  // Stay: a "." or a trailing "/", which moves nowhere but, like the system, needs a folder before it.
  enum Kind { Reset, Pop, Name, Stay } kind;
  std::string name;
};

// Appends the steps of `path` in order; empty components vanish.
void push_steps(std::string_view path, std::vector<Step>& out) {
  // "/a/./b/../c/" becomes Reset, a, Stay, b, Pop, c, Stay. The leading Reset is what makes an
  // absolute link target discard the folder reached so far.
  if (path.starts_with('/')) out.push_back({Step::Reset, {}});
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..")
      out.push_back({Step::Pop, {}});
    else if (part == ".")
      out.push_back({Step::Stay, {}});
    else if (!part.empty())
      out.push_back({Step::Name, std::string(part)});
    i = j + 1;
  }
  // The loop drops the empty part after a final "/", so it is recorded here. "notes.txt/" then
  // still has a step pending after the file, and resolve_path refuses it.
  if (path.size() > 1 && path.ends_with('/') && !out.empty() && out.back().kind == Step::Name)
    out.push_back({Step::Stay, {}});
}

// What one entry is, as lstat and readlink saw it: `error` is lstat's errno (0 when it exists);
// `target` is set for a link whose target fits the buffer.
struct Entry {
  int error = 0;
  mode_t type = 0;
  std::optional<std::string> target;
};

// `depth` counts nested LookupScopes. `current` numbers the outermost one and is 0 outside any;
// `last` only grows, so a listing kept from an earlier scope on this thread cannot pass for one
// read in this scope.
struct Readings {
  int depth = 0;
  std::uint64_t current = 0, last = 0;
  std::unordered_map<std::string, Entry> entries;
};

thread_local Readings readings;

Entry read_entry(const std::string& path) {
  Entry entry;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    entry.error = errno;
    return entry;
  }
  entry.type = info.st_mode & S_IFMT;
  if (entry.type != S_IFLNK) return entry;
  std::array<char, 4096> buffer;
  // readlink cuts a long target silently and adds no terminator, so a full buffer cannot be told
  // from a cut one; 4095 bytes is the longest target accepted.
  ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // A target too long for the buffer, or a link gone since, is followed no further.
  if (length >= 0 && static_cast<std::size_t>(length) < buffer.size())
    entry.target.emplace(buffer.data(), static_cast<std::size_t>(length));
  return entry;
}

// The entry at `path`, read once per lookup scope.
const Entry& entry_at(const std::string& path) {
  // Outside a scope the returned reference lasts only until this thread's next call; inside one it
  // lasts until the outermost scope ends, since a growing unordered_map does not move its
  // elements.
  thread_local Entry fresh;
  if (readings.depth == 0) return fresh = read_entry(path);
  auto [at, added] = readings.entries.try_emplace(path);
  // Failures are kept too: an entry found missing stays missing for the rest of the scope, even if
  // it is created meanwhile.
  if (added) at->second = read_entry(path);
  return at->second;
}

// "/a/b" becomes "/a", "/a" becomes "/", and "/" stays, as ".." at the root does.
void pop_component(std::string& current) {
  auto slash = current.rfind('/');
  if (slash == std::string::npos) return;
  current.erase(slash == 0 ? 1 : slash);
}

}  // namespace

namespace path_parts {

bool lies_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  // The root needs its own case: the boundary test below would look for a second "/" in "/etc".
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  // The character after the root must be a "/", or "/work" would hold "/workshop".
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string lexically_normal_text(std::string_view path) {
  // Only components after a "/" are looked for, which is why the path must be absolute: a leading
  // "./" would pass as plain.
  bool plain = path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
               path.find("/../") == std::string_view::npos && !path.ends_with("/.") && !path.ends_with("/..");
  if (plain) return std::string(path);
  return fs::path(path).lexically_normal().string();
}

}  // namespace path_parts

using path_parts::lies_under;

LookupScope::LookupScope() {
  // Numbering starts at 1, leaving 0 to mean no scope.
  if (readings.depth++ == 0) readings.current = ++readings.last;
}

LookupScope::~LookupScope() {
  if (--readings.depth != 0) return;
  readings.entries.clear();
  readings.current = 0;
}

std::uint64_t LookupScope::current() { return readings.current; }

// Only the components of `path` are looked up; `base` is taken as it stands, so a root's real
// location is had by resolving it as the path against "/". A name that does not exist is kept, not
// refused, so a file yet to be created can be resolved.
std::expected<fs::path, std::string> resolve_path(const fs::path& base, const fs::path& path) {
  std::vector<Step> pending;  // in reverse: the next step is at the back
  {
    std::vector<Step> steps;
    push_steps(path.native(), steps);
    pending.assign(std::make_move_iterator(steps.rbegin()), std::make_move_iterator(steps.rend()));
  }
  std::string current = base.native();
  int hops = 0;
  bool missing = false;  // once a component does not exist, nothing after it can be a link
  while (!pending.empty()) {
    Step step = std::move(pending.back());
    pending.pop_back();
    if (step.kind == Step::Reset) {
      current = "/";
      continue;
    }
    if (step.kind == Step::Pop) {
      pop_component(current);
      continue;
    }
    if (step.kind == Step::Stay) continue;
    std::string candidate = current;
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate += step.name;
    if (missing) {
      current = std::move(candidate);
      continue;
    }
    const Entry& entry = entry_at(candidate);
    if (entry.error == ENOENT) missing = true;
    if (!entry.target) {
      // The system refuses a path that goes on past a file; so does the resolution, rather than
      // letting a ".." after a file's name land somewhere the path does not show.
      if (!pending.empty() && entry.error == 0 && entry.type != S_IFDIR && entry.type != S_IFLNK)
        return std::unexpected(fmt::format("`{}` goes on past the file `{}`: {}", path.string(), candidate,
                                           os_error_text(ENOTDIR)));
      current = std::move(candidate);
      continue;
    }
    // Hops are counted over the whole path, so links pointing at each other run into the limit
    // instead of looping forever.
    if (++hops > kMaxSymlinkHops)
      return std::unexpected(fmt::format(
          "`{}` exceeds {} symlink hops — treating it as a loop rather than guessing where it points",
          path.string(), kMaxSymlinkHops));
    // `current` still names the folder holding the link, which is what a relative target starts
    // from. With "/w/link/x" and link pointing to "../data", the steps left are Pop, data, x,
    // giving "/data/x".
    std::vector<Step> target;
    push_steps(*entry.target, target);
    for (auto it = target.rbegin(); it != target.rend(); ++it) pending.push_back(std::move(*it));
  }
  return fs::path(current);
}

std::expected<fs::path, std::string> confine_to_workspace(const fs::path& root, const fs::path& path) {
  auto resolved = QUARRO_TRY(resolve_path(root, path));
  // A relative path keeps the root's own spelling and passes here. If "/tmp" links to
  // "/private/tmp" and the root is "/tmp/w", the absolute "/tmp/w/a" resolves to
  // "/private/tmp/w/a" and needs the second test.
  if (lies_under(resolved.native(), root.native())) return resolved;
  // A root handed over unresolved still confines to its real location.
  if (auto real_root = resolve_path("/", root); real_root && lies_under(resolved.native(), real_root->native()))
    return resolved;
  return std::unexpected(fmt::format("`{}` resolves to `{}`, which is outside the workspace `{}`", path.string(),
                                     resolved.string(), root.string()));
}

std::optional<std::string> invisible_characters_complaint(std::string_view path) {
  std::vector<char32_t> found;
  bool more = false;
  for (std::string_view rest = path; !rest.empty();) {
    const auto next = decode_utf8_char(rest);
    rest.remove_prefix(next.size);
    if (!next.c || !is_invisible_character(*next.c) || std::ranges::find(found, *next.c) != found.end()) continue;
    // Room is checked only once a new distinct character turns up, so the "…" appears only when
    // one was really left out.
    if (found.size() == kMaxInvisibleListed) {
      more = true;
      break;
    }
    found.push_back(*next.c);
  }
  if (found.empty()) return std::nullopt;
  std::string listed;
  // Four digits are the minimum: 0xAD is listed as U+00AD, 0xE0001 as U+E0001.
  for (char32_t c : found) listed += fmt::format("{}U+{:04X}", listed.empty() ? "" : ", ", static_cast<std::uint32_t>(c));
  return fmt::format("The path holds invisible characters ({}{}), so quarro will not use it.", listed,
                     more ? " …" : "");
}

std::expected<fs::path, std::string> confine_tool_path(const fs::path& root, const fs::path& path) {
  if (auto complaint = invisible_characters_complaint(path.native())) return std::unexpected(std::move(*complaint));
  return confine_to_workspace(root, path);
}

std::string shown_tool_path(const fs::path& root, std::string_view path) {
  // A path that hides characters is refused; it is shown as written, so the escapes show why.
  if (invisible_characters_complaint(path)) return lossy_utf8(path);
  auto resolved = resolve_path(root, fs::path(path));
  if (!resolved) return lossy_utf8(path);
  std::string shown = resolved->string();
  // The root is tried as given, then at its real location; a path under neither is shown absolute.
  for (const auto& base : {root, resolve_path("/", root).value_or(root)}) {
    std::string_view under = base.native();
    while (under.size() > 1 && under.ends_with('/')) under.remove_suffix(1);
    // An empty root would count as holding every absolute path and strip its leading "/".
    if (under.empty() || !lies_under(shown, under)) continue;
    // Under "/w", "/w/src/a.c" is shown as "src/a.c" and "/w" itself as "."; the root "/" has no
    // separator after it to skip.
    shown = shown.size() == under.size() ? "." : shown.substr(under == "/" ? 1 : under.size() + 1);
    break;
  }
  return lossy_utf8(shown);
}

std::optional<std::string> tool_target_path(std::string_view tool, const nlohmann::json& input) {
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    // Empty text counts as absent, so an empty "notebook_path" falls through to "file_path".
    if (text.empty()) return std::nullopt;
    return text;
  };
  if (tool == "LS" || tool == "Grep" || tool == "Glob") return member("path");
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "MultiEdit") return member("file_path");
  if (tool == "NotebookEdit" || tool == "NotebookRead") {
    if (auto notebook = member("notebook_path")) return notebook;
    return member("file_path");
  }
  return std::nullopt;
}

std::string workspace_key(std::string_view folder) {
  // System calls stop at a NUL, so without this the text after it would be ignored and the folder
  // would get the key of the shorter name.
  if (folder.find('\0') != std::string_view::npos) return std::string(folder);
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(folder), error);
  // canonical fails for a folder that does not exist; its key is then the text as given, and may
  // differ once the folder is created.
  if (error) return std::string(folder);
  return lossy_utf8(canonical.native());
}

}  // namespace quarro::guard
