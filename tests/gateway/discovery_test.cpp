/*
 * Checks how a provider's model listing becomes the rows, prices and quirks the gateway works
 * with. Two tests call the filters directly, one for models that cannot chat and one for dated
 * duplicates of a base model. Two more run list_provider_models through an HttpProvider against a
 * fake server, whose replies must be queued before the call; prices and quirks are then read back
 * from that same provider, because listing leaves them there. The last test settles which base
 * addresses may receive a key.
 */
#include "gateway/discovery.h"

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"

namespace quarro::gateway {
namespace {

// An endpoint whose models are listed by asking it.
Endpoint listed_endpoint(std::string id, std::string base_url, Protocol protocol, DiscoveryMode discovery,
                         AuthMode::Kind auth) {
  Endpoint e;
  e.id = std::move(id);
  e.base_url = std::move(base_url);
  e.protocol = protocol;
  e.discovery = discovery;
  e.auth = AuthMode{auth, {}};
  return e;
}

// Matching ignores case, since Text-Embedding-3-Small must go, and looks beyond the start of the
// id, since x-realtime-preview must go too.
TEST(Discovery, NonChatModelsAreDropped) {
  for (const char* id : {"Text-Embedding-3-Small", "embed-english", "Nomic-Embed-Text", "whisper-1", "tts-1", "dall-e-3",
                         "gpt-image-1", "sora-2", "omni-moderation-latest", "flux-dev", "rerank-english", "bge-large",
                         "babbage-002", "davinci-002", "x-mini-tts", "x-transcribe", "x-realtime-preview",
                         "x-audio-preview", "x-embedding-large", "x-rerank-lite"})
    EXPECT_FALSE(is_chat_model(id)) << id;
  // A bare tts stays while tts-1 and x-mini-tts go, so the word without a hyphen is not enough. An
  // empty id passes this filter as well.
  for (const char* id : {"tts", "o3", "", "gpt-5"}) EXPECT_TRUE(is_chat_model(id)) << id;
}

TEST(Discovery, DatedAliasesHideOnlyBehindTheirExactBase) {
  auto ids = [](std::vector<std::string> listed) {
    std::vector<ModelInfo> rows;
    for (auto& id : listed) rows.push_back(ModelInfo{id, id});
    std::vector<std::string> kept;
    for (auto& row : drop_dated_aliases(rows)) kept.push_back(row.id);
    return kept;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({"base-model", "base-model-0101"}), V{"base-model"});
  // With no base in the list, the dated id is the one row left for that model, so it must stay.
  EXPECT_EQ(ids({"base-model-0101"}), V{"base-model-0101"});
  EXPECT_EQ(ids({"base-model", "base-model-20250101", "base-model-2025-01-01"}), V{"base-model"});
  // Five digits, or a date without leading zeros, do not count as a date suffix, so these ids stay
  // as models of their own.
  EXPECT_EQ(ids({"base-model", "base-model-12345", "base-model-2025-1-1"}),
            (V{"base-model", "base-model-12345", "base-model-2025-1-1"}));
  // The base must match in case too: Base-Model does not hide base-model-0101.
  EXPECT_EQ(ids({"Base-Model", "base-model-0101"}), (V{"Base-Model", "base-model-0101"}));
}

TEST(Discovery, AnthropicListingsFollowPagesAndKeepPrices) {
  test::FakeProvider fake;
  fake.push_reply("/v1/models", test::FakeReply::json(200, R"({"data":[{"id":"a","display_name":"A",
      "pricing":{"prompt":"0.000003","completion":"0.000015"}}],"has_more":true,"last_id":"a"})"));
  fake.push_reply("/v1/models", test::FakeReply::json(200, R"({"data":[{"id":"b","pricing":{"prompt":"-1"}}],"has_more":false})"));
  // The extra slashes must be trimmed before the path is joined, as the request is expected at
  // exactly /v1/models.
  HttpProvider provider(listed_endpoint("anthropic", fake.url() + "/v1///", Protocol::Anthropic,
                                       DiscoveryMode::AnthropicModels, AuthMode::Kind::XApiKey),
                        "k");
  auto rows = list_provider_models(provider);
  ASSERT_TRUE(rows) << gateway_error_text(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  // Prices are listed per token and kept per million tokens: 0.000003 times 1,000,000 gives 3.0.
  EXPECT_EQ((*rows)[0].input_per_m, 3.0);
  EXPECT_EQ((*rows)[0].output_per_m, 15.0);
  // A listed price of -1 is read as no price, not as a negative rate.
  EXPECT_EQ((*rows)[1].input_per_m, std::nullopt);
  EXPECT_EQ(provider.discovered_price("a"), (RateEntry{3.0, 15.0, {}, {}, {}}));
  EXPECT_EQ(provider.discovered_price("b"), std::nullopt);
  EXPECT_EQ(provider.quirks_for("a")->tool_call_style, ToolCallStyle::ToolInterface);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[1].header("x-api-key"), "k");

  fake.push_reply("/v1/models", test::FakeReply::json(401, "no"));
  auto refused = list_provider_models(provider);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::api(401, "no"));
}

// Windows above 32 bits must clamp, not wrap: 4294967396 is 2^32 + 100 and would wrap to a window
// of 100. A negative or fractional count gives 0 in the row and no quirk at all.
TEST(Discovery, ListedContextWindowsSaturate) {
  struct Row {
    const char* max_input_tokens;
    std::uint32_t context_window;
    std::optional<std::uint32_t> quirk;
  };
  for (const Row& row : {Row{"200000", 200000, 200000}, Row{"4294967295", 4294967295u, 4294967295u},
                         Row{"4294967396", 4294967295u, 4294967295u}, Row{"1099511627776", 4294967295u, 4294967295u},
                         Row{"-1", 0, std::nullopt}, Row{"1.5", 0, std::nullopt}}) {
    test::FakeProvider fake;
    fake.push_reply("/v1/models", test::FakeReply::json(200, std::string(R"({"data":[{"id":"m","max_input_tokens":)") +
                                                                 row.max_input_tokens + "}]}"));
    HttpProvider provider(
        listed_endpoint("fakeprov", fake.url() + "/v1", Protocol::OpenAi, DiscoveryMode::OpenAiModels, AuthMode::Kind::None),
        "");
    auto rows = list_provider_models(provider);
    ASSERT_TRUE(rows) << gateway_error_text(rows.error());
    ASSERT_EQ(rows->size(), 1u) << row.max_input_tokens;
    EXPECT_EQ((*rows)[0].context_window, row.context_window) << row.max_input_tokens;
    EXPECT_EQ(provider.quirks_for("m")->context_window, row.quirk) << row.max_input_tokens;
  }
}

TEST(Discovery, KeysTravelOnlyOverHttpsOrToThisComputer) {
  for (const char* url : {"https://x.example/v1", "http://localhost:1234/v1", "http://127.0.0.1/v1", "http://[::1]:8/v1"})
    EXPECT_TRUE(key_may_travel_to(url)) << url;
  for (const char* url : {"http://x.example/v1", "http://127.0.0.1.example/v1", "http://localhost.example", "ftp://x"})
    EXPECT_FALSE(key_may_travel_to(url)) << url;
}

}  // namespace
}  // namespace quarro::gateway
