/*
 * Hands a model the instructions of one offered skill, found by name in a fixed discovery result.
 * The available names are written into the description once, at construction, whereas the file is
 * read and checked against its digest on each call through read_skill_body. Each failure comes
 * back as an error output whose text tells the model what went wrong.
 */
#include "skills/load_skill_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "skills/skill_body.h"

namespace quarro::skills {

std::string no_such_skill(const SkillDiscovery& discovery, std::string_view name) {
  const auto names = offered_names(discovery);
  return fmt::format("There is no skill called `{}`. Available: {}.", name,
                     names.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(names, ", ")));
}

// The pointer must not be null. The description reads discovery_, not the moved-from parameter,
// and so relies on discovery_ being declared first in the class.
LoadSkillTool::LoadSkillTool(std::shared_ptr<const SkillDiscovery> discovery)
    : discovery_(std::move(discovery)),
      description_(fmt::format(
          "Load the full instructions for one of the skills listed in your system prompt. Call this BEFORE following "
          "a skill \u2014 the one-line description is not enough to work from. Available: {}.",
          fmt::join(offered_names(*discovery_), ", "))) {}

nlohmann::json LoadSkillTool::input_schema() const {
  return tools::object_schema(
      {{"name", tools::schema_property("string", "The skill's name, exactly as listed in the system prompt.")}},
      {"name"});
}

tools::ToolOutput LoadSkillTool::call(const tools::ToolContext&, nlohmann::json input) const {
  std::string name;
  // Input that is no object, or a name that is no string, leaves the name empty and gets the same
  // error as a blank one. Trimming matches the stored names, which are trimmed too.
  if (input.is_object())
    if (auto given = input.find("name"); given != input.end() && given->is_string())
      name = std::string(trim_unicode(given->get_ref<const std::string&>()));
  if (name.empty()) return tools::ToolOutput::error("`name` is required \u2014 pass a skill name from your system prompt.");
  const Skill* skill = find_offered(*discovery_, name);
  if (!skill) return tools::ToolOutput::error(no_such_skill(*discovery_, name));
  auto body = read_skill_body(*skill);
  if (!body) return tools::ToolOutput::error(std::move(body.error()));
  return tools::ToolOutput::ok(std::move(*body));
}

}  // namespace quarro::skills
