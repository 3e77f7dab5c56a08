/*
 * Sets up the workspace folder and runs tools in it, with a new context for each call over one
 * shared read record and change ledger.
 */
#include "tools_fixture.h"

namespace quarro::test {

namespace fs = std::filesystem;

ToolsFixture::ToolsFixture() {
  root_ = fs::canonical(temp_.path()) / "work";
  fs::create_directories(root_);
}

tools::ToolContext ToolsFixture::context(std::stop_token stop) const {
  // Built on every call, so a test may change trust_ between runs.
  auto policy = std::make_shared<guard::WorkspacePolicy>(
      guard::WorkspacePolicy::create(root_.string(), guard::PermissionRules{}, trust_));
  tools::ToolContext context{root_.string(), std::move(stop), record_, std::move(policy), ledger_};
  context.approved = approved_;
  return context;
}

tools::ToolOutput ToolsFixture::run(const tools::SharedTool& tool, const nlohmann::json& input,
                                    std::stop_token stop) const {
  return tool->call(context(std::move(stop)), input);
}

}  // namespace quarro::test
