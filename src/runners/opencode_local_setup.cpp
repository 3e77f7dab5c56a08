/*
 * Adds the local Ollama's known models to the person's OpenCode configuration as one more
 * provider. The setup collects the model ids first, then reads the existing file, edits the parsed
 * JSON in memory and writes it back whole, so a failure before the write leaves the file alone.
 * Errors travel up through std::expected as sentences ready to be shown. No state is kept between
 * calls: the home folder and schema address are passed in together, so a caller can point the work
 * at another home.
 */
#include "runners/opencode_local_setup.h"

#include <system_error>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/home_path.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "platform/login_shell.h"
#include "tools/file_tools.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ollama's OpenAI-style interface on this machine; the address the built-in catalogue uses too.
constexpr const char* kOllamaOpenAiUrl = "http://127.0.0.1:11434/v1";

// An id serves as both the key and the `name`, so a repeated id ends up as one entry. Ids "a" and
// "b" give {"a":{"name":"a"},"b":{"name":"b"}}.
json ollama_entry(const std::vector<std::string>& models) {
  json listed = json::object();
  for (const auto& id : models) listed[id] = json{{"name", id}};
  return json{{"models", std::move(listed)},
              {"name", "Ollama (added by Quarro)"},
              {"npm", "@ai-sdk/openai-compatible"},
              {"options", json{{"baseURL", kOllamaOpenAiUrl}}}};
}

// The file's configuration, or a new one holding only "$schema" when there is no file or it is blank.
std::expected<json, std::string> read_config(const fs::path& path, const OpencodeConfigPlace& place) {
  const std::string shown = path.string();
  auto text = read_file(path);
  // No file there (nor a folder to hold one): the write that follows makes them or says why not.
  if (!text && (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory))
    return json{{"$schema", place.schema_url}};
  // Whatever cannot be read as text may still be the person's own settings: it is never overwritten.
  if (!text) return std::unexpected(fmt::format("could not read {}: {}", shown, os_error_text(text.error())));
  // Checked ahead of the parse, so a file in another encoding is reported as unreadable and not as
  // bad JSON.
  if (!is_valid_utf8(*text))
    return std::unexpected(fmt::format("could not read {}: stream did not contain valid UTF-8", shown));
  if (is_blank(*text)) return json{{"$schema", place.schema_url}};
  auto parsed = parse_json(*text, RepeatedNames::KeepLast);
  if (!parsed)
    return std::unexpected(fmt::format("Your existing OpenCode config at that path is not valid JSON ({}), so Quarro "
                                       "will not touch it. Fix or move it and try again.",
                                       parsed.error()));
  // An array or a bare value parses well but has no named members. Refusing it here lets the setup
  // call emplace by name, which throws on a value of that sort.
  if (!parsed->is_object()) return std::unexpected(std::string("Your existing OpenCode config is not a JSON object."));
  return std::move(*parsed);
}

}  // namespace

std::string opencode_schema_url() {
  const auto value = platform::utf8_environment("QUARRO_OPENCODE_SCHEMA_URL");
  if (value && !is_blank(*value)) return std::string(trim_unicode(*value));
  return kOpencodeSchemaUrl;
}

OpencodeConfigPlace opencode_config_place() { return {home_folder(), opencode_schema_url()}; }

std::expected<fs::path, std::string> opencode_config_path(const OpencodeConfigPlace& place) {
  if (!place.home) return std::unexpected(std::string("no HOME directory"));
  return fs::path(*place.home) / ".config" / "opencode" / "opencode.json";
}

std::string opencode_config_text(const json& config) {
  // nlohmann::json keeps object members sorted by name, byte by byte.
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<fs::path, std::string> write_opencode_config(const json& config, const OpencodeConfigPlace& place) {
  const fs::path path = QUARRO_TRY(opencode_config_path(place));
  std::error_code error;
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    // create_directories also answers false when the folder already exists, so the error code
    // decides and not the returned value.
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), os_error_text(error)));
  }
  // A configuration kept elsewhere and linked here (as dotfile managers do) is written where it lives.
  fs::path target = path;
  // Renaming a new file over a link would put a plain file in the link's place, so the link is
  // followed first. With no file there, is_symlink answers false and the plain path is used.
  if (fs::is_symlink(path, error))
    if (auto resolved = fs::canonical(path, error); !error) target = std::move(resolved);
  if (auto written = write_file_atomic(target, opencode_config_text(config)); !written)
    return std::unexpected(fmt::format("could not write {}: {}", path.string(), os_error_text(written.error())));
  return path;
}

nlohmann::ordered_json opencode_setup_to_json(const OpencodeSetupResult& result) {
  return {{"wrote", result.wrote}, {"path", result.path}, {"models", result.models}, {"message", result.message}};
}

std::expected<std::vector<std::string>, std::string> ollama_model_ids(const RwGuarded<gateway::ProviderList>& providers) {
  const auto list = QUARRO_TRY(providers.read());
  for (const auto& provider : *list) {
    // Null entries are passed over, and the first Ollama provider settles the answer: its empty
    // model list is a success here, which setup_opencode_local turns into an error.
    if (!provider || provider->kind().known != gateway::ProviderKind::Known::Ollama) continue;
    std::vector<std::string> ids;
    for (const auto& model : provider->models()) ids.push_back(model.id);
    return ids;
  }
  return std::unexpected(std::string("Quarro has no Ollama provider configured."));
}

std::expected<OpencodeSetupResult, std::string> setup_opencode_local(const RwGuarded<gateway::ProviderList>& providers,
                                                                     const OpencodeConfigPlace& place) {
  auto models = QUARRO_TRY(ollama_model_ids(providers));
  // An entry without models would also block later runs, since an existing `ollama` key is left
  // alone.
  if (models.empty())
    return std::unexpected(
        std::string("Ollama isn't reporting any models. Start Ollama (and pull a model) first, then try again."));
  const fs::path path = QUARRO_TRY(opencode_config_path(place));
  json config = QUARRO_TRY(read_config(path, place));

  // The ids move into the result here, so the code below must read result.models and not `models`.
  OpencodeSetupResult result{false, path.string(), std::move(models), ""};
  auto provider = config.find("provider");
  if (provider == config.end()) provider = config.emplace("provider", json::object()).first;
  // This covers null as well: `"provider": null` is refused, not replaced.
  if (!provider->is_object())
    return std::unexpected(std::string("Your OpenCode config has a `provider` key that is not an object."));
  // Finding an entry counts as success with `wrote` still false; its model list is not brought up
  // to date.
  if (provider->contains("ollama")) {
    result.message = fmt::format("You already have an `ollama` provider in {}, so Quarro left it alone.", result.path);
    return result;
  }
  (*provider)["ollama"] = ollama_entry(result.models);
  QUARRO_TRY(write_opencode_config(config, place));
  result.wrote = true;
  // One model reads "Added 1 local model to OpenCode", three read "Added 3 local models to
  // OpenCode".
  result.message = fmt::format("Added {} local model{} to OpenCode, in {}. Pick OpenCode as your engine and they'll be "
                               "there.",
                               result.models.size(), result.models.size() == 1 ? "" : "s", result.path);
  return result;
}

}  // namespace quarro::runners
