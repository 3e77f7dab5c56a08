/*
 * Runs one maker at a time and registers its result before calling the next, so a refusal leaves
 * the later tools unmade; this order is also the order of tool_definitions().
 */
#include "tools/native_tools.h"

#include "base/try.h"
#include "tools/bash_tool.h"
#include "tools/file_tools.h"
#include "tools/search_tools.h"
#include "tools/web_fetch.h"

namespace quarro::tools {

std::expected<void, ToolRegistryError> register_native_tools(ToolRegistry& registry) {
  for (auto make : {make_read_tool, make_write_tool, make_edit_tool, make_bash_tool, make_glob_tool, make_grep_tool}) {
    QUARRO_TRY(registry.register_tool(make()));
  }
  return registry.register_tool(make_web_fetch_tool());
}

}  // namespace quarro::tools
