// The fixed set of built-in tools that every registry of native tools starts from.
#pragma once

#include <expected>

#include "tools/tool.h"

namespace quarro::tools {

// Registers fresh instances of Read, Write, Edit, Bash, Glob, Grep and WebFetch, in that order;
// stops at the first refusal, keeping the tools registered before it.
std::expected<void, ToolRegistryError> register_native_tools(ToolRegistry& registry);

}  // namespace quarro::tools
