#include "guard/path_patterns.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "guard/paths.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;

// Bounds that keep a hostile pattern cheap: brace lists expanded, paths followed per component,
// folder entries read per folder, brace groups in one word.
constexpr std::size_t kMaxAlternatives = 256;
constexpr std::size_t kMaxCandidates = 256;
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxBraceGroups = 64;

bool has_glob(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

std::optional<long> to_long(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The words of a sequence body ("a..e", "1..10", "0..20..5"), or nullopt when it is none.
std::optional<std::vector<std::string>> sequence(std::string_view body, std::size_t limit) {
  auto dots = body.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view from = body.substr(0, dots), to = body.substr(dots + 2);
  long step = 1;
  if (auto more = to.find(".."); more != std::string_view::npos) {
    auto parsed = to_long(to.substr(more + 2));
    if (!parsed) return std::nullopt;
    step = *parsed == 0 ? 1 : std::labs(*parsed);
    to = to.substr(0, more);
  }
  long first, last;
  bool letters = from.size() == 1 && to.size() == 1 && is_letter(from[0]) && is_letter(to[0]);
  if (letters) {
    first = from[0];
    last = to[0];
  } else {
    auto a = to_long(from), b = to_long(to);
    if (!a || !b) return std::nullopt;
    first = *a;
    last = *b;
  }
  std::vector<std::string> out;
  long direction = first <= last ? step : -step;
  for (long v = first; first <= last ? v <= last : v >= last; v += direction) {
    if (out.size() > limit) break;
    out.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  }
  return out;
}

void expand(std::string_view word, std::size_t limit, std::vector<std::string>& out, bool& complete) {
  std::size_t search = 0;
  while (true) {
    std::size_t open = word.find('{', search);
    if (open == std::string_view::npos) break;
    int depth = 0;
    std::size_t close = std::string_view::npos;
    std::vector<std::size_t> commas;
    for (std::size_t i = open; i < word.size(); ++i) {
      if (word[i] == '{') {
        ++depth;
      } else if (word[i] == '}') {
        if (--depth == 0) {
          close = i;
          break;
        }
      } else if (word[i] == ',' && depth == 1) {
        commas.push_back(i);
      }
    }
    if (close == std::string_view::npos) break;
    std::vector<std::string> alternatives;
    if (!commas.empty()) {
      std::size_t begin = open + 1;
      commas.push_back(close);
      for (std::size_t comma : commas) {
        alternatives.emplace_back(word.substr(begin, comma - begin));
        begin = comma + 1;
      }
    } else if (auto words = sequence(word.substr(open + 1, close - open - 1), limit)) {
      alternatives = std::move(*words);
    } else {
      search = open + 1;  // "{}", "{x}": literal
      continue;
    }
    std::string prefix(word.substr(0, open));
    std::string_view suffix = word.substr(close + 1);
    for (const auto& alternative : alternatives) {
      expand(prefix + alternative + std::string(suffix), limit, out, complete);
      if (!complete) return;
    }
    return;
  }
  if (out.size() >= limit) {
    complete = false;
    return;
  }
  out.emplace_back(word);
}

// Each outermost brace group as "*": a pattern matching at least what the list stands for.
std::string braces_as_glob(std::string_view word) {
  std::string out;
  int depth = 0;
  for (char c : word) {
    if (c == '{') {
      if (depth++ == 0) out += '*';
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + '/' + std::string(name);
}

struct FolderEntries {
  std::vector<std::string> all;
  std::vector<std::string> notable;  // those a credential rule can name as a path's last part
};

// Whether a last path component can be credential material, whatever folder holds it.
bool notable_name(const std::string& name) {
  if (classify_sensitive_path(name) || name.starts_with("quarro.db")) return true;
  const auto& names = sensitive_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A folder's entries, or nullptr when it is no readable folder. The last few listings are kept
// per thread while the folder's identity and change times stay the same (a stat on every use, so an
// entry made since is never missed; once per decision within one): the patterns of one line, and
// of the lines after it, mostly read the same folders.
const FolderEntries* folder_entries(const std::string& place) {
  struct Listing {
    std::string path;
    std::uint64_t reading = 0;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{}, changed{};
    bool readable = false;
    FolderEntries entries;
  };
  auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  thread_local std::array<Listing, 8> listings;
  thread_local std::size_t next_slot = 0;
  const std::uint64_t reading = LookupScope::current();
  Listing* known = nullptr;
  for (auto& listing : listings)
    if (listing.path == place) known = &listing;
  if (known && reading != 0 && known->reading == reading) return known->readable ? &known->entries : nullptr;
  Listing& listing = known ? *known : listings[next_slot++ % listings.size()];
  struct stat info {};
  if (::stat(place.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    listing = Listing{place, reading, 0, 0, {}, {}, false, {}};
    return nullptr;
  }
  if (known && known->readable && known->device == info.st_dev && known->inode == info.st_ino &&
      same_time(known->modified, info.st_mtim) && same_time(known->changed, info.st_ctim)) {
    known->reading = reading;
    return &known->entries;
  }
  DIR* dir = ::opendir(place.c_str());
  listing = Listing{place, reading, info.st_dev, info.st_ino, info.st_mtim, info.st_ctim, dir != nullptr, {}};
  if (!dir) return nullptr;
  while (const dirent* entry = ::readdir(dir)) {
    if (listing.entries.all.size() >= kMaxEntries) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (notable_name(name)) listing.entries.notable.push_back(name);
    listing.entries.all.push_back(std::move(name));
  }
  ::closedir(dir);
  return &listing.entries;
}

// Names a globbed component may stand for: where the folder exists, its entries (what the shell
// expands the pattern to); elsewhere the tables' names and key-file samples built on the
// component's literal start. For the last component only entries a credential rule can name
// count (a folder above it under the data folder is seen in the pattern as written).
void add_matches(const fs::path& base, const std::string& folder, const std::string& component, bool last,
                 std::vector<std::string>& next) {
  // A name must start and end with the component's literal ends before fnmatch is worth asking.
  bool plain_ends = component.find('\\') == std::string::npos;
  std::string_view head = std::string_view(component).substr(0, component.find_first_of("*?["));
  std::string_view tail = std::string_view(component).substr(component.find_last_of("*?]") + 1);
  auto matches = [&](std::string_view name) {
    if (plain_ends && (!name.starts_with(head) || !name.ends_with(tail))) return false;
    return fnmatch(component.c_str(), std::string(name).c_str(), FNM_PERIOD) == 0;
  };
  std::string place = folder.starts_with('/') ? folder : folder.empty() ? base.native() : join(base.native(), folder);
  if (const auto* entries = folder_entries(place)) {
    for (const auto& name : last ? entries->notable : entries->all) {
      if (next.size() > kMaxCandidates) break;
      if (matches(name)) next.push_back(join(folder, name));
    }
    return;
  }
  for (const auto& name : sensitive_names())
    if (matches(name)) next.push_back(join(folder, name));
  std::string stem = component.substr(0, component.find_first_of("*?["));
  if (stem.empty()) stem = "x";
  if (!stem.ends_with('.')) stem += '.';
  for (auto extension : sensitive_extensions())
    if (std::string sample = stem + std::string(extension); matches(sample)) next.push_back(join(folder, sample));
}

std::optional<std::string_view> classify(const fs::path& base, const std::string& path) {
  if (auto description = classify_sensitive_path(path)) return description;
  if (!path.starts_with('/') && path.find('/') != std::string::npos)
    return classify_sensitive_path((base / path).lexically_normal().string());
  return std::nullopt;
}

std::optional<PatternMatch> match_glob(const fs::path& base, std::string_view pattern) {
  std::vector<std::string> candidates{pattern.starts_with('/') ? "/" : ""};
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    std::string component(pattern.substr(i, j - i));
    i = j + 1;
    if (component.empty()) continue;
    std::vector<std::string> next;
    for (const auto& folder : candidates) {
      if (has_glob(component)) add_matches(base, folder, component, i >= pattern.size(), next);
      // The component as written: a credential folder earlier in the path still counts.
      next.push_back(join(folder, component));
      if (next.size() > kMaxCandidates) break;
    }
    candidates = std::move(next);
  }
  for (const auto& candidate : candidates)
    if (candidate != pattern)  // the pattern as written was judged before
      if (auto description = classify(base, candidate)) return PatternMatch{candidate, *description};
  return std::nullopt;
}

}  // namespace

bool is_path_pattern(std::string_view word) {
  if (has_glob(word)) return true;
  // Braces expand only around a list or a sequence: "{}" and "{print $1}" stay as written.
  auto open = word.find('{');
  return open != std::string_view::npos && word.find('}', open) != std::string_view::npos &&
         (word.find(',', open) != std::string_view::npos || word.find("..", open) != std::string_view::npos);
}

std::vector<std::string> expand_braces(std::string_view word, std::size_t limit, bool* complete) {
  std::vector<std::string> out;
  bool done = std::count(word.begin(), word.end(), '{') <= static_cast<std::ptrdiff_t>(kMaxBraceGroups);
  if (done) expand(word, limit, out, done);
  if (complete) *complete = done;
  return out;
}

std::optional<PatternMatch> match_sensitive_pattern(const fs::path& base, std::string_view pattern) {
  bool complete = true;
  std::vector<std::string> words = expand_braces(pattern, kMaxAlternatives, &complete);
  if (!complete) words.push_back(braces_as_glob(pattern));
  for (const auto& word : words) {
    if (word != pattern)
      if (auto description = classify(base, word)) return PatternMatch{word, *description};
    if (has_glob(word))
      if (auto match = match_glob(base, word)) return match;
  }
  return std::nullopt;
}

}  // namespace quarro::guard
