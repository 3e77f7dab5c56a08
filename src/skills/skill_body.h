// A skill's instructions as a model or the composer receives them: from the approved bytes only, cut to size.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "skills/discovery.h"

namespace quarro::skills {

// Bodies and previews longer than this are cut.
inline constexpr std::size_t kSkillTextLimit = 65536;

// The longest start of `text` that ends on a character boundary and holds every character beginning
// before byte `limit`.
std::string_view cut_at_limit(std::string_view text, std::size_t limit = kSkillTextLimit);

// The body of the file as it is now, without its frontmatter, with a note naming the file when it is cut.
// The bytes read are hashed, and anything but the digest discovery approved is refused, so an edit after
// approval never reaches a model. Errors: "`{}` could not be read from {} ({}). …" and the changed-skill
// sentence.
std::expected<std::string, std::string> read_skill_body(const Skill& skill);

}  // namespace quarro::skills
