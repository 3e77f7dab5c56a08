// The tool interface, the registry of tools by name, the input check against a tool's schema, and
// what a call receives (ToolContext) and answers (ToolOutput).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/rw_guarded.h"
#include "changes/ledger.h"
#include "changes/opening_sweep.h"
#include "gateway/chat_types.h"
#include "guard/harness_event.h"
#include "guard/risk.h"
#include "guard/workspace_policy.h"

namespace quarro::tools {

struct ToolOutput {
  std::string content;
  bool is_error = false;

  static ToolOutput ok(std::string content) { return {std::move(content), false}; }
  static ToolOutput error(std::string content) { return {std::move(content), true}; }
  bool operator==(const ToolOutput&) const = default;
};

struct NativeSource {
  bool operator==(const NativeSource&) const = default;
};
struct McpSource {
  std::string server;
  bool operator==(const McpSource&) const = default;
};
struct ExtensionSource {
  std::string id;
  bool operator==(const ExtensionSource&) const = default;
};
using ToolSource = std::variant<NativeSource, McpSource, ExtensionSource>;

struct FileStamp {
  std::uint64_t size = 0;
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const Time&) const = default;
  };
  std::optional<Time> modified;  // nullopt when the system reports none
  bool operator==(const FileStamp&) const = default;
};

// A session's record of the files its tools read or wrote, by resolved path, with their stamps then.
// Paths compare component by component. Entries are added or replaced, never removed.
using ReadRecord = RwGuarded<std::map<std::filesystem::path, FileStamp>>;

// What a sub-agent needs to attach itself to the session whose call starts it.
struct AgentLink {
  std::string tool_use_id;                    // the call being run
  std::optional<std::uint32_t> report_budget;  // tokens the sub-agent's report should fit in
  Sender<guard::HarnessEvent> events;          // the calling session's events
  bool parent_local = false;                   // the calling session's model runs on this computer
  std::shared_ptr<std::atomic<bool>> unconfined_told{};  // the calling session's, handed on to the seat
  std::shared_ptr<changes::OpeningSweep> opening{};      // the calling session's, handed on to the seat
};

struct ToolContext {
  std::string workspace;  // working folder of commands and base of relative paths
  std::stop_token stop;   // the session's stop signal
  std::shared_ptr<ReadRecord> read_record;
  std::shared_ptr<const guard::WorkspacePolicy> policy;  // its root confines every path a tool touches
  std::shared_ptr<changes::ChangeLedger> ledger;
  // The session the tool's changes are recorded for.
  changes::SessionMark session = 0;
  // Filled by the native turn loop for every call; only the Agent tool reads it.
  std::optional<AgentLink> agent_link{};
  // The person approved this call (now or by a remembered answer); what the guard allowed unasked is
  // confined by the Bash tool.
  bool approved = false;
};

// One tool. Held shared: the registry, the turn loop and a running call may hold it at once, so
// every operation is const. `call` does the whole call on the calling thread.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual nlohmann::json input_schema() const = 0;
  virtual guard::Risk risk(const nlohmann::json& input) const = 0;
  virtual bool read_only() const = 0;
  // Every change the tool makes to files it records in the ledger itself, from what it read and wrote
  // (or it makes none): while a turn's only writers are such tools, what else changes is not theirs.
  virtual bool records_its_changes() const { return read_only(); }
  virtual ToolSource source() const { return NativeSource{}; }
  virtual ToolOutput call(const ToolContext& context, nlohmann::json input) const = 0;
  gateway::ToolDef definition() const { return {name(), description(), input_schema()}; }
};

using SharedTool = std::shared_ptr<const Tool>;

struct ToolRegistryError {
  enum class Kind { Duplicate, InvalidName, UnnamespacedForeignTool } kind;
  std::string name;
  std::string text() const;
  bool operator==(const ToolRegistryError&) const = default;
};

// The tools of one scope by name, in registration order. Locks are taken map first, then order,
// and never held while a tool runs.
class ToolRegistry {
 public:
  ToolRegistry() = default;
  // A new registry holding the same tools in the same order; later registrations stay apart.
  ToolRegistry(const ToolRegistry& other);
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  std::expected<void, ToolRegistryError> register_tool(SharedTool tool);
  std::vector<gateway::ToolDef> tool_definitions() const;
  SharedTool lookup_tool(std::string_view name) const;

 private:
  RwGuarded<std::map<std::string, SharedTool, std::less<>>> tools_;
  RwGuarded<std::vector<std::string>> order_;
};

// The first complaint about `value` against the JSON schema, or nothing. `path` is the position of
// value in the whole input; callers pass "".
std::optional<std::string> validate_tool_input(const nlohmann::json& schema, const nlohmann::json& value,
                                               std::string_view path = {});

// "input" for the empty path, otherwise the path in backticks.
std::string field_label(std::string_view path);

// The string member `key`, or "`{key}` is required and must be a string".
std::expected<std::string, std::string> required_string(const nlohmann::json& input, std::string_view key);

// The member when it is a JSON integer of 0 or more (3.0 written with a fraction counts as absent).
std::optional<std::uint64_t> whole_number(const nlohmann::json& input, std::string_view key);

// A schema member {"type", "description"}; the description only when given.
nlohmann::json schema_property(std::string_view type, std::optional<std::string_view> description = std::nullopt);

// {"type": "object", "properties", "required", "additionalProperties": false}.
nlohmann::json object_schema(nlohmann::json properties, nlohmann::json required);

// Whether the session was stopped. A stop source dropped without being asked to stop never counts.
bool cancelled(const std::stop_token& stop);

}  // namespace quarro::tools

namespace quarro::tools {

// Tool output as a model reads it: "<untrusted_content tool=\"{name}\">\n{text}\n</untrusted_content>",
// the name kept to 64 of [A-Za-z0-9._-], and any closing tag inside the text defused.
std::string wrap_untrusted(std::string_view tool, std::string_view text);

}  // namespace quarro::tools
