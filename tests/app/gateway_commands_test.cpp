/*
 * Runs the gateway's commands through a Dispatcher and checks their JSON answers together with
 * what they leave behind in the keyring, the key-presence file, the provider registry, the
 * database and the emitted events. The fixture starts the gateway on a temporary state with an
 * in-memory keyring, and a FakeProvider plays the remote server: replies are queued per path or
 * computed by a responder, and requests are recorded. Tests either save endpoints by command,
 * which rebuilds the registry, or put providers straight into it. The keyring and the presence
 * folder are process-wide settings, so two of these tests cannot share a process at the same
 * moment.
 */
#include "app/gateway_commands.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app/gateway_startup.h"
#include "app/setup_hook.h"
#include "app_fixture.h"
#include "base/task_runner.h"
#include "base/uuid.h"
#include "fakes/fake_provider.h"
#include "fakes/manifest_signer.h"
#include "gateway/keys.h"
#include "platform/in_memory_keyring.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using test::FakeProvider;
using test::FakeReply;
using namespace std::chrono_literals;

// Collects events for a test to look at. Streams emit from a background task while the test waits
// on its own thread, so the mutex guards the list and the condition variable wakes the waiting
// side.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const ojson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(ojson{{"event", event}, {"payload", payload}});
    changed_.notify_all();
  }
  // Waits (as a hang guard) until `count` events arrived.
  std::vector<ojson> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // After 20 seconds this gives up and the function returns what has arrived, so callers have to
    // check the size before they index. It may also return more than count events. The result is a
    // copy, which can be read without the lock.
    changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ojson> events_;
};

class GatewayCommandsTest : public ::testing::Test {
 protected:
  // The member initialisers have run by now, so the keyring, the state and the sink exist. The
  // keyring and the presence folder are put in place before the gateway starts, so that whatever
  // it looks up at start comes from this test and not from an earlier one.
  GatewayCommandsTest() {
    platform::set_keyring(keyring);
    gateway::set_key_presence_folder(temp.path());
    install_gateway(*state, start_gateway(state->db));
    // The state keeps a bare pointer to the sink and does not own it. The sink is declared after
    // the state and so is destroyed before it, which is why the destructor first waits for the
    // work that could still emit.
    state->events.store(&sink);
  }
  ~GatewayCommandsTest() override {
    // Two runners are in play: the fixture's own, which the dispatcher uses, and the process-wide
    // one, which carries background work such as the chat stream's pump. Both are drained here,
    // while the sink, the state and the fake server are still alive. The presence folder is reset
    // last, because the temporary folder is about to go.
    runner.wait_idle();
    task_runner().wait_idle();
    gateway::set_key_presence_folder({});
  }

  std::string presence_file() { return test::read_file(temp / "key-presence.json"); }
  // Puts one provider for a fake endpoint in place of the whole registry.
  void serve_only(const gateway::Endpoint& endpoint, std::string key = "") {
    // The provider goes into the registry directly, so nothing is written to the database or the
    // keyring and no listing is asked for.
    state->gateway.providers->set({std::make_shared<gateway::HttpEndpointProvider>(endpoint, key)});
  }

  test::TempDir temp;
  std::shared_ptr<platform::InMemoryKeyring> keyring = platform::make_in_memory_keyring();
  std::unique_ptr<AppState> state = make_test_state(temp);
  RecordingSink sink;
  TaskRunner runner;
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
  FakeProvider fake;
};

// Builds an endpoint that is usable at once: local, without authentication and with a fixed model
// list, so that it needs neither a key nor a discovery request. Tests that want a live listing
// pass an empty list and change the discovery mode.
gateway::Endpoint fake_endpoint(const std::string& url, std::vector<gateway::StaticModel> models = {{"m1", "M1", {}}}) {
  gateway::Endpoint e;
  e.id = "fakeprov";
  e.label = "Fake";
  e.protocol = gateway::Protocol::OpenAi;
  e.base_url = url + "/v1";
  e.auth = gateway::AuthMode{gateway::AuthMode::Kind::None, {}};
  e.discovery = gateway::DiscoveryMode::Static;
  e.is_local = true;
  e.static_models = std::move(models);
  return e;
}

TEST_F(GatewayCommandsTest, ListEndpointsOnAFreshInstall) {
  ojson rows = ok(dispatcher, "list_endpoints");
  // The first row is compared as whole text, which fixes the field names and their order as well,
  // since ordered_json keeps the order of insertion.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"anthropic","label":"Anthropic","base_url":"https://api.anthropic.com/v1","protocol":"anthropic",)"
            R"("is_local":false,"enabled":true,"builtin":true,"configured":false,"input_per_m":null,)"
            R"("output_per_m":null,"credential_of":null,"key_asked":false,"served_elsewhere":[]})");
  std::map<std::string, ojson> by_id;
  for (const auto& row : rows) by_id[row["id"].get<std::string>()] = row;
  // The two local programs count as configured without a key, whereas openai does not until it has
  // one. credential_of names the provider whose key an endpoint borrows.
  EXPECT_TRUE(by_id["ollama"]["configured"]);
  EXPECT_TRUE(by_id["lm-studio"]["configured"]);
  EXPECT_FALSE(by_id["openai"]["configured"]);
  EXPECT_EQ(by_id["glm-anthropic"]["credential_of"], "GLM (Z.AI)");
  EXPECT_EQ(by_id["deepseek-anthropic"]["credential_of"], "DeepSeek");
  EXPECT_FALSE(by_id["qwen"]["enabled"]);
  // The search is for a field whose name ends in key. key_asked ends differently and does not trip
  // it.
  EXPECT_FALSE(rows.dump().contains("key\":")) << "no key ever leaves in a row";
  // Listing has a side effect: it records which keys were looked for. glm-coding is recorded as
  // false, a known absence, while glm-anthropic borrows its key from GLM and gets no entry of its
  // own.
  auto presence = gateway::load_key_presence();
  EXPECT_EQ(presence.at("glm-coding"), false);
  EXPECT_FALSE(presence.contains("glm-anthropic"));
}

// A keyring that cannot be read says nothing about whether a key exists. Recording false here
// would turn a passing failure into a remembered missing key.
TEST_F(GatewayCommandsTest, ListingDoesNotRecordAKeyringFailureAsNoKey) {
  keyring->fail_with(platform::KeyringError{platform::KeyringError::Kind::Failed, "locked"});
  ok(dispatcher, "list_endpoints");
  EXPECT_TRUE(gateway::load_key_presence().empty()) << presence_file();
}

TEST_F(GatewayCommandsTest, VerifiedRateCoverage) {
  // The whole text is compared, so the providers have to come in alphabetical order. An endpoint
  // that shares another's credential is still counted by itself: glm, glm-anthropic and glm-coding
  // show 7 apiece.
  EXPECT_EQ(ok(dispatcher, "verified_rate_coverage").dump(),
            R"({"anthropic":10,"deepseek":2,"deepseek-anthropic":2,"glm":7,"glm-anthropic":7,"glm-coding":7,)"
            R"("kimi":5,"openai":3,"qwen":1})");
}

TEST_F(GatewayCommandsTest, SettingAndForgettingAKey) {
  EXPECT_TRUE(answer(dispatcher, "set_provider_api_key", {{"provider", "openai"}, {"apiKey", "sk-1"}}));
  EXPECT_TRUE(answer(dispatcher, "set_provider_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-2"}}));
  // The file is sorted by id and not by the order of saving: openai was set first and still comes
  // second.
  EXPECT_EQ(presence_file(), "{\n  \"anthropic\": true,\n  \"openai\": true\n}");
  EXPECT_EQ(keyring->read("openai", platform::SecretPurpose::ProviderKey).value(), "sk-1");
  EXPECT_FALSE(keyring->read("openai").value()) << "provider keys never land beside the database key";
  ojson providers = ok(dispatcher, "get_providers");
  // The providers are asked for again on each use, so the answer reflects the registry after the
  // latest command. An id that is not listed reads as not configured.
  auto configured = [&](std::string_view id) {
    for (const auto& p : ok(dispatcher, "get_providers"))
      if (p["id"] == id) return p["configured"].get<bool>();
    return false;
  };
  EXPECT_TRUE(configured("openai"));
  EXPECT_TRUE(answer(dispatcher, "forget_provider_api_key", {{"provider", "openai"}}));
  EXPECT_FALSE(configured("openai"));
  // Forgetting a key writes false and keeps the entry, so a key known to be gone differs from one
  // that was not looked for. The other provider's entry is untouched.
  EXPECT_EQ(presence_file(), "{\n  \"anthropic\": true,\n  \"openai\": false\n}");
  EXPECT_TRUE(answer(dispatcher, "forget_provider_api_key", {{"provider", "never-set"}})) << "a missing item is no failure";
}

TEST_F(GatewayCommandsTest, KeyringFailuresNameTheKeyring) {
  // The failure stays in force for the three commands below. Each error says which action failed
  // and carries the keyring's own word, locked, at its end. Saving an endpoint with a typed key
  // gives the same text as setting the key alone.
  keyring->fail_with(platform::KeyringError{platform::KeyringError::Kind::Failed, "locked"});
  const json form = {{"id", "mine"}, {"label", "Mine"}, {"base_url", "https://example.invalid/v1"},
                     {"protocol", "openai"}, {"api_key", "sk-typed"}};
  struct Row {
    const char* command;
    json args;
    const char* error;
  };
  for (const Row& row : {
           Row{"set_provider_api_key", {{"provider", "openai"}, {"apiKey", "sk-1"}},
               "Could not save the key to your keyring: Failed to store key: locked"},
           Row{"forget_provider_api_key", {{"provider", "openai"}},
               "Could not remove the key from your keyring: Failed to delete key: locked"},
           Row{"save_endpoint", {{"input", form}}, "Could not save the key to your keyring: Failed to store key: locked"},
       }) {
    auto result = answer(dispatcher, row.command, row.args);
    ASSERT_FALSE(result) << row.command;
    EXPECT_EQ(result.error(), row.error) << row.command;
  }
}

TEST_F(GatewayCommandsTest, TheDatabaseKeyIsOutOfReach) {
  // The secret is stored under the default purpose, the one the database key uses. The commands
  // take the account name from the caller, so this name has to be refused when setting, when
  // forgetting and as the id of a saved endpoint. Reading the secret back shows that neither key
  // command changed or removed it.
  ASSERT_TRUE(keyring->write("quarro.db", "db-secret"));
  for (const char* command : {"set_provider_api_key", "forget_provider_api_key"}) {
    auto result = answer(dispatcher, command, {{"provider", "quarro.db"}, {"apiKey", "x"}});
    ASSERT_FALSE(result) << command;
    EXPECT_THAT(result.error(), ::testing::HasSubstr("quarro.db")) << command;
  }
  EXPECT_EQ(keyring->read("quarro.db").value(), "db-secret");
  auto saved = answer(dispatcher, "save_endpoint", {{"input", {{"id", "quarro.db"}, {"label", "X"}, {"base_url", fake.url() + "/v1"},
                                                   {"protocol", "openai"}}}});
  EXPECT_FALSE(saved);
}

TEST_F(GatewayCommandsTest, TestEndpointOutcomes) {
  // A hosted endpoint without a key sends nothing.
  ojson no_key = ok(dispatcher, "test_endpoint", {{"input", {{"label", "Remote"}, {"base_url", "https://models.invalid/v1"}}}});
  // This is a successful command whose result says ok is false. The latency is exactly 0 because
  // no request was timed, so the field can stay in the comparison here.
  EXPECT_EQ(no_key.dump(),
            R"({"ok":false,"model_count":0,"sample":[],"latency_ms":0,"detected_protocol":null,"detected_note":null,)"
            R"("error":"No key to test yet — paste one in the box above, then press Save key."})");

  struct Case {
    std::string name;
    std::vector<FakeReply> replies;  // on /v1/models, in order
    std::string protocol;
    // The expected text leaves out latency_ms, which is removed from the result before comparing
    // because it varies from run to run.
    std::string expect;
  } cases[] = {
      {"openai first", {FakeReply::json(200, R"({"data":[{"id":"a"},{"id":"text-embedding-3"},{"id":"b"}]})")}, "auto",
       R"({"ok":true,"model_count":2,"sample":["a","b"],"detected_protocol":"openai","detected_note":"Talks the standard way most providers do.","error":null})"},
      {"anthropic after openai fails",
       {FakeReply::json(500, "nope"), FakeReply::json(200, R"({"data":[{"id":"c","display_name":"C"}]})")}, "auto",
       R"({"ok":true,"model_count":1,"sample":["C"],"detected_protocol":"anthropic","detected_note":"Talks the same way Claude does.","error":null})"},
      // An address on this computer is asked without a key, so a refusal asks for one; it is no rejected key.
      {"a key asked for", {FakeReply::json(401, "bad key"), FakeReply::json(401, "bad key")}, "auto",
       R"({"ok":false,"model_count":0,"sample":[],"detected_protocol":null,"detected_note":null,"error":"The server asked for a key, and quarro sends none to an address on this computer. The provider said: “bad key”"})"},
      {"no model list", {FakeReply::json(404, "")}, "openai",
       R"({"ok":false,"model_count":0,"sample":[],"detected_protocol":null,"detected_note":null,"error":"Reached the server, but there is no model list at `)" +
           fake.url() + R"(/v1`. Most providers want the address to end in /v1."})"},
      {"an error with the provider's reason", {FakeReply::json(400, R"({"error":{"message":"listing is switched off"}})")}, "openai",
       R"({"ok":false,"model_count":0,"sample":[],"detected_protocol":null,"detected_note":null,"error":"The provider answered with an error (code 400). The provider said: “listing is switched off”"})"},
  };
  // The replies of one path are used up in order across the whole loop, so a case has to queue
  // exactly as many as its probes consume. With auto, the OpenAI style is tried first and the
  // Anthropic style after it fails: a 500 followed by a readable list therefore yields anthropic.
  // In the first case three ids are served but text-embedding-3 is dropped, which leaves a count
  // of 2.
  for (auto& c : cases) {
    for (auto& reply : c.replies) fake.push_reply("/v1/models", reply);
    // The address is given with a slash at the end, and the missing-list message shows it without
    // one, so it is trimmed before use.
    ojson result = ok(dispatcher, "test_endpoint", {{"input",
                                         {{"label", "Local (LAN)"},
                                          {"base_url", fake.url() + "/v1/"},
                                          {"protocol", c.protocol},
                                          {"api_key", "k"}}}});
    result.erase("latency_ms");
    EXPECT_EQ(result.dump(), c.expect) << c.name;
  }
  // The first recorded request belongs to the first case, which did type a key. That key must not
  // have been sent.
  auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt) << "a local endpoint is probed without auth";

  // Nothing listens on port 9. Only a built-in endpoint on this computer names the program to start; an
  // endpoint the person added is named by no program, whatever its label says.
  const std::string nothing_at = "Nothing is answering at http://127.0.0.1:9/v1. Start ";
  const std::string not_reached = "Could not reach http://127.0.0.1:9/v1. (HTTP request failed: ";
  // The id decides which program is named, not the label: lm-studio labelled My models still
  // yields LM Studio, while a null id labelled Ollama (local) gets the plain error.
  struct Down {
    json id;
    std::string label;
    std::string starts;
  } downs[] = {
      {"ollama", "Ollama (local)", nothing_at + "Ollama and press Test again."},
      {"lm-studio", "My models", nothing_at + "LM Studio and press Test again."},
      {nullptr, "Card (spare box)", not_reached},
      {"card", "Card refused", not_reached},
      {nullptr, "Ollama (local)", not_reached},
  };
  for (const Down& d : downs) {
    ojson down = ok(dispatcher, "test_endpoint", {{"input", {{"id", d.id}, {"label", d.label}, {"base_url", "http://127.0.0.1:9/v1"}}}});
    const std::string error = down["error"];
    // Just the start is compared, because the plain error goes on with the reason the HTTP client
    // gives.
    EXPECT_TRUE(error.starts_with(d.starts)) << d.label << ": " << error;
  }

  // An address with another scheme fails the command itself, unlike an unreachable server, which
  // is a result with ok set to false.
  auto refused = answer(dispatcher, "test_endpoint", {{"input", {{"label", "X"}, {"base_url", "ftp://x.example/v1"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The address needs to start with http:// or https:// — got `ftp://x.example/v1`.");
}

// A server on this computer that refuses a listing for want of a key says so on its card, until it answers.
TEST_F(GatewayCommandsTest, AKeylessEndpointThatIsRefusedIsListedAsAskingForAKey) {
  // The responder may run on the server's thread while the test changes the status, hence the
  // atomic. Answering by status and not from a queue also means that the number of listings a
  // command makes does not matter.
  std::atomic<int> status = 401;
  fake.set_responder("/v1/models", [&](const test::RecordedRequest&) -> std::optional<FakeReply> {
    return status == 401 ? FakeReply::json(401, R"({"error":"key required"})") : FakeReply::json(200, R"({"data":[{"id":"a"}]})");
  });
  // No id is given, so it is made from the label, and Box becomes box in the lookups below.
  ok(dispatcher, "save_endpoint", {{"input", {{"label", "Box"}, {"base_url", fake.url() + "/v1"}, {"protocol", "openai"}}}});
  const auto asked = [&] {
    for (const auto& row : ok(dispatcher, "list_endpoints"))
      if (row["id"] == "box") return row["key_asked"].get<bool>();
    ADD_FAILURE() << "no row for the saved endpoint";
    return false;
  };
  EXPECT_TRUE(asked());
  status = 200;
  // Changing the server's answer is not enough: the card shows the outcome of the last listing, so
  // a new one has to run before the mark goes away.
  ok(dispatcher, "discover_models");
  EXPECT_FALSE(asked());
  // The refusal belongs to one endpoint, so the other rows must not have picked up the mark.
  for (const auto& row : ok(dispatcher, "list_endpoints")) {
    if (row["id"] != "box") {
      EXPECT_EQ(row["key_asked"], false) << row["id"];
    }
  }
}

// The host is in a range reserved for documentation, where no server is expected. The wording of
// the error shows that the refusal was about the scheme: had the request been tried, the error
// would be about the connection. The command itself succeeds and reports ok as false.
TEST_F(GatewayCommandsTest, KeysNeverTravelOverPlainHttpToOtherHosts) {
  ojson result = ok(dispatcher, "test_endpoint", {{"input", {{"label", "Lan"}, {"base_url", "http://192.0.2.1:8080/v1"},
                                                 {"protocol", "openai"}, {"api_key", "secret"}}}});
  EXPECT_FALSE(result["ok"]);
  EXPECT_THAT(result["error"].get<std::string>(), ::testing::HasSubstr("over plain http"));
}

TEST_F(GatewayCommandsTest, SaveAndDeleteRebuildTheRegistry) {
  // The save names no protocol, so the server is asked for its models, and this reply answers
  // that.
  fake.push_reply("/v1/models", FakeReply::json(200, R"({"data":[{"id":"served-1"}]})"));
  // The input is untidy on purpose: the address has spaces around it and two slashes at the end,
  // and the key has spaces too. Both are stored trimmed, and the id comes from the label in lower
  // case with the space and brackets reduced to single hyphens and none at the end.
  json input = {{"label", "My Server (LAN)"}, {"base_url", "  " + fake.url() + "/v1//  "}, {"api_key", "  sk-9 "},
                {"input_per_m", 1}, {"output_per_m", 2}};
  EXPECT_EQ(ok(dispatcher, "save_endpoint", {{"input", input}}), "my-server-lan");
  EXPECT_EQ(keyring->read("my-server-lan", platform::SecretPurpose::ProviderKey).value(), "sk-9");
  ojson rows = ok(dispatcher, "list_endpoints");
  // Added endpoints follow the built-in ones, so the new row is the last. The reference points
  // into rows, which has to stay alive while it is used.
  const ojson& added = rows.back();
  EXPECT_EQ(added["id"], "my-server-lan");
  EXPECT_EQ(added["base_url"], fake.url() + "/v1");
  EXPECT_EQ(added["is_local"], true);
  EXPECT_EQ(added["builtin"], false);
  EXPECT_EQ(added["input_per_m"], 1.0);
  bool registered = false;
  for (const auto& p : ok(dispatcher, "get_providers")) registered |= p["name"] == "My Server (LAN)";
  EXPECT_TRUE(registered) << "the save rebuilt the registry";

  // A price for input without one for output is refused. The label would have given the id h, and
  // no key may be stored under it, so the form has to be checked before the keyring is written.
  auto half_priced = answer(dispatcher, "save_endpoint", {{"input", {{"label", "H"}, {"base_url", fake.url() + "/v1"},
                                                         {"input_per_m", 1}, {"api_key", "typed"}}}});
  ASSERT_FALSE(half_priced);
  EXPECT_FALSE(keyring->read("h", platform::SecretPurpose::ProviderKey).value()) << "validation comes first";

  // The answer tells whether something was removed: true the first time and false when nothing is
  // left. The provider must also be gone from the registry, not just from the stored list.
  EXPECT_EQ(ok(dispatcher, "delete_endpoint", {{"id", "my-server-lan"}}), true);
  EXPECT_EQ(ok(dispatcher, "delete_endpoint", {{"id", "my-server-lan"}}), false);
  registered = false;
  for (const auto& p : ok(dispatcher, "get_providers")) registered |= p["name"] == "My Server (LAN)";
  EXPECT_FALSE(registered);
}

TEST_F(GatewayCommandsTest, SavingABuiltInSwitchKeepsItsBuiltInFacts) {
  // The form carries no credential ids, model list or plan flag, so when these match the catalogue
  // after the save they were taken from the built-in endpoint.
  ok(dispatcher, "save_endpoint", {{"input", {{"id", "glm-anthropic"}, {"label", "GLM (Anthropic)"},
                                  {"base_url", "https://api.z.ai/api/anthropic"}, {"protocol", "anthropic"},
                                  {"enabled", false}}}});
  // The saved endpoints are read back from the database and merged with the built-in ones, so this
  // checks what was stored and not what the running registry holds.
  auto merged = gateway::merge_endpoints(gateway::load_added_endpoints(state->db));
  auto builtin = gateway::builtin_endpoints();
  // The result of the search is dereferenced without a check, so the id has to be in the list.
  auto find = [](const std::vector<gateway::Endpoint>& list, std::string_view id) {
    return *std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  };
  gateway::Endpoint saved = find(merged, "glm-anthropic");
  gateway::Endpoint original = find(builtin, "glm-anthropic");
  // The comparison of facts holds for an endpoint that still has its catalogue address. Should the
  // catalogue's address change, the test fails and prints the new one.
  if (saved.base_url == original.base_url) {
    EXPECT_FALSE(saved.enabled);
    EXPECT_EQ(saved.credential_ids, original.credential_ids);
    EXPECT_EQ(saved.static_models, original.static_models);
    EXPECT_EQ(saved.plan_backed, original.plan_backed);
  } else {
    ADD_FAILURE() << "the test's address must be the catalogue's: " << original.base_url;
  }
}

// A newcomer's local endpoint: saving it lists its models at once, and an id it shares with a built-in
// endpoint is offered only under the provider that serves it, so the picker never says free for a
// billed model; a built-in endpoint without its key serves nothing, so until then the id is the local one's.
TEST_F(GatewayCommandsTest, SavedEndpointListsItsModelsUnderTheProviderThatServesThem) {
  // One of the two ids is also served by the built-in Anthropic endpoint, and the other belongs to
  // this server alone. A single listing is queued, so the models have to survive the later rebuild
  // without another one.
  fake.push_reply("/v1/models", FakeReply::json(200, R"({"data":[{"id":"claude-sonnet-5"},{"id":"own-model"}]})"));
  ASSERT_EQ(ok(dispatcher, "save_endpoint", {{"input", {{"label", "Fake local"}, {"base_url", fake.url() + "/v1"},
                                                        {"protocol", "openai"}}}}),
            "fake-local");
  // Collects the providers of each id in a list, so an id offered twice shows up as two entries
  // and does not overwrite itself.
  auto served_by = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : ok(dispatcher, "get_available_models")) out[row["id"]].push_back(row["provider"]);
    return out;
  };
  auto rows = served_by();
  EXPECT_EQ(rows["own-model"], std::vector<std::string>{"fake-local"}) << "listed without a refresh";
  EXPECT_EQ(rows["claude-sonnet-5"], std::vector<std::string>{"fake-local"}) << "the built-in endpoint has no key";
  EXPECT_EQ(ok(dispatcher, "list_endpoints").back()["served_elsewhere"].dump(), "[]")
      << "an endpoint that cannot be called claims no id";
  {
    // Routing has to agree with the listing: the provider picked for a turn must be the one the
    // picker shows. The same check is made again once the key is stored, and then the turn goes to
    // anthropic.
    auto keyless = state->gateway.providers->copy();
    ASSERT_TRUE(keyless);
    EXPECT_EQ(gateway::provider_kind_name(gateway::provider_for_model(*keyless, "claude-sonnet-5")->kind()), "fake-local");
  }
  bool local_ready = false;
  for (const auto& p : ok(dispatcher, "get_providers"))
    if (p["id"] == "fake-local") local_ready = p["configured"] == true && p["model_count"] == 2;
  EXPECT_TRUE(local_ready);

  // The key's rebuild keeps what discovery found: no second listing is asked for.
  ok(dispatcher, "set_provider_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-cloud"}});
  // Storing the key moved the shared id to anthropic and left own-model where it was. The local
  // endpoint still knows both ids, which is why its card can name the one served elsewhere.
  rows = served_by();
  EXPECT_EQ(rows["own-model"], std::vector<std::string>{"fake-local"}) << "still listed after the rebuild";
  EXPECT_EQ(rows["claude-sonnet-5"], std::vector<std::string>{"anthropic"}) << "shown once, under the one that bills";
  EXPECT_EQ(ok(dispatcher, "list_endpoints").back()["served_elsewhere"].dump(), R"([{"id":"claude-sonnet-5","by":"Anthropic"}])")
      << "the local endpoint's card says which of its ids another endpoint serves";
  auto providers = state->gateway.providers->copy();
  ASSERT_TRUE(providers);
  EXPECT_EQ(gateway::provider_kind_name(gateway::provider_for_model(*providers, "claude-sonnet-5")->kind()), "anthropic");

  fake.push_reply("/v1/chat/completions", FakeReply::json(200, R"({"model":"own-model",
      "choices":[{"message":{"content":"local"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  json request = {{"model", "own-model"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  EXPECT_EQ(ok(dispatcher, "chat_send", {{"request", request}})["content"], "local");
  EXPECT_EQ(fake.requests().back().path, "/v1/chat/completions") << "the local model's turn reached the local endpoint";
}

TEST_F(GatewayCommandsTest, ModelsProvidersAndDiscovery) {
  EXPECT_EQ(ok(dispatcher, "get_machine").size(), 2u);
  gateway::Endpoint ollama = fake_endpoint(fake.url(), {});
  ollama.id = "ollama";
  ollama.label = "Ollama (local)";
  // This kind of listing asks for the tags on the server root and then for the details of each
  // model, so two models need one tags reply and two show replies.
  ollama.discovery = gateway::DiscoveryMode::OllamaTags;
  serve_only(ollama);
  // Before discovery this endpoint has no models and does not count as configured, although it
  // needs no key. A listing that finds models changes that.
  EXPECT_EQ(ok(dispatcher, "get_providers").dump(),
            R"j([{"id":"ollama","name":"Ollama (local)","configured":false,"enabled":true,"model_count":0}])j");
  fake.push_reply("/api/tags", FakeReply::json(200, R"({"models":[
      {"name":"m","size":4700000000,"details":{"parameter_size":"8B"}},
      {"name":"n","size":0,"details":{"parameter_size":"8B"}}]})"));
  fake.push_reply("/api/show", FakeReply::json(200, R"({"details":{"family":"llama"},"model_info":{"llama.context_length":131072}})"));
  fake.push_reply("/api/show", FakeReply::json(200, R"({"details":{"family":"llama"},"model_info":{"llama.context_length":131072}})"));
  EXPECT_EQ(ok(dispatcher, "discover_models").dump(), R"([{"provider":"ollama","model_count":2,"error":null}])");
  ojson models = ok(dispatcher, "get_available_models");
  ASSERT_EQ(models.size(), 2u);
  // The size is shown in decimal units, so 4,700,000,000 bytes become 4.7 GB. The second model
  // reports 0 bytes, which is treated as not known: the size is left out of its name and its fit
  // is unknown.
  EXPECT_EQ(models[0]["name"], "m  \u00b7  8B, 4.7 GB");
  EXPECT_EQ(models[0]["context_window"], 131072);
  EXPECT_EQ(models[1]["name"], "n  \u00b7  8B");
  EXPECT_EQ(models[1]["fit"].dump(), R"({"state":"unknown"})");
  EXPECT_EQ(ok(dispatcher, "get_providers")[0]["configured"], true);

  // Nothing is expected to listen at this address. An unreachable server still gets its row, with
  // a count of 0 and the reason in error, and the command as a whole succeeds.
  gateway::Endpoint down = fake_endpoint("http://127.0.0.1:9");
  down.discovery = gateway::DiscoveryMode::OpenAiModels;
  serve_only(down);
  ojson failed = ok(dispatcher, "discover_models");
  EXPECT_EQ(failed[0]["model_count"], 0);
  EXPECT_TRUE(failed[0]["error"].is_string());
}

TEST_F(GatewayCommandsTest, OpenAiStyleListingsReachTheModelPicker) {
  gateway::Endpoint listed = fake_endpoint(fake.url(), {});
  listed.discovery = gateway::DiscoveryMode::OpenAiModels;
  serve_only(listed);
  // Of the four ids two remain: the embedding model is no chat model, and alpha-20250101 is a
  // dated copy of alpha. The rows come out sorted by id, so alpha precedes zeta although it is
  // listed later.
  fake.push_reply("/v1/models", FakeReply::json(200, R"({"data":[
      {"id":"zeta","pricing":{"prompt":"0.000001","completion":"0.000002"}},
      {"id":"text-embedding-3-small"},
      {"id":"alpha","display_name":"Alpha","max_input_tokens":200000},
      {"id":"alpha-20250101"}]})"));
  EXPECT_EQ(ok(dispatcher, "discover_models").dump(), R"([{"provider":"fakeprov","model_count":2,"error":null}])");
  // The listing prices one token and the row prices a million, so 0.000001 becomes 1.0 and
  // 0.000002 becomes 2.0. Prices that were not given are null, whereas a context window that was
  // not given is 0.
  EXPECT_EQ(ok(dispatcher, "get_available_models").dump(),
            R"([{"id":"alpha","name":"Alpha","protocol":"OpenAI","provider":"fakeprov","context_window":200000,)"
            R"("supports_streaming":true,"size_bytes":null,"fit":null,"input_per_m":null,"output_per_m":null},)"
            R"({"id":"zeta","name":"zeta","protocol":"OpenAI","provider":"fakeprov","context_window":0,)"
            R"("supports_streaming":true,"size_bytes":null,"fit":null,"input_per_m":1.0,"output_per_m":2.0}])");
  EXPECT_EQ(ok(dispatcher, "get_providers").dump(),
            R"([{"id":"fakeprov","name":"Fake","configured":true,"enabled":true,"model_count":2}])");
}

TEST_F(GatewayCommandsTest, LmStudioContextLengths) {
  gateway::Endpoint studio = fake_endpoint(fake.url(), {});
  studio.id = "lm-studio";
  studio.label = "LM Studio (Local)";
  studio.discovery = gateway::DiscoveryMode::OpenAiModels;
  serve_only(studio);
  // The plain listing gives a length for just one model. The others depend on the second request,
  // made to the program's native listing.
  const std::string listing =
      R"({"data":[{"id":"loaded"},{"id":"resting"},{"id":"no-state"},{"id":"zero","max_input_tokens":4096}]})";
  auto windows = [&] {
    std::map<std::string, int> out;
    for (const auto& row : ok(dispatcher, "get_available_models")) out[row["id"]] = row["context_window"];
    return out;
  };
  using Windows = std::map<std::string, int>;

  fake.push_reply("/v1/models", FakeReply::json(200, listing));
  fake.push_reply("/api/v0/models", FakeReply::json(200, R"({"data":[
      {"id":"loaded","state":"loaded","loaded_context_length":8192,"max_context_length":32768},
      {"id":"resting","state":"not-loaded","loaded_context_length":8192,"max_context_length":32768},
      {"id":"no-state","max_context_length":16384},
      {"id":"zero","state":"loaded","max_context_length":0},
      {"id":"not-listed","max_context_length":1}]})"));
  EXPECT_EQ(ok(dispatcher, "discover_models")[0]["model_count"], 4);
  // A loaded model takes its loaded length, 8192. A resting one takes its maximum, 32768, even
  // though a loaded length is present, and one without a state takes its maximum too, 16384. A
  // maximum of 0 is no length, so zero keeps the 4096 of the models list. The native entry
  // not-listed adds no row, which is why the count is 4.
  EXPECT_EQ(windows(), (Windows{{"loaded", 8192}, {"resting", 32768}, {"no-state", 16384}, {"zero", 4096}}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/v0/models") << "asked on the server root, not under /v1";

  // A native listing that cannot be read leaves the rows as the models list gave them.
  fake.push_reply("/v1/models", FakeReply::json(200, listing));
  fake.push_reply("/api/v0/models", FakeReply::json(500, "<html>down</html>"));
  // The failed native listing is not reported as an error, because the models list itself was
  // read.
  EXPECT_EQ(ok(dispatcher, "discover_models").dump(), R"([{"provider":"lm-studio","model_count":4,"error":null}])");
  // The windows fall back to 0 and do not keep the lengths of the earlier run: a discovery
  // replaces the rows as a whole.
  EXPECT_EQ(windows(), (Windows{{"loaded", 0}, {"resting", 0}, {"no-state", 0}, {"zero", 4096}}));
}

TEST_F(GatewayCommandsTest, EmptyAndPartlyFailingRegistries) {
  // With no providers at all the three commands answer with an empty list and not with an error.
  state->gateway.providers->set({});
  for (const char* command : {"get_available_models", "get_providers", "discover_models"})
    EXPECT_EQ(ok(dispatcher, command).dump(), "[]") << command;

  gateway::Endpoint down = fake_endpoint("http://127.0.0.1:9", {});
  down.id = "openai";
  down.discovery = gateway::DiscoveryMode::OpenAiModels;
  gateway::Endpoint up = fake_endpoint(fake.url());
  // The failing provider is put first, so the second row shows that the loop went on after the
  // failure. The other one has a fixed list with one model and needs no request.
  state->gateway.providers->set({std::make_shared<gateway::HttpEndpointProvider>(down, ""),
                                   std::make_shared<gateway::HttpEndpointProvider>(up, "")});
  ojson rows = ok(dispatcher, "discover_models");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["provider"], "openai");
  EXPECT_EQ(rows[0]["model_count"], 0);
  EXPECT_THAT(rows[0]["error"].get<std::string>(), ::testing::StartsWith("HTTP request failed: "));
  EXPECT_EQ(rows[1].dump(), R"({"provider":"fakeprov","model_count":1,"error":null})") << "one failure stops no other";
}

TEST_F(GatewayCommandsTest, SavingWithoutAKeyKeepsTheStoredOne) {
  // The host name ends in a label reserved for names that do not resolve, so no server can be
  // reached. The save still succeeds, since the protocol is given and a failed listing does not
  // undo it.
  json input = {{"id", "keyed"}, {"label", "Keyed"}, {"base_url", "https://keyed.invalid/v1"}, {"protocol", "openai"},
                {"api_key", "sk-kept"}};
  ASSERT_EQ(ok(dispatcher, "save_endpoint", {{"input", input}}), "keyed");
  // Null, an empty string and blanks all mean that no key was typed. The label changes in each
  // round, so that the check after the loop can tell the last save from an earlier one.
  for (json key : {json(nullptr), json(""), json("  \t ")}) {
    input["api_key"] = key;
    input["label"] = "Keyed " + key.dump();
    EXPECT_EQ(ok(dispatcher, "save_endpoint", {{"input", input}}), "keyed") << key;
    EXPECT_EQ(keyring->read("keyed", platform::SecretPurpose::ProviderKey).value(), "sk-kept") << key;
  }
  // dump writes the tab as a backslash and a t and adds quotes, so those characters are part of
  // the expected label.
  EXPECT_EQ(ok(dispatcher, "list_endpoints").back()["label"], "Keyed \"  \\t \"") << "the saves went through";
  EXPECT_EQ(ok(dispatcher, "list_endpoints").back()["configured"], true);

  // A blank key for an endpoint that has none stores nothing, neither an item in the keyring nor
  // an entry in the presence file.
  ok(dispatcher, "save_endpoint", {{"input", {{"label", "Bare"}, {"base_url", "https://bare.invalid/v1"},
                                              {"protocol", "openai"}, {"api_key", "   "}}}});
  EXPECT_FALSE(keyring->read("bare", platform::SecretPurpose::ProviderKey).value());
  EXPECT_FALSE(gateway::load_key_presence().contains("bare")) << presence_file();
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayCommandsTest, TestingAHostedEndpointWithoutAKeySendsNothing) {
  // 127.1 reaches the fake but does not read as a local address, so the endpoint counts as hosted.
  const std::string hosted = "http://127.1:" + fake.url().substr(fake.url().rfind(':') + 1) + "/v1";
  // A real key is stored for openai, so the case that uses its id with another address would have
  // a key to send if the id alone decided.
  ASSERT_TRUE(answer(dispatcher, "set_provider_api_key", {{"provider", "openai"}, {"apiKey", "sk-openai"}}));
  struct Case {
    std::string name;
    json input;
  } cases[] = {
      {"no key anywhere", {{"label", "Hosted"}, {"base_url", hosted}}},
      {"blank key typed", {{"label", "Hosted"}, {"base_url", hosted}, {"api_key", "  "}}},
      {"the key stored for the id belongs to another address", {{"id", "openai"}, {"label", "OpenAI"}, {"base_url", hosted}}},
      {"a borrowed credential is not looked up", {{"id", "glm-anthropic"}, {"label", "GLM"}, {"base_url", hosted}}},
  };
  // glm-anthropic borrows the key of glm, so storing this one makes the borrowed case meaningful:
  // a key exists, and it still must not go to the address that was typed.
  ASSERT_TRUE(answer(dispatcher, "set_provider_api_key", {{"provider", "glm"}, {"apiKey", "sk-glm"}}));
  for (const auto& c : cases) {
    ojson result = ok(dispatcher, "test_endpoint", {{"input", c.input}});
    EXPECT_EQ(result["error"], "No key to test yet — paste one in the box above, then press Save key.") << c.name;
    // A latency of 0 fits a result that was decided before a request was made.
    EXPECT_EQ(result["latency_ms"], 0) << c.name;
  }
  EXPECT_TRUE(fake.requests().empty());
  // The address does reach the fake: a keyless save that detects the dialect asks it.
  ok(dispatcher, "save_endpoint", {{"input", {{"label", "Hosted"}, {"base_url", hosted}, {"protocol", "auto"}}}});
  EXPECT_FALSE(fake.requests().empty());
}

TEST_F(GatewayCommandsTest, BusyRegistryLocksGiveWay) {
  serve_only(fake_endpoint(fake.url()));
  {
    // The test holds the lock while it waits for the answers, so a command that waited for the
    // lock would hang here. The commands have to try it once and answer with an empty list.
    auto held = state->gateway.providers->write();
    EXPECT_EQ(ok(dispatcher, "get_available_models").dump(), "[]");
    EXPECT_EQ(ok(dispatcher, "get_providers").dump(), "[]");
  }
  // The providers can be read again, because the scope above has ended; now it is the record of
  // configured providers that is busy. A local provider needs no key, so it stays listed without
  // that record.
  auto held = state->gateway.configured.write();
  EXPECT_EQ(ok(dispatcher, "get_available_models").size(), 1u) << "local providers stay";
}

TEST_F(GatewayCommandsTest, DirectChat) {
  // The fake serves a model id that the built-in rates know, which gives the turn a price even
  // though the endpoint is local.
  serve_only(fake_endpoint(fake.url(), {{"claude-sonnet-5", "S", {}}}));
  json request = {{"model", "claude-sonnet-5"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  // A million prompt tokens and no completion tokens make the total equal to the input rate per
  // million, so the 2.0 below is that rate itself.
  fake.push_reply("/v1/chat/completions", FakeReply::json(200, R"({"model":"claude-sonnet-5",
      "choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":1000000,"completion_tokens":0}})"));
  ojson reply = ok(dispatcher, "chat_send", {{"request", request}});
  EXPECT_EQ(reply["content"], "hello");
  EXPECT_FALSE(reply.contains("timing"));
  EXPECT_EQ(ok(dispatcher, "chat_last_cost")["total"], 2.0);
  // The history holds the user's message and the reply, in that order, without the model or the
  // cost.
  EXPECT_EQ(ok(dispatcher, "get_history").dump(),
            R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}])");

  // A model that no provider serves is refused by name, even when the list of messages is empty.
  auto missing = answer(dispatcher, "chat_send", {{"request", {{"model", "nobody-serves"}, {"messages", json::array()}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No provider found for model: nobody-serves");

  // A signed manifest's price reaches both kinds of direct chat alike.
  state->gateway.price_tables.replace_manifest({{"claude-sonnet-5", gateway::RateEntry{4.0, 0.0, {}, {}, {}}}});
  // The stream brings one piece of text, then the reason for stopping together with the usage,
  // then the end mark. The token counts match the earlier reply, so the total of 4.0 in place of
  // 2.0 comes from the manifest's rate alone.
  fake.push_reply("/v1/chat/completions",
                  FakeReply::sse("data: {\"model\":\"claude-sonnet-5\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                                 "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
                                 "\"usage\":{\"prompt_tokens\":1000000,\"completion_tokens\":0}}\n\n"
                                 "data: [DONE]\n\n"));
  // The command answers with the stream's id, and the text follows as events: one for the chunk
  // and one at the end with the whole content and its cost.
  EXPECT_EQ(ok(dispatcher, "chat_stream", {{"streamId", "s1"}, {"request", request}}), "s1");
  auto events = sink.wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"event":"chat-stream-chunk","payload":{"id":"s1","text":"Hi"}})");
  EXPECT_EQ(events[1]["event"], "chat-stream-done");
  EXPECT_EQ(events[1]["payload"]["content"], "Hi");
  EXPECT_EQ(events[1]["payload"]["cost"]["total"], 4.0);
}

TEST_F(GatewayCommandsTest, DirectStreamFailures) {
  serve_only(fake_endpoint(fake.url(), {{"m1", "M1", {}}}));
  json request = {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

  // Refused before the reply starts: the command fails and no event is sent.
  fake.push_reply("/v1/chat/completions", FakeReply::json(401, "bad key"));
  auto refused = answer(dispatcher, "chat_stream", {{"streamId", "s0"}, {"request", request}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Authentication failed: bad key");

  // Failing inside the stream: one error event, after what had arrived.
  fake.push_reply("/v1/chat/completions",
                  FakeReply::sse("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                                 "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"));
  EXPECT_EQ(ok(dispatcher, "chat_stream", {{"streamId", "s1"}, {"request", request}}), "s1");
  sink.wait_for(2);
  task_runner().wait_idle();  // the pump has stopped: nothing follows the error
  // The first wait returns as soon as two events are there, which could be too early to see a
  // third. Once the runner is idle the list is read again, and this time it is complete, so the
  // size check also catches an event sent after the error or one left by the refused stream.
  auto events = sink.wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"event":"chat-stream-chunk","payload":{"id":"s1","text":"Hel"}})");
  EXPECT_EQ(events[1].dump(), R"({"event":"chat-stream-error","payload":{"id":"s1","error":"overloaded"}})");
}

TEST_F(GatewayCommandsTest, TheSetUpHookAppliesASignedManifest) {
  test::ManifestSigner signer;
  fake.push_reply("/rates.json", FakeReply::json(200, signer.envelope(
      R"({"active":{"m1":{"model_id":"m1","endpoint":"Fake","input_per_m":3.0,"output_per_m":0.0}}})")));
  // The address and the public key are read from the environment, so both are set before the
  // refresh starts. The key belongs to the signer that made the envelope.
  test::ScopedEnv urls{"QUARRO_RATE_MANIFEST_URLS", fake.url() + "/rates.json"};
  test::ScopedEnv key{"QUARRO_RATES_PUBLIC_KEY", signer.public_key()};
  start_rate_manifest_refresh(*state);
  // The refresh runs on the process-wide runner. Without this wait the chat below could be priced
  // before the manifest has been applied.
  task_runner().wait_idle();

  serve_only(fake_endpoint(fake.url()));
  fake.push_reply("/v1/chat/completions", FakeReply::json(200, R"({"model":"m1",
      "choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":1000000,"completion_tokens":0}})"));
  ok(dispatcher, "chat_send", {{"request", {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}});
  // The manifest gives m1 an input price of 3.0 per million, and the turn uses a million prompt
  // tokens, so the total is 3.0. The manifest's entry carries the label of the fake endpoint,
  // Fake.
  EXPECT_EQ(ok(dispatcher, "chat_last_cost")["total"], 3.0) << "priced from the verified manifest";
}

TEST_F(GatewayCommandsTest, PlansAndTheirValue) {
  auto refused = answer(dispatcher, "set_plan", {{"runner", "codex"}, {"label", "x"}, {"monthlyPrice", -1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a subscription price cannot be negative");
  // The label is stored trimmed, and a currency that was not given becomes USD. The end stays null
  // while the plan is running.
  ojson first = ok(dispatcher, "set_plan", {{"runner", "claude-code"}, {"label", "  Max  "}, {"monthlyPrice", 20}});
  EXPECT_EQ(first["label"], "Max");
  EXPECT_EQ(first["currency"], "USD");
  EXPECT_TRUE(first["ended_at"].is_null());
  // A second plan for the same runner closes the first one at the instant it starts itself, so the
  // two neither overlap nor leave a gap. The list gives the newer plan first.
  ojson second = ok(dispatcher, "set_plan", {{"runner", "claude-code"}, {"label", "Pro"}, {"monthlyPrice", 30}, {"currency", "USD"}});
  ojson plans = ok(dispatcher, "list_plans");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["id"], second["id"]);
  EXPECT_EQ(plans[1]["ended_at"], second["started_at"]);
  EXPECT_EQ(ok(dispatcher, "remove_plan", {{"id", first["id"]}}), true);
  EXPECT_EQ(ok(dispatcher, "remove_plan", {{"id", "unknown"}}), false);

  // A 30-a-month plan over a known window, and three turns in it.
  {
    // The scope matters: the lock has to be released before plan_value runs, because that command
    // reads the same database.
    auto db = state->db.lock();
    ASSERT_TRUE(db);
    // The first plan has been removed, so this statement without a condition changes one row.
    // Fixed times make the amounts below computable.
    ASSERT_TRUE((*db)->exec("UPDATE plans SET started_at='2026-01-01T00:00:00+00:00', ended_at=NULL"));
    ASSERT_TRUE((*db)->exec("INSERT INTO conversations (id, title, model, created_at, updated_at) "
                            "VALUES ('c', 't', 'm', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"));
    // Three turns on different days inside the window: two with a cost, 0.5 and 1.25, and one
    // whose cost is NULL.
    for (const char* values : {"('a','c','assistant','x','2026-01-05T00:00:00+00:00','claude-code','api_equivalent',0.5,1)",
                               "('b','c','assistant','x','2026-01-06T00:00:00+00:00','claude-code','api_equivalent',1.25,2)",
                               "('d','c','assistant','x','2026-01-07T00:00:00+00:00','claude-code','api_equivalent',NULL,3)"})
      ASSERT_TRUE((*db)->exec(std::string("INSERT INTO messages (id, conversation_id, role, content, created_at, runner, "
                                          "cost_basis, cost_total, seq) VALUES ") + values));
  }
  // The window is given in another offset; it is compared as the same instants.
  ojson value = ok(dispatcher, "plan_value", {{"from", "2026-01-03T02:00:00+02:00"}, {"to", "2026-01-10T00:00:00Z"}});
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(value[0]["runner"], "claude-code");
  // The window starts at midnight UTC on 3 January, once the offset of two hours is taken off, and
  // ends on 10 January, which makes 7 days. An average month has 365.25 / 12 = 30.4375 days, so
  // the share is 30 * 7 / 30.4375, about 6.90.
  EXPECT_DOUBLE_EQ(value[0]["paid"].get<double>(), 30 * 7 / 30.4375);
  EXPECT_EQ(value[0]["currency"], "USD");
  // The drawn value is 0.5 + 1.25 = 1.75. The turn without a cost is not taken as free; it is
  // counted in unpriced_turns instead.
  EXPECT_DOUBLE_EQ(value[0]["drawn"].get<double>(), 1.75);
  EXPECT_EQ(value[0]["unpriced_turns"], 1);
  // The start has a space where the T belongs and is refused, although its offset is written
  // correctly.
  auto bad = answer(dispatcher, "plan_value", {{"from", "2026-01-01 00:00:00Z"}, {"to", "2026-01-10T00:00:00Z"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "plan window must be RFC3339");
}

// The same key commands against the Secret Service that scripts/with-keyring starts for the test run.
class SecretServiceKeysTest : public GatewayCommandsTest {
 protected:
  // This runs after the fixture's constructor, so it replaces the in-memory keyring that was just
  // set. Without a session bus the test is skipped before its body runs.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under scripts/with-keyring";
    platform::set_keyring(secret_service);
  }
  bool configured(std::string_view kind_name) {
    for (const auto& row : ok(dispatcher, "get_providers"))
      if (row["id"] == kind_name) return row["configured"].get<bool>();
    // A provider that is not listed is a failure here and not simply false; otherwise a row that
    // vanished would satisfy the checks for not configured.
    ADD_FAILURE() << "no provider " << kind_name;
    return false;
  }

  std::shared_ptr<platform::Keyring> secret_service = platform::make_secret_service_keyring();
  // Other tests share the keyring of the run, so every item here has a name of its own.
  std::string id = "ss-" + new_uuid_v4();
};

TEST_F(SecretServiceKeysTest, SetAndForgetFollowThroughToTheRegistry) {
  ASSERT_EQ(ok(dispatcher, "save_endpoint", {{"input", {{"id", id}, {"label", "Hosted"}, {"protocol", "openai"},
                                                        {"base_url", "https://" + id + ".invalid/v1"}}}}),
            id);
  // The saved endpoint is hosted and has no key yet, so it counts as not configured. This is the
  // starting point for the two changes below.
  EXPECT_FALSE(configured(id));

  ASSERT_TRUE(answer(dispatcher, "set_provider_api_key", {{"provider", id}, {"apiKey", "sk-real"}}));
  EXPECT_EQ(presence_file(), "{\n  \"" + id + "\": true\n}");
  EXPECT_EQ(secret_service->read(id, platform::SecretPurpose::ProviderKey).value(), "sk-real");
  EXPECT_FALSE(secret_service->read(id).value()) << "stored as a provider key only";
  // The key is also resolved through the stored endpoint, which comes last in the merged list.
  // This is a separate path from reading the keyring directly, and both have to find the same key.
  EXPECT_EQ(gateway::resolve_api_key(gateway::merge_endpoints(gateway::load_added_endpoints(state->db)).back()).key, "sk-real");
  EXPECT_TRUE(configured(id));

  ASSERT_TRUE(answer(dispatcher, "forget_provider_api_key", {{"provider", id}}));
  EXPECT_EQ(presence_file(), "{\n  \"" + id + "\": false\n}");
  EXPECT_FALSE(secret_service->read(id, platform::SecretPurpose::ProviderKey).value());
  // The registry has to follow the keyring in both directions, so the provider loses its
  // configured state without a restart.
  EXPECT_FALSE(configured(id));
}

TEST_F(SecretServiceKeysTest, ProviderKeysCannotReachTheDatabaseKey) {
  for (const char* command : {"set_provider_api_key", "forget_provider_api_key"}) {
    // The account name comes from the constant and not from a literal, so the refusal is checked
    // against the name the platform code really uses.
    auto refused = answer(dispatcher, command, {{"provider", platform::kDatabaseKeyAccount}, {"apiKey", "x"}});
    ASSERT_FALSE(refused) << command;
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("quarro.db")) << command;
  }
  // The refusal must come before anything is written: no provider item exists under the database's
  // account name, and the presence file has no entry for it.
  EXPECT_FALSE(secret_service->read(platform::kDatabaseKeyAccount, platform::SecretPurpose::ProviderKey).value());
  EXPECT_FALSE(gateway::load_key_presence().contains(platform::kDatabaseKeyAccount));

  // A database-key item and a provider key under one account name stay two items.
  ASSERT_TRUE(secret_service->write(id, "database-secret"));
  ASSERT_TRUE(answer(dispatcher, "set_provider_api_key", {{"provider", id}, {"apiKey", "provider-secret"}}));
  // The two items differ in purpose alone. Setting the provider key must not overwrite the
  // database item, and forgetting it must not remove that item.
  EXPECT_EQ(secret_service->read(id).value(), "database-secret");
  ASSERT_TRUE(answer(dispatcher, "forget_provider_api_key", {{"provider", id}}));
  EXPECT_EQ(secret_service->read(id).value(), "database-secret");
  // The keyring outlives this test, so the item written directly is removed again; the provider
  // key is already gone.
  EXPECT_TRUE(secret_service->erase(id));
}

}  // namespace
}  // namespace quarro::app
