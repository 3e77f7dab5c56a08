/*
 * Tests which tools a registry admits, how input is checked against a schema, and when a stop
 * counts as requested. The registry tests build small tools with a chosen name and source,
 * register them, and read the registry back as a list of names, so order is checked along with
 * content. Messages are compared word for word, so rewording one in the tools code means changing
 * it here too. Each test builds its own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "tools/file_tools.h"
#include "tools/native_tools.h"
#include "tools/tool.h"

namespace quarro::tools {
namespace {

using nlohmann::json;

// Only the name and source vary, as the cases turn on these; the other overrides return fixed
// values that no test here checks.
class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, ToolSource source) : name_(std::move(name)), source_(std::move(source)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test"; }
  json input_schema() const override { return json::object(); }
  guard::Risk risk(const json&) const override { return guard::Risk::Read; }
  bool read_only() const override { return true; }
  ToolSource source() const override { return source_; }
  ToolOutput call(const ToolContext&, json) const override { return ToolOutput::ok(""); }

 private:
  std::string name_;
  ToolSource source_;
};

// Keeps the order of tool_definitions(), so comparing two results also compares registration
// order.
std::vector<std::string> names_of(const ToolRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& definition : registry.tool_definitions()) names.push_back(definition.name);
  return names;
}

TEST(ToolRegistry, NamesAreCheckedForShapeAndNamespace) {
  using Kind = ToolRegistryError::Kind;
  struct Case {
    std::string name;
    ToolSource source;
    // Empty when the registration must succeed.
    std::optional<Kind> refusal;
  };
  // Lengths 64 and 65 sit on either side of the limit. The last letter of `caf\xc3\xa9` is two
  // bytes outside the ASCII set, so it is refused. A foreign tool needs the prefix of its own kind
  // of source: `mcp__` alone is enough for an McpSource, one underscore is not, and `mcp__tool` is
  // refused for an ExtensionSource.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), NativeSource{}, std::nullopt},
      {std::string(65, 'a'), NativeSource{}, Kind::InvalidName},
      {"", NativeSource{}, Kind::InvalidName},
      {"has space", NativeSource{}, Kind::InvalidName},
      {"has.dot", NativeSource{}, Kind::InvalidName},
      {"caf\xc3\xa9", NativeSource{}, Kind::InvalidName},
      {"with_under-dash9", NativeSource{}, std::nullopt},
      {"mcp__", McpSource{"server"}, std::nullopt},
      {"mcp__server__tool", McpSource{"server"}, std::nullopt},
      {"mcp_server_tool", McpSource{"server"}, Kind::UnnamespacedForeignTool},
      {"tool", McpSource{"server"}, Kind::UnnamespacedForeignTool},
      {"ext__id__tool", ExtensionSource{"id"}, std::nullopt},
      {"mcp__tool", ExtensionSource{"id"}, Kind::UnnamespacedForeignTool},
  };
  for (const auto& c : cases) {
    // A new registry per case, so the emptiness check after a refusal sees only this case's name.
    ToolRegistry registry;
    auto added = registry.register_tool(std::make_shared<NamedTool>(c.name, c.source));
    if (!c.refusal) {
      EXPECT_TRUE(added) << c.name;
      EXPECT_NE(registry.lookup_tool(c.name), nullptr) << c.name;
    } else {
      ASSERT_FALSE(added) << c.name;
      EXPECT_EQ(added.error().kind, *c.refusal) << c.name;
      EXPECT_TRUE(registry.tool_definitions().empty()) << c.name;
    }
  }
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((ToolRegistryError{ToolRegistryError::Kind::InvalidName, "a b"}.text()),
            "tool name `a b` is invalid: must match ^[a-zA-Z0-9_-]{1,64}$");
  EXPECT_EQ((ToolRegistryError{ToolRegistryError::Kind::UnnamespacedForeignTool, "x"}.text()),
            "tool `x` from a non-native source must be namespaced (mcp__<server>__<tool> or ext__<id>__<tool>)");
}

TEST(ToolRegistry, NativeToolsComeInTheirFixedOrderAndCopiesGrowApart) {
  ToolRegistry registry;
  ASSERT_TRUE(register_native_tools(registry));
  const std::vector<std::string> native = {"Read", "Write", "Edit", "Bash", "Glob", "Grep", "WebFetch"};
  EXPECT_EQ(names_of(registry), native);

  auto again = registry.register_tool(make_read_tool());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a tool named `Read` is already registered");
  EXPECT_EQ(names_of(registry), native);

  // The copy has its own list but shares the tool objects: `load_skill` shows up only in the copy,
  // while looking up `Read` gives the same pointer from both.
  ToolRegistry copy(registry);
  ASSERT_TRUE(copy.register_tool(std::make_shared<NamedTool>("load_skill", NativeSource{})));
  EXPECT_EQ(names_of(copy).back(), "load_skill");
  EXPECT_EQ(names_of(registry), native);
  EXPECT_EQ(copy.lookup_tool("Read"), registry.lookup_tool("Read"));
  EXPECT_EQ(registry.lookup_tool("read"), nullptr);

  // `Read` comes first in the fixed order, so its refusal must leave the other six unregistered.
  ToolRegistry holding_read;
  ASSERT_TRUE(holding_read.register_tool(make_read_tool()));
  auto refused = register_native_tools(holding_read);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ToolRegistryError{ToolRegistryError::Kind::Duplicate, "Read"}));
  EXPECT_EQ(names_of(holding_read), std::vector<std::string>{"Read"});
}

TEST(ValidateToolInput, ComplaintsAgainstTheReadSchema) {
  // Taken from the real tool, so a new field in Read's schema changes the `Allowed:` lists below.
  const json schema = make_read_tool()->input_schema();
  struct Case {
    json input;
    std::optional<std::string> complaint;
  };
  // A whole number written as 2.0 passes as an integer and 2.5 does not. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds, so it is refused as well. A null counts as
  // a wrong type, not as an absent field.
  const std::vector<Case> cases = {
      {json{{"file_path", "a.txt"}}, std::nullopt},
      {json{{"file_path", 3}}, "`file_path` should be a string, got a number"},
      {json::object(), "input is missing required field: `file_path`"},
      {json{{"file_path", "a"}, {"lines", 2}},
       "input has unexpected field: `lines`. Allowed: `file_path`, `limit`, `offset`"},
      {json{{"file_path", "a"}, {"lines", 2}, {"more", 1}},
       "input has unexpected fields: `lines`, `more`. Allowed: `file_path`, `limit`, `offset`"},
      {json{{"file_path", "a"}, {"limit", 2.5}}, "`limit` should be a integer, got a number"},
      {json{{"file_path", "a"}, {"limit", 2.0}}, std::nullopt},
      {json{{"file_path", "a"}, {"limit", 9223372036854775808ULL}}, "`limit` should be a integer, got a number"},
      {json{{"file_path", "a"}, {"offset", nullptr}}, "`offset` should be a integer, got null"},
      {json("a.txt"), "input should be a object, got a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_tool_input(schema, c.input), c.complaint) << c.input.dump();
}

TEST(ValidateToolInput, EnumsItemsNestingAndSeveralMissingFields) {
  const json schema = json::parse(R"({
    "type": "object", "required": ["b", "a", 7],
    "properties": {"mode": {"enum": ["a", "b"]}, "list": {"type": "array", "items": {"type": "object",
      "properties": {"n": {"type": "integer"}}}}}})");
  // Missing fields follow the order of `required`, so `b` precedes `a`, and the 7, not being a
  // string, is passed over.
  EXPECT_EQ(validate_tool_input(schema, json::object()), "input is missing required fields: `b`, `a`");
  // `a` and `b` are not among this schema's properties, yet draw no complaint; only `mode` does.
  EXPECT_EQ(validate_tool_input(schema, json{{"a", 1}, {"b", 1}, {"mode", "c"}}),
            R"(`mode` must be one of ["a", "b"], got "c")");
  // Items count from zero, so the second one is `list[1]`.
  EXPECT_EQ(validate_tool_input(schema, json::parse(R"({"a":1,"b":1,"list":[{"n":1},{"n":"x"}]})")),
            "`list[1].n` should be a integer, got a string");
  // A schema that is empty or not an object sets no constraints, so any input passes.
  EXPECT_EQ(validate_tool_input(json::object(), json(3)), std::nullopt);
  EXPECT_EQ(validate_tool_input(json("not a schema"), json(3)), std::nullopt);
  EXPECT_EQ(field_label(""), "input");
  EXPECT_EQ(field_label("a.b"), "`a.b`");
}

TEST(ValidateToolInput, RequiredStringAcceptsOnlyText) {
  EXPECT_EQ(required_string(json{{"url", ""}}, "url"), "");
  EXPECT_EQ(required_string(json{{"url", 1}}, "url").error(), "`url` is required and must be a string");
  EXPECT_FALSE(required_string(json("url"), "url"));
}

TEST(Cancelled, FiresOnlyForAStopThatWasAsked) {
  std::stop_source asked;
  asked.request_stop();
  EXPECT_TRUE(cancelled(asked.get_token()));
  std::stop_token orphan;
  {
    // Destroyed at the end of the block without a request, which leaves `orphan` with a stop that
    // can no longer come; that must not read as cancelled.
    std::stop_source dropped;
    orphan = dropped.get_token();
  }
  EXPECT_FALSE(cancelled(orphan));
  EXPECT_FALSE(cancelled(std::stop_token{}));
}

}  // namespace
}  // namespace quarro::tools
