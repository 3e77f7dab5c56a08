// A temporary workspace and the ToolContext of a session working in it.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "tools/tool.h"

namespace quarro::tools {

inline void PrintTo(const ToolOutput& output, std::ostream* out) {
  *out << (output.is_error ? "error: " : "ok: ") << ::testing::PrintToString(output.content);
}

}  // namespace quarro::tools

namespace quarro::test {

class ToolsFixture : public ::testing::Test {
 protected:
  ToolsFixture();

  const std::filesystem::path& root() const { return root_; }
  // The workspace path of a relative name.
  std::filesystem::path at(const std::string& name) const { return root_ / name; }
  tools::ToolContext context(std::stop_token stop = {}) const;
  tools::ToolOutput run(const tools::SharedTool& tool, const nlohmann::json& input, std::stop_token stop = {}) const;

  std::shared_ptr<tools::ReadRecord> record_ = std::make_shared<tools::ReadRecord>();
  std::shared_ptr<changes::ChangeLedger> ledger_ = std::make_shared<changes::ChangeLedger>();
  // Calls run as the person approved them; otherwise as the guard allowed them unasked (confined).
  bool approved_ = false;
  guard::TrustLevel trust_ = guard::TrustLevel::guarded;

 private:
  TempDir temp_;
  std::filesystem::path root_;
};

}  // namespace quarro::test
