// The frontmatter block that opens a SKILL.md file, and the body that follows it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarro::skills {

// Keys as written (case-sensitive) to their values; a key written again replaces the earlier value.
using FrontmatterMap = std::map<std::string, std::string, std::less<>>;

// The key/value lines between the opening and closing "---" lines: plain values, block values ("|", ">"
// and their -/+ forms, lines joined by one space) and keys with an empty value whose indented lines are
// passed over. Errors are the skip reasons "does not start with a `---` frontmatter block" and
// "the `---` frontmatter block is never closed". Leading U+FEFF characters are ignored.
std::expected<FrontmatterMap, std::string> read_frontmatter(std::string_view text);

// One value as written after its key: the text between matching quotes taken as it stands, otherwise
// trimmed and cut before a " # " comment (or a trailing " #").
std::string frontmatter_value(std::string_view raw);

// The `allowed-tools` list: absent without the key; "[a, 'b']" and "a, b" give the same items.
std::optional<std::vector<std::string>> parse_allowed_tools(const FrontmatterMap& frontmatter);

// The instructions after the frontmatter, as a model reads them: from after the first "\n---" that
// follows the opening dashes, without the line breaks that begin it; the whole text when the file does
// not open with "---" or the block is never closed. Leading U+FEFF characters are dropped.
std::string_view skill_body_text(std::string_view file);

}  // namespace quarro::skills
