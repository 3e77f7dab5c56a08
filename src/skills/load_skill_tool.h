// The `load_skill` tool: a native session's model fetches the instructions of a skill it was offered.
#pragma once

#include <memory>

#include "skills/discovery.h"
#include "tools/tool.h"

namespace quarro::skills {

// Answers from the discovery its session started with; later approvals, switches and new files wait
// for the next session. The body is read from the file at each call.
class LoadSkillTool : public tools::Tool {
 public:
  explicit LoadSkillTool(std::shared_ptr<const SkillDiscovery> discovery);

  std::string name() const override { return "load_skill"; }
  std::string description() const override { return description_; }
  nlohmann::json input_schema() const override;
  guard::Risk risk(const nlohmann::json&) const override { return guard::Risk::Read; }
  bool read_only() const override { return true; }
  tools::ToolOutput call(const tools::ToolContext& context, nlohmann::json input) const override;

 private:
  std::shared_ptr<const SkillDiscovery> discovery_;
  std::string description_;
};

// "There is no skill called `{}`. Available: {}." with the offered names, or "(none)".
std::string no_such_skill(const SkillDiscovery& discovery, std::string_view name);

}  // namespace quarro::skills
