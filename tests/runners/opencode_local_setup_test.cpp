/*
 * Tests the set-up that adds an Ollama provider with its local models to OpenCode's configuration
 * file. The fixture holds the two inputs, a guarded provider list filled by `models` and a place
 * made of a home folder and a schema address, and `setup` hands both to the call. The tests then
 * compare the result's message and the file's exact text, so key order and indentation count. They
 * cover a new file, a merge into an existing one, refusals that must leave the file as it was, and
 * the file's mode and link.
 */
#include "runners/opencode_local_setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "temp_dir.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

gateway::ProviderHandle endpoint_provider(std::string id, std::vector<std::string> models) {
  gateway::Endpoint endpoint;
  endpoint.id = std::move(id);
  endpoint.base_url = "http://127.0.0.1:9/v1";
  endpoint.is_local = true;
  for (auto& model : models) endpoint.static_models.push_back({model, model, {}});
  return std::make_shared<gateway::HttpEndpointProvider>(std::move(endpoint), "");
}

// The file a first set-up with these models writes.
std::string fresh_config(const std::vector<std::string>& models) {
  // The ids are listed in the order given, while the written file has its keys sorted, so a caller
  // must pass them sorted to get the right expectation.
  std::string listed;
  for (const auto& id : models)
    listed += (listed.empty() ? "" : ",\n") + std::string("        \"") + id + "\": {\n          \"name\": \"" + id +
              "\"\n        }";
  // Keys are in sorted order at each level, `$schema` before `provider` and `models`, `name`,
  // `npm`, `options` below, and no newline follows the last brace.
  return "{\n"
         "  \"$schema\": \"https://schema.test/config.json\",\n"
         "  \"provider\": {\n"
         "    \"ollama\": {\n"
         "      \"models\": {\n" +
         listed +
         "\n      },\n"
         "      \"name\": \"Ollama (added by Quarro)\",\n"
         "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
         "      \"options\": {\n"
         "        \"baseURL\": \"http://127.0.0.1:11434/v1\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}";
}

class OpencodeSetup : public ::testing::Test {
 protected:
  void models(std::vector<std::string> ids) {
    // The second provider is there to be ignored: `claude-x` must not turn up in the file or in
    // the result. Each call replaces the whole list.
    providers.set({endpoint_provider("anthropic", {"claude-x"}), endpoint_provider("ollama", std::move(ids))});
  }
  std::expected<OpencodeSetupResult, std::string> setup() { return setup_opencode_local(providers, place); }

  test::TempDir dir;
  // The home folder is not created here, so a first set-up has to make every folder on the way,
  // and a refusal can be checked by the folder's absence.
  OpencodeConfigPlace place{(dir / "home").string(), "https://schema.test/config.json"};
  fs::path config = dir / "home" / ".config" / "opencode" / "opencode.json";
  // Empty until `models` is called, which the first refusal test relies on.
  RwGuarded<gateway::ProviderList> providers;
};

TEST_F(OpencodeSetup, ANewConfigurationThenTheSecondRunLeavesItAlone) {
  models({"llama3.2:3b"});
  const auto first = setup();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->wrote);
  EXPECT_EQ(first->path, config.string());
  EXPECT_EQ(first->models, std::vector<std::string>{"llama3.2:3b"});
  EXPECT_EQ(first->message, "Added 1 local model to OpenCode, in " + config.string() +
                                ". Pick OpenCode as your engine and they'll be there.");
  const std::string written = test::read_file(config);
  EXPECT_EQ(written, fresh_config({"llama3.2:3b"}));

  // Another model list makes a rewrite visible. The result reports the models found now, "other",
  // while the file keeps the one from the first run.
  models({"other"});
  const auto second = setup();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->wrote);
  EXPECT_EQ(second->models, std::vector<std::string>{"other"});
  EXPECT_EQ(second->message, "You already have an `ollama` provider in " + config.string() + ", so Quarro left it alone.");
  EXPECT_EQ(test::read_file(config), written);
  // Compared as text, so the order of the keys, `wrote`, `path`, `models`, `message`, is checked
  // as well.
  EXPECT_EQ(to_json_text(opencode_setup_to_json(*second)),
            nlohmann::ordered_json(
                {{"wrote", false}, {"path", config.string()}, {"models", {"other"}}, {"message", second->message}})
                .dump());
}

TEST_F(OpencodeSetup, ExistingFiles) {
  // Deliberately unsorted: the result must keep this order, while the file lists a, b, c.
  models({"b-model", "a-model", "c-model"});
  struct Case {
    std::string existing;
    std::expected<std::string, std::string> after;  // the file written, or the error
  };
  const std::string three = fresh_config({"a-model", "b-model", "c-model"});
  // A file of blanks counts as a new one. A merge keeps the person's `$schema`, theme and other
  // provider but sorts all keys, also inside nested objects, and leaves arrays in order.
  // `Provider` is a different key from `provider` and stays beside it; bytes decide the order, so
  // `P` comes before `_` and `_` before `p`. The last four are refused: an array, a `provider`
  // that is no object, cut-off JSON, and a byte that is not UTF-8.
  for (const auto& [existing, after] : {
           Case{" \n\t", three},
           Case{R"({"theme": "dark", "provider": {"zz": {"b": 1, "a": [2, {"y": 1, "x": "é"}]}}, "$schema": "mine"})",
                "{\n"
                "  \"$schema\": \"mine\",\n"
                "  \"provider\": {\n"
                "    \"ollama\": {\n"
                "      \"models\": {\n"
                "        \"a-model\": {\n          \"name\": \"a-model\"\n        },\n"
                "        \"b-model\": {\n          \"name\": \"b-model\"\n        },\n"
                "        \"c-model\": {\n          \"name\": \"c-model\"\n        }\n"
                "      },\n"
                "      \"name\": \"Ollama (added by Quarro)\",\n"
                "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
                "      \"options\": {\n        \"baseURL\": \"http://127.0.0.1:11434/v1\"\n      }\n"
                "    },\n"
                "    \"zz\": {\n      \"a\": [\n        2,\n        {\n          \"x\": \"é\",\n          \"y\": 1\n"
                "        }\n      ],\n      \"b\": 1\n    }\n"
                "  },\n"
                "  \"theme\": \"dark\"\n"
                "}"},
           Case{R"({"Provider": {}, "_": 1})",
                std::string("{\n  \"Provider\": {},\n  \"_\": 1,\n  \"provider\": {\n    \"ollama\": {\n      \"models\": {\n"
                            "        \"a-model\": {\n          \"name\": \"a-model\"\n        },\n"
                            "        \"b-model\": {\n          \"name\": \"b-model\"\n        },\n"
                            "        \"c-model\": {\n          \"name\": \"c-model\"\n        }\n"
                            "      },\n      \"name\": \"Ollama (added by Quarro)\",\n"
                            "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
                            "      \"options\": {\n        \"baseURL\": \"http://127.0.0.1:11434/v1\"\n      }\n"
                            "    }\n  }\n}")},
           Case{"[1, 2]", std::unexpected(std::string("Your existing OpenCode config is not a JSON object."))},
           Case{R"({"provider": "ollama"})",
                std::unexpected(std::string("Your OpenCode config has a `provider` key that is not an object."))},
           Case{"{\"provider\": {}\n", std::unexpected(std::string(
                                           "Your existing OpenCode config at that path is not valid JSON (parse error at "
                                           "line 2, column 1: syntax error while parsing object - unexpected end of "
                                           "input; expected '}'), so Quarro will not touch it. Fix or move it and try "
                                           "again."))},
           Case{"{\"theme\": \"\xff\"}", std::unexpected("could not read " + config.string() +
                                                         ": stream did not contain valid UTF-8")},
       }) {
    fs::create_directories(config.parent_path());
    // Each case overwrites what the one before it left, so the cases do not depend on each other.
    test::write_file(config, existing);
    const auto result = setup();
    if (after) {
      ASSERT_TRUE(result) << existing << ": " << result.error();
      EXPECT_TRUE(result->wrote);
      EXPECT_EQ(result->models, (std::vector<std::string>{"b-model", "a-model", "c-model"}));
      EXPECT_EQ(result->message, "Added 3 local models to OpenCode, in " + config.string() +
                                     ". Pick OpenCode as your engine and they'll be there.");
      EXPECT_EQ(test::read_file(config), *after) << existing;
    } else {
      ASSERT_FALSE(result) << existing;
      EXPECT_EQ(result.error(), after.error());
      // A refusal must leave the bytes alone, not merely an equivalent document.
      EXPECT_EQ(test::read_file(config), existing) << "a refused file was changed";
    }
    // Exactly one entry may be in the folder, the configuration itself, after a write and after a
    // refusal alike.
    EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), fs::directory_iterator()), 1)
        << "a temporary was left beside the configuration";
  }
}

TEST_F(OpencodeSetup, AFolderInTheFilesPlaceIsNotReadAndNotReplaced) {
  models({"m"});
  // Makes a folder named opencode.json, so the read fails with error 21 and the set-up must stop
  // there instead of treating the file as absent.
  fs::create_directories(config);
  const auto result = setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not read " + config.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(config));
}

TEST_F(OpencodeSetup, AReplacedFileKeepsItsModeAndALinkStaysALink) {
  models({"m"});
  fs::create_directories(config.parent_path());
  test::write_file(config, "{}");
  // 0640 is neither the usual mode of a new file, 0644, nor that of a private temporary, 0600, so
  // finding it afterwards shows that it was carried over.
  ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
  ASSERT_TRUE(setup());
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  // The mask drops the file type bits, which `st_mode` holds beside the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  const fs::path kept = dir / "dotfiles" / "opencode.json";
  fs::create_directories(kept.parent_path());
  test::write_file(kept, R"({"theme": "dark"})");
  // The path becomes a link to a file kept elsewhere. Renaming a new file over the path would turn
  // the link into a plain file and leave the kept one stale, so the new text must arrive in the
  // link's target.
  fs::remove(config);
  fs::create_symlink(kept, config);
  ASSERT_TRUE(setup());
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_NE(test::read_file(kept).find("\"ollama\""), std::string::npos);
}

TEST_F(OpencodeSetup, RefusalsBeforeAnyFileWork) {
  const auto refused = [&](const std::string& error) {
    const auto result = setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    // The home folder does not exist in this test, so its absence afterwards shows that no folder
    // was made before the refusal.
    EXPECT_FALSE(fs::exists(dir / "home")) << error;
  };
  // Each step removes one reason to refuse and meets the next: no Ollama provider, then one
  // without models, then no home folder.
  refused("Quarro has no Ollama provider configured.");
  models({});
  refused("Ollama isn't reporting any models. Start Ollama (and pull a model) first, then try again.");
  models({"m"});
  place.home.reset();
  refused("no HOME directory");
}

TEST_F(OpencodeSetup, AFolderThatCannotBeMadeFailsTheWrite) {
  models({"m"});
  fs::create_directories(dir / "home");
  // A plain file named `.config` blocks the path, so creating the folder below it fails with error
  // 20, and the error names the folder that was wanted.
  test::write_file(dir / "home" / ".config", "a file where the folder belongs");
  const auto result = setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not create " + config.parent_path().string() + ": Not a directory (os error 20)");
}

TEST(OpencodeConfig, PathAndSchemaSetting) {
  EXPECT_EQ(opencode_config_path({"/home/p", ""}), fs::path("/home/p/.config/opencode/opencode.json"));
  {
    // Scoped in its own block so that the variable is restored before the next setting of it.
    // Unset, the public schema address is used.
    test::ScopedEnv unset("QUARRO_OPENCODE_SCHEMA_URL", std::nullopt);
    EXPECT_EQ(opencode_schema_url(), "https://opencode.ai/config.json");
  }
  // The blank before and the newline after the address must be trimmed off.
  test::ScopedEnv set("QUARRO_OPENCODE_SCHEMA_URL", " https://mirror.test/schema.json\n");
  EXPECT_EQ(opencode_schema_url(), "https://mirror.test/schema.json");
}

}  // namespace
}  // namespace quarro::runners
