// The built-in catalogue, endpoint records, provider kinds, model rows and memory fit.
#include <gtest/gtest.h>

#include "base/json.h"
#include "gateway/catalog.h"
#include "gateway/model_info.h"
#include "gateway/provider_kind.h"
#include "gateway/resident.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// The checks below pick endpoints by position, so the full id list is compared first: an entry
// added or moved in the catalogue shifts indices such as 7 (kimi) and 9 (ollama).
TEST(Catalog, BuiltInEndpoints) {
  const auto endpoints = builtin_endpoints();
  std::vector<std::string> ids;
  for (const auto& e : endpoints) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "openai", "glm", "glm-coding", "glm-anthropic", "deepseek",
                                           "deepseek-anthropic", "kimi", "qwen", "ollama", "lm-studio", "openrouter",
                                           "groq"}));
  for (const auto& e : endpoints) EXPECT_EQ(e.enabled, e.id != "qwen" && e.id != "openrouter") << e.id;
  // No model id routes to two endpoints.
  std::set<std::string> model_ids;
  for (const auto& e : endpoints) {
    // insert() reports false for an id already in the set, so a model listed twice inside one
    // endpoint fails here as well.
    for (const auto& m : e.static_models) EXPECT_TRUE(model_ids.insert(m.id).second) << m.id;
  }
  EXPECT_EQ(endpoints[7].base_url, "https://api.moonshot.ai/v1");
  EXPECT_EQ(endpoints[7].static_models[0], (StaticModel{"kimi-k3", "Kimi K3", 1048576}));
  // A model whose window is not recorded keeps nullopt here; its row later shows 0, as
  // StaticModelInfos checks.
  EXPECT_EQ(endpoints[1].static_models[0].context_window, std::nullopt);
  // glm-anthropic has no credential id of its own: it takes glm first, then glm-coding, and the
  // comparison fixes that order.
  EXPECT_EQ(credential_ids_of(endpoints[4]), (std::vector<std::string_view>{"glm", "glm-coding"}));
  EXPECT_EQ(credential_ids_of(endpoints[0]), (std::vector<std::string_view>{"anthropic"}));
  EXPECT_TRUE(endpoints[3].plan_backed);
  EXPECT_EQ(endpoints[9].protocol, Protocol::OpenAi);
  EXPECT_TRUE(endpoints[9].is_local);
}

TEST(Catalog, EndpointReading) {
  const std::string minimal =
      R"({"id":"x","label":"X","protocol":"OpenAI","base_url":"http://h","auth":{"type":"bearer","name":"n"},"discovery":"static","_note":1,"other":[1]})";
  auto e = read_endpoints("[" + minimal + "]");
  ASSERT_TRUE(e) << e.error();
  // The minimal record leaves out extra_headers, static_models and enabled, which read as empty,
  // empty and true. Its unknown members `_note` and `other` are ignored.
  EXPECT_TRUE((*e)[0].extra_headers.empty());
  EXPECT_TRUE((*e)[0].static_models.empty());
  EXPECT_TRUE((*e)[0].enabled);
  // The stray name in a bearer auth is dropped; the header kind below is the one that needs it.
  EXPECT_EQ((*e)[0].auth, (AuthMode{AuthMode::Kind::Bearer, {}}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Messages are compared word for word. The five-element array is refused for its length because
  // discovery, the sixth field, has no default.
  const std::vector<Case> cases{
      {R"([{"id":"x","label":"X","protocol":"OpenAI","base_url":"h","auth":{"type":"none"}}])", "missing field `discovery`"},
      {R"([{"id":"x","id":"y","label":"X","protocol":"OpenAI","base_url":"h","auth":{"type":"none"},"discovery":"static"}])",
       "duplicate field `id`"},
      {R"([["x","X","OpenAI","h",{"type":"none"}]])", "invalid length 5, expected struct Endpoint with 12 elements"},
      {R"([{"id":"x","label":"X","protocol":"openai","base_url":"h","auth":{"type":"none"},"discovery":"static"}])",
       "unknown variant `openai`, expected `Anthropic` or `OpenAI`"},
  };
  for (const auto& c : cases) {
    auto result = read_endpoints(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error);
  }
  // Six positional elements are enough, the rest being optional, and a variant may also be written
  // as an object holding null.
  auto array_form = read_endpoints(R"([["x","X",{"OpenAI":null},"h",{"type":"header","name":"api-key"},"ollama_tags"]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ((*array_form)[0].auth, (AuthMode{AuthMode::Kind::Header, "api-key"}));
  EXPECT_EQ(read_auth_mode(json{{"type", "header"}}).error(), "missing field `name`");
  // 4294967296 is 2^32, one more than 32 bits hold. Reading refuses it, whereas
  // saturating_context_window clamps such a value.
  EXPECT_FALSE(read_static_model(json{{"id", "a"}, {"name", "b"}, {"context_window", 4294967296ULL}}).has_value());
}

// Whole trailing /v1 segments are removed, repeated ones and a final slash included. /v10 and
// /v1beta stay because the segment must match exactly.
TEST(Catalog, NativeRoot) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434"}, {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434"},
      {"http://h/v1/v1/", "http://h"},                           {"https://h/api/v1", "https://h/api"},
      {"http://h/v10", "http://h/v10"},                          {"http://h/v1beta", "http://h/v1beta"},
      {"", ""},                                                  {"/v1", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(native_root(in), out) << in;
}

// Input is trimmed and lowercased, accented letters included, before aliases such as zhipu or
// claude are looked up. An unrecognised name is printed back in that lowercased form.
TEST(ProviderKinds, Parsing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {" OPENAI ", "openai"}, {"Local", "lm-studio"}, {"lmstudio", "lm-studio"}, {"ZHIPU", "glm"},
      {"Groq", "groq"},       {"", ""},               {"glm-coding", "glm-coding"}, {"Claude", "anthropic"},
      {"ÉCOLE", "école"},
  };
  for (const auto& [in, printed] : cases) EXPECT_EQ(provider_kind_name(parse_provider_kind(in)), printed) << in;
  EXPECT_EQ(parse_provider_kind("Groq").known, ProviderKind::Known::Custom);
  EXPECT_EQ(parse_provider_kind("deep-seek"), (ProviderKind{ProviderKind::Known::DeepSeek, {}}));
}

TEST(ModelFit, Classify) {
  using S = ModelFit::State;
  constexpr std::uint64_t k16 = 17179869184ULL, k8 = 8589934592ULL;
  struct Case {
    std::optional<std::uint64_t> size, memory;
    ModelFit fit;
  };
  // The need is the file size plus a fifth: 10,000,000,000 becomes 12,000,000,000. Fits carries
  // zeros instead of sizes, and a missing size or a missing or zero memory gives the default
  // state, printed as unknown.
  const std::vector<Case> cases{
      {4'700'000'000ULL, k16, {S::Fits, 0, 0}},
      {10'000'000'000ULL, k16, {S::Tight, 12'000'000'000ULL, k16}},
      {11'000'000'000ULL, k16, {S::TooBig, 13'200'000'000ULL, k16}},
      {2'000'000'000ULL, k8, {S::Tight, 2'400'000'000ULL, k8}},
      {1ULL, 3'000'000'000ULL, {S::TooBig, 1, 3'000'000'000ULL}},
      {std::nullopt, k16, {}},
      {1ULL, std::nullopt, {}},
      {1ULL, 0ULL, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_fit(c.size, c.memory), c.fit);
  EXPECT_EQ(to_json_text(model_fit_to_json({S::Tight, 1, 2})), R"({"state":"tight","needs_bytes":1,"have_bytes":2})");
  EXPECT_EQ(to_json_text(model_fit_to_json({})), R"({"state":"unknown"})");
  EXPECT_EQ(saturating_context_window(1ULL << 40), 4294967295u);
}

// Protocol and provider in a row come from the endpoint, id and name from the model. Values that
// are not known are written as null, not left out.
TEST(ModelRows, StaticModelInfos) {
  Endpoint e;
  e.id = "anthropic";
  e.protocol = Protocol::Anthropic;
  e.static_models = {{"a", "A", 200000}, {"b", "B", std::nullopt}};
  const auto rows = static_model_infos(e);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(to_json_text(model_info_to_json(rows[0])),
            R"({"id":"a","name":"A","protocol":"Anthropic","provider":"anthropic","context_window":200000,"supports_streaming":true,"size_bytes":null,"fit":null,"input_per_m":null,"output_per_m":null})");
  EXPECT_EQ(rows[1].context_window, 0u);
}

TEST(Memory, Labels) {
  EXPECT_EQ(memory_label(17179869184ULL), "16 GB");
  EXPECT_EQ(memory_label(25769803776ULL), "24 GB");
  // 600,000,000 bytes are about 0.56 of a binary gigabyte, so 16.56 rounds up to 17.
  EXPECT_EQ(memory_label(16ULL * 1073741824 + 600'000'000ULL), "17 GB");
  EXPECT_EQ(memory_label(1073741824ULL * 5 / 2), "2 GB");  // halfway goes to the even neighbour
}

}  // namespace
}  // namespace quarro::gateway
