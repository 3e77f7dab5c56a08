/*
 * Checks what the Claude CLI is started with for a given model: the notice, the environment
 * variables and the cost basis. A test fills the provider list through serve, puts keys into an
 * in-memory keyring through store_key, then calls claude_cli_route with a model id and compares
 * the fields of the route. The providers tell which endpoint serves the model, and the keyring
 * decides whether a token joins the address in the environment. Keys must be stored before the
 * route is asked for, since the outcome follows from the keys held at that moment.
 */
#include "gateway/claude_route.h"

#include <gtest/gtest.h>

#include "gateway/keys.h"
#include "platform/in_memory_keyring.h"
#include "temp_dir.h"

namespace quarro::gateway {
namespace {

using store::CostBasis;
using Env = std::map<std::string, std::string>;

// A provider that has lost its endpoint record; everything else is never reached by the route.
class EndpointlessProvider final : public Provider {
 public:
  ProviderKind kind() const override { return provider_kind_from_name("bare"); }
  const std::string& label() const override { return label_; }
  // The model has to be listed here, or the route would stop at "not served by any configured
  // provider" and never get as far as the missing endpoint.
  std::vector<ModelInfo> models() const override { return {ModelInfo{"bare-model", "Bare"}}; }
  bool is_local() const override { return false; }
  std::expected<std::vector<ModelInfo>, GatewayError> discover(std::stop_token) override { return models(); }
  const Endpoint* endpoint() const override { return nullptr; }
  std::vector<std::pair<std::string, RateEntry>> discovered_prices() const override { return {}; }
  void note_text_tool_calls(const std::string&) override {}
  ModelQuirks model_quirks(const std::string&) const override { return {}; }
  std::expected<ChatResponse, GatewayError> chat(ChatRequest, std::stop_token) override {
    return std::unexpected(GatewayError::other("unused"));
  }
  std::expected<StreamReceiver, GatewayError> chat_stream(const ChatRequest&, std::stop_token, std::optional<std::chrono::steady_clock::time_point>) override {
    return std::unexpected(GatewayError::other("unused"));
  }

 private:
  std::string label_ = "Bare";
};

// Builds an endpoint that speaks the Anthropic protocol and serves one model, the id by which a
// route finds it. The label is fixed because the expected notices quote it, and is_local keeps its
// default unless the test sets it.
Endpoint endpoint_for(std::string id, std::string base_url, AuthMode::Kind auth, std::string model) {
  Endpoint e;
  e.id = std::move(id);
  e.label = "Routed (Test)";
  e.protocol = Protocol::Anthropic;
  e.base_url = std::move(base_url);
  e.auth = AuthMode{auth, {}};
  e.static_models = {{std::move(model), "Routed", {}}};
  return e;
}

// Copies the built-in record with this id. An unknown id is recorded as a failure but does not
// stop the caller, which gets an empty endpoint back and should check a field before relying on
// it.
Endpoint builtin(std::string_view id) {
  for (auto& e : builtin_endpoints())
    if (e.id == id) return e;
  ADD_FAILURE() << "no built-in endpoint " << id;
  return {};
}

// The keyring and the key presence folder are set for the whole process. The members are
// initialized before the constructor's body runs, so both are ready to be installed there, and a
// fresh fixture for each test means that no key carries over from one test to the next.
class ClaudeRouteTest : public ::testing::Test {
 protected:
  ClaudeRouteTest() {
    platform::set_keyring(keyring);
    set_key_presence_folder(temp.path());
  }
  // This body runs before the members are destroyed, so the folder setting is dropped while the
  // temporary directory object still exists.
  ~ClaudeRouteTest() override { set_key_presence_folder({}); }
  void serve(Endpoint endpoint) { providers.push_back(std::make_shared<HttpEndpointProvider>(std::move(endpoint), "")); }
  // A failed assertion here returns from this helper alone: the failure is recorded, but the
  // calling test carries on without the key.
  void store_key(std::string_view id, std::string_view key) { ASSERT_TRUE(store_api_key(id, key)); }

  test::TempDir temp;
  std::shared_ptr<platform::InMemoryKeyring> keyring = platform::make_in_memory_keyring();
  ProviderList providers;
};

TEST_F(ClaudeRouteTest, TheCliAccountAndMissingRoutesInheritNothing) {
  providers.push_back(std::make_shared<EndpointlessProvider>());
  Endpoint hosted = endpoint_for("anthropic", "https://api.anthropic.com/v1", AuthMode::Kind::XApiKey, "claude-full-1");
  serve(hosted);
  serve(endpoint_for("mirror", "https://proxy.example/api.anthropic.com/v1", AuthMode::Kind::Bearer, "mirror-model"));
  store_key("anthropic", "sk-stored");
  store_key("mirror", "sk-mirror");

  const std::string own = " runs on the account the Claude CLI is signed in to — priced at API rates for comparison, "
                          "not billed per token.";
  // Two outcomes share the empty environment. A model run on the CLI's own account is
  // ApiEquivalent, while one with no provider or no endpoint is Unrecorded. The short names are
  // matched by case: `sonnet` needs no provider, but `Sonnet` is looked up like any other id and
  // found nowhere.
  struct Case {
    std::string model;
    std::string notice;
    CostBasis basis;
  } cases[] = {
      {"sonnet", "`sonnet`" + own, CostBasis::ApiEquivalent},
      {"fable", "`fable`" + own, CostBasis::ApiEquivalent},
      {"Sonnet",
       "`Sonnet` is not served by any configured provider — running with no provider environment at all rather than "
       "inheriting one.",
       CostBasis::Unrecorded},
      {"bare-model", "`bare-model` has no endpoint to route to.", CostBasis::Unrecorded},
      // A stored Anthropic key is never handed to the child: the CLI uses its own sign-in.
      {"claude-full-1", "`claude-full-1`" + own, CostBasis::ApiEquivalent},
      {"mirror-model", "`mirror-model`" + own, CostBasis::ApiEquivalent},
  };
  for (const auto& c : cases) {
    ClaudeCliRoute route = claude_cli_route(c.model, providers);
    EXPECT_EQ(route.notice, c.notice) << c.model;
    // The whole map is compared, so a stored key or an address that slipped in under some variable
    // name would fail here.
    EXPECT_EQ(route.env, Env{}) << c.model;
    EXPECT_EQ(route.cost_basis, c.basis) << c.model;
  }
  EXPECT_EQ(claude_cli_route("sonnet", {}).cost_basis, CostBasis::ApiEquivalent) << "no provider is looked up";
}

TEST_F(ClaudeRouteTest, LocalEndpointsRunOnThisMachineWhateverTheKey) {
  Endpoint local = endpoint_for("box", "http://127.0.0.1:1234/v1", AuthMode::Kind::XApiKey, "local-model");
  // Being local is a flag on the endpoint that the helper does not set, so it is switched on
  // before the endpoint is handed over.
  local.is_local = true;
  serve(local);
  // The key is stored although it must not be used: without it, the check of the environment could
  // not show that a local route ignores keys.
  store_key("box", "never-sent");
  ClaudeCliRoute route = claude_cli_route("local-model", providers);
  EXPECT_EQ(route.notice, "`local-model` runs on this machine, through Routed (Test).");
  // The token is the fixed word `local`, and it goes into ANTHROPIC_AUTH_TOKEN although the
  // endpoint's own mode is XApiKey. Plain http is accepted for this address.
  EXPECT_EQ(route.env, (Env{{"ANTHROPIC_AUTH_TOKEN", "local"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:1234/v1"}}));
  EXPECT_EQ(route.cost_basis, CostBasis::OwnHardware);
}

// The auth mode picks the variable: XApiKey puts the key into ANTHROPIC_API_KEY, Bearer and Header
// put it into ANTHROPIC_AUTH_TOKEN. The address is passed on as configured, trailing slash
// included. Without a usable key the address is still set, but the cost basis drops from Billed to
// Unrecorded and the notice says why.
TEST_F(ClaudeRouteTest, OtherAnthropicSpeakersGetTheirAddressAndKey) {
  serve(endpoint_for("xkey", "https://x.example/anthropic", AuthMode::Kind::XApiKey, "x-model"));
  serve(endpoint_for("bearer", "https://b.example/anthropic/", AuthMode::Kind::Bearer, "b-model"));
  serve(endpoint_for("header", "https://h.example/anthropic", AuthMode::Kind::Header, "h-model"));
  serve(endpoint_for("plain", "http://p.example/anthropic", AuthMode::Kind::XApiKey, "p-model"));
  serve(endpoint_for("blank", "https://blank.example/anthropic", AuthMode::Kind::XApiKey, "blank-model"));
  // No key is stored for this one, so it covers an absent key beside the blank one.
  serve(endpoint_for("keyless", "https://none.example/anthropic", AuthMode::Kind::Bearer, "none-model"));
  store_key("xkey", "sk-x");
  store_key("bearer", "sk-b");
  store_key("header", "sk-h");
  store_key("plain", "sk-p");
  // Storing three spaces succeeds, yet the route treats them as no key at all and gives the same
  // notice as for a missing one.
  store_key("blank", "   ");

  const std::string billed = " runs on Routed (Test) — billed to that account.";
  const std::string no_key = " points at Routed (Test) but Quarro holds no key for it — add one in Settings.";
  struct Case {
    std::string model;
    Env env;
    CostBasis basis;
    std::string notice;
  } cases[] = {
      {"x-model", {{"ANTHROPIC_API_KEY", "sk-x"}, {"ANTHROPIC_BASE_URL", "https://x.example/anthropic"}},
       CostBasis::Billed, "`x-model`" + billed},
      {"b-model", {{"ANTHROPIC_AUTH_TOKEN", "sk-b"}, {"ANTHROPIC_BASE_URL", "https://b.example/anthropic/"}},
       CostBasis::Billed, "`b-model`" + billed},
      {"h-model", {{"ANTHROPIC_AUTH_TOKEN", "sk-h"}, {"ANTHROPIC_BASE_URL", "https://h.example/anthropic"}},
       CostBasis::Billed, "`h-model`" + billed},
      {"blank-model", {{"ANTHROPIC_BASE_URL", "https://blank.example/anthropic"}}, CostBasis::Unrecorded,
       "`blank-model`" + no_key},
      {"none-model", {{"ANTHROPIC_BASE_URL", "https://none.example/anthropic"}}, CostBasis::Unrecorded,
       "`none-model`" + no_key},
      // A key never travels over plain http to another computer, not even through a child's environment.
      {"p-model", {{"ANTHROPIC_BASE_URL", "http://p.example/anthropic"}}, CostBasis::Unrecorded,
       "`p-model`: Refused to send the API key to http://p.example/anthropic over plain http — keys travel only over "
       "https, or to this computer."},
  };
  for (const auto& c : cases) {
    ClaudeCliRoute route = claude_cli_route(c.model, providers);
    EXPECT_EQ(route.env, c.env) << c.model;
    EXPECT_EQ(route.cost_basis, c.basis) << c.model;
    EXPECT_EQ(route.notice, c.notice) << c.model;
  }
}

// The cost basis follows the credential that supplied the key, not the endpoint: the same model on
// the same address turns from ApiEquivalent to Billed once another key is found first.
TEST_F(ClaudeRouteTest, APlanBackedCredentialIsPricedForComparison) {
  Endpoint borrowing = builtin("glm-anthropic");
  // The test depends on this order, with `glm` ahead of `glm-coding`. The assertion also stops the
  // test if the built-in record was not found.
  ASSERT_EQ(borrowing.credential_ids, (std::vector<std::string>{"glm", "glm-coding"}));
  // Replacing the model list gives the endpoint an id of the test's own, so the lookup does not
  // hang on which models the built-in record lists.
  borrowing.static_models = {{"glm-routed", "GLM routed", {}}};
  serve(borrowing);

  // With nothing stored for `glm`, the lookup falls through to the second credential id.
  store_key("glm-coding", "sk-plan");
  ClaudeCliRoute plan = claude_cli_route("glm-routed", providers);
  EXPECT_EQ(plan.env, (Env{{"ANTHROPIC_AUTH_TOKEN", "sk-plan"}, {"ANTHROPIC_BASE_URL", borrowing.base_url}}));
  EXPECT_EQ(plan.cost_basis, CostBasis::ApiEquivalent);
  EXPECT_EQ(plan.notice, "`glm-routed` runs on GLM (Z.AI) — priced at API rates for comparison, paid by that subscription.");

  // The first credential id wins, and its built-in record is not plan-backed.
  store_key("glm", "sk-metered");
  // The provider list is unchanged since the first route. The new key takes effect because the
  // credentials are looked up again for this call.
  ClaudeCliRoute metered = claude_cli_route("glm-routed", providers);
  EXPECT_EQ(metered.env.at("ANTHROPIC_AUTH_TOKEN"), "sk-metered");
  EXPECT_EQ(metered.cost_basis, CostBasis::Billed);
  EXPECT_EQ(metered.notice, "`glm-routed` runs on GLM (Z.AI) — billed to that account.");
}

}  // namespace
}  // namespace quarro::gateway
