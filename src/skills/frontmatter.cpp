/*
 * Parses the dashed key/value block at the top of a skill file into a map, and separately finds
 * the text after it. read_frontmatter goes line by line, holding at most one pending key whose
 * indented lines are still being consumed, and passes inline values through frontmatter_value for
 * quotes and comments. parse_allowed_tools works on the finished map and applies the same value
 * rules to each item. skill_body_text searches the raw text and returns a view into its argument,
 * which must outlive the result.
 */
#include "skills/frontmatter.h"

#include <array>

#include "base/text.h"

namespace quarro::skills {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view without_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// Cut at each "\n", dropping a "\r" just before it; the empty piece after a final "\n" is no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into the text, not copies. "a\r\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_dashes(std::string_view line) { return trim_unicode(line) == "---"; }

// The whole value must equal a marker; something like "|2" is kept as a plain value.
bool is_block_marker(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kMarkers{"|", ">", "|-", ">-", "|+", ">+"};
  for (auto marker : kMarkers)
    if (value == marker) return true;
  return false;
}

// A key whose value continues on the following indented or blank lines.
struct PendingKey {
  std::string key;
  bool collecting = false;  // a block value; otherwise an empty value whose nested lines are ignored
  std::vector<std::string> lines;
};

// Literal and folded blocks are both joined into a single line. A blank line inside the block adds
// an empty piece, so "a", "", "b" becomes "a  b" with two spaces; blank lines at either end are
// trimmed away.
void store_block(FrontmatterMap& values, const PendingKey& pending) {
  std::string joined;
  for (std::size_t i = 0; i < pending.lines.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += pending.lines[i];
  }
  values[pending.key] = std::string(trim_unicode(joined));
}

}  // namespace

std::expected<FrontmatterMap, std::string> read_frontmatter(std::string_view text) {
  const auto lines = split_lines(without_byte_order_marks(text));
  if (lines.empty() || !is_dashes(lines.front()))
    return std::unexpected(std::string("does not start with a `---` frontmatter block"));
  std::size_t closing = 1;
  while (closing < lines.size() && !is_dashes(lines[closing])) ++closing;
  if (closing == lines.size()) return std::unexpected(std::string("the `---` frontmatter block is never closed"));

  FrontmatterMap values;
  std::optional<PendingKey> pending;
  for (std::size_t i = 1; i < closing; ++i) {
    const std::string_view line = lines[i];
    if (pending) {
      // Indented lines belong to the pending key even if they hold a colon or start with "#", so
      // nested keys never reach the map as keys of their own.
      if (line.starts_with(' ') || line.starts_with('\t') || is_blank(line)) {
        if (pending->collecting) pending->lines.emplace_back(trim_unicode(line));
        continue;
      }
      // The first unindented line ends the block and is then parsed below as a line in its own
      // right.
      if (pending->collecting) store_block(values, *pending);
      pending.reset();
    }
    const auto trimmed = trim_unicode(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    // Only the first colon separates, so "description: Use when: testing" keeps "Use when:
    // testing" as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(trim_unicode(line.substr(0, colon)));
    if (key.empty()) continue;
    const auto raw = trim_unicode(line.substr(colon + 1));
    if (is_block_marker(raw)) {
      pending = PendingKey{key, true, {}};
    } else if (raw.empty()) {
      // Stored at once, so callers can tell a key with an empty value from a key that is absent.
      values[key] = "";
      pending = PendingKey{key, false, {}};
    } else {
      values[key] = frontmatter_value(raw);
    }
  }
  // A block that runs up to the closing dashes has no later line to end it, so it is stored here.
  if (pending && pending->collecting) store_block(values, *pending);
  return values;
}

std::string frontmatter_value(std::string_view raw) {
  const auto t = trim_unicode(raw);
  // The length check keeps a lone quote character from being taken as both the opening and the
  // closing one.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
    return std::string(t.substr(1, t.size() - 2));
  // The spaces on both sides are required: "lint # fast" becomes "lint", while "C# tips" is kept
  // whole.
  if (const auto comment = t.find(" # "); comment != std::string_view::npos)
    return std::string(trim_end_unicode(t.substr(0, comment)));
  if (t.ends_with(" #")) return std::string(trim_end_unicode(t.substr(0, t.size() - 2)));
  return std::string(t);
}

std::optional<std::vector<std::string>> parse_allowed_tools(const FrontmatterMap& frontmatter) {
  const auto found = frontmatter.find("allowed-tools");
  if (found == frontmatter.end()) return std::nullopt;
  auto list = trim_unicode(found->second);
  if (list.size() >= 2 && list.front() == '[' && list.back() == ']') list = list.substr(1, list.size() - 2);
  std::vector<std::string> items;
  while (true) {
    const auto comma = list.find(',');
    auto item = frontmatter_value(trim_unicode(list.substr(0, comma)));
    // Empty items are dropped, so "a,,b" gives two items and "[]" an empty list, which is
    // different from the absent result when the key is not there.
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

std::string_view skill_body_text(std::string_view file) {
  const auto rest = without_byte_order_marks(file);
  if (!rest.starts_with("---")) return rest;
  // The search starts at the line break right after the opening dashes, so an empty block is found
  // too. In "---\nname: a\n---\n\nBody" the match is at 11; skipping its 4 bytes and the line
  // breaks leaves "Body".
  const auto closing = rest.find("\n---", 3);
  if (closing == std::string_view::npos) return rest;
  auto body = rest.substr(closing + 4);
  while (body.starts_with('\r') || body.starts_with('\n')) body.remove_prefix(1);
  return body;
}

}  // namespace quarro::skills
