// A skill's instructions as a model or the composer receives them: from the approved bytes only, cut to size.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "skills/discovery.h"

namespace quarro::skills {

// Bodies longer than this are cut, for the model and in the review alike.
inline constexpr std::size_t kSkillTextLimit = 65536;

// A frontmatter longer than this makes the skill unusable: the review must show the body whole.
inline constexpr std::size_t kFrontmatterLimit = 16384;

// The longest start of `text` that ends on a character boundary and holds every character beginning
// before byte `limit`.
std::string_view cut_at_limit(std::string_view text, std::size_t limit = kSkillTextLimit);

// The bytes of the frontmatter block that opens `file` (its "---" lines included); 0 without one.
std::size_t frontmatter_bytes(std::string_view file);

// What the person reviews before approving: the frontmatter, cut to kFrontmatterLimit with a note,
// then the body as a model will receive it (cut to kSkillTextLimit), never left out.
struct ReviewText {
  std::string text;
  bool truncated = false;  // some of the file is not shown
};
ReviewText review_text(std::string_view file);

// The body of the file as it is now, without its frontmatter, with a note naming the file when it is cut.
// The bytes read are hashed, and anything but the digest discovery approved is refused, so an edit after
// approval never reaches a model. Errors: "`{}` could not be read from {} ({}). …" and the changed-skill
// sentence.
std::expected<std::string, std::string> read_skill_body(const Skill& skill);

}  // namespace quarro::skills
