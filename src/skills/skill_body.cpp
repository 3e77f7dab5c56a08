/*
 * Separates a skill file into frontmatter and body and cuts them to size, for a person's review
 * and for use by a model. Both routes take the body from skill_body_text and cut it with
 * cut_at_limit, so the review shows the same instructions that read_skill_body returns. The latter
 * first requires the file's digest to match the one held in the Skill.
 */
#include "skills/skill_body.h"

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"
#include "skills/frontmatter.h"

namespace quarro::skills {

std::string_view cut_at_limit(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The result can pass the limit by a few bytes: a 3-byte character starting at byte 65535 is
  // kept whole, giving 65538.
  return text.substr(0, utf8_boundary_after(text, limit));
}

std::size_t frontmatter_bytes(std::string_view file) {
  const auto body = skill_body_text(file);
  // The body is the tail of the file, so the difference also counts byte order marks and the line
  // breaks dropped before the body.
  return file.size() - body.size();
}

ReviewText review_text(std::string_view file) {
  const std::size_t split = frontmatter_bytes(file);
  const auto frontmatter = file.substr(0, split);
  const auto body = file.substr(split);
  const auto front_shown = cut_at_limit(frontmatter, kFrontmatterLimit);
  const auto body_shown = cut_at_limit(body);
  ReviewText review;
  review.text = front_shown;
  // Rounds up, so a single hidden byte is announced as 1 KB and not as 0.
  if (front_shown.size() < frontmatter.size())
    review.text += fmt::format("\n[\u2026 the frontmatter goes on for {} KB more \u2026]\n\n",
                               (frontmatter.size() - front_shown.size() + 1023) / 1024);
  review.text += body_shown;
  review.truncated = front_shown.size() < frontmatter.size() || body_shown.size() < body.size();
  return review;
}

std::expected<std::string, std::string> read_skill_body(const Skill& skill) {
  auto bytes = read_skill_file(skill.path);
  if (!bytes)
    return std::unexpected(fmt::format(
        "`{}` could not be read from {} ({}). It may have been moved or deleted since Quarro started.", skill.name,
        skill.path.string(), bytes.error().message()));
  // The hash is taken over the buffer that is returned from below, with no second read in between.
  if (sha256_hex(*bytes) != skill.digest)
    return std::unexpected(fmt::format(
        "`{}` changed since it was approved, so quarro will not use it until it is read and approved again in "
        "Settings.",
        skill.name));
  const auto body = skill_body_text(*bytes);
  const auto kept = cut_at_limit(body);
  if (kept.size() == body.size()) return std::string(body);
  return fmt::format("{}\n\n[Truncated \u2014 this skill is {} KB, over the {} KB limit. The rest is in {}.]", kept,
                     body.size() / 1024, kSkillTextLimit / 1024, skill.path.string());
}

}  // namespace quarro::skills
