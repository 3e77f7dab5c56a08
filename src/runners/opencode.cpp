#include "runners/opencode.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/text.h"
#include "base/try.h"
#include "guard/harness_event.h"
#include "platform/login_shell.h"
#include "runners/opencode_shared.h"
#include "runners/programs.h"

namespace quarro::runners {

using namespace opencode_detail;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ": " and the trimmed body, or "." when there is nothing to show.
std::string body_suffix(std::string_view body) {
  const auto trimmed = trim_unicode(body);
  return trimmed.empty() ? std::string(".") : fmt::format(": {}", trimmed);
}

// Whether an answer of resolved rules says what its agents may do: every agent it lists has rules of
// its own, and the older view lists the agent the session runs as. The newer view lists none where
// every agent comes from settings (so the pinned OpenCode answers), the older one then saying it.
bool lists_agents_with_rules(const json& answer) {
  const bool newer = answer.is_object();
  const json* list = newer ? member(answer, "data") : &answer;
  bool session_agent = false;
  for (const auto& agent : *list) {
    const json* rules = member(agent, newer ? "permissions" : "permission");
    if (!rules || !rules->is_array() || rules->empty()) return false;
    if (text_at(agent, {newer ? "id" : "name"}) == kOpencodeAgent) session_agent = true;
  }
  return newer || session_agent;
}

// The agents of a running server that would run some shell command unasked, by its own resolved
// rules: both its views, as its sessions act on the one and its settings answer with the other.
std::expected<std::vector<std::string>, std::string> agents_unasked(const gateway::HttpClient& client,
                                                                    const OpencodeServer& server) {
  std::vector<std::string> out;
  for (const auto* path : {"/api/agent", "/agent"}) {
    const auto reply = client.send(server.request("GET", path));
    if (!reply) return std::unexpected(fmt::format("Could not ask OpenCode what its agents may do, so it was not started: {}", reply.error()));
    if (reply->status < 200 || reply->status > 299)
      return std::unexpected(fmt::format("OpenCode did not say what its agents may do ({}), so it was not started.",
                                         status_text(reply->status)));
    const auto parsed = parse_json(reply->body, RepeatedNames::KeepLast);
    // Rules that name no agent would read as nothing running unasked.
    if (!parsed || !(parsed->is_array() || (parsed->is_object() && parsed->contains("data") && (*parsed)["data"].is_array())) ||
        !lists_agents_with_rules(*parsed))
      return std::unexpected(std::string("OpenCode's list of its agents was unreadable, so it was not started."));
    for (auto& name : agents_running_commands_unasked(*parsed))
      if (std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// The answers of "always" the person saved in OpenCode itself that would let this server's sessions
// run some shell command unasked: it lists those of the project its sessions act in.
std::expected<std::vector<SavedAnswer>, std::string> saved_answers_unasked(const gateway::HttpClient& client,
                                                                          const OpencodeServer& server) {
  const auto reply = client.send(server.request("GET", "/api/permission/saved"));
  if (!reply) return std::unexpected(fmt::format("Could not ask OpenCode which answers it keeps, so it was not started: {}", reply.error()));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt::format("OpenCode did not say which answers it keeps ({}), so it was not started.",
                                       status_text(reply->status)));
  const auto parsed = parse_json(reply->body, RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object() || !parsed->contains("data") || !(*parsed)["data"].is_array())
    return std::unexpected(std::string("OpenCode's list of the answers it keeps was unreadable, so it was not started."));
  return saved_answers_running_commands(*parsed);
}

// Why OpenCode must not run on: a saved answer that would let it run shell commands unasked. `then`
// says what became of the session.
std::string saved_answer_text(const SavedAnswer& answer, std::string_view then) {
  const auto data = opencode_data_folder();
  const std::string scope =
      answer.project == "global" ? std::string("every folder outside a repository") : std::string("this repository");
  return fmt::format(
      "OpenCode would run shell commands matching `{}` without asking Quarro (an answer of \"always\" saved in OpenCode "
      "for {}, kept in {}), so {}. Remove that saved answer, or pick another engine.",
      answer.resource, scope, data ? data->string() : std::string("OpenCode's own data"), then);
}

// The saved answers read again for as long as the session runs: one saved meanwhile (another OpenCode
// window on the same data) is applied by this server too, so it ends the session, its turn with it.
void watch_saved_answers(const OpencodeLink& link, std::chrono::milliseconds interval, std::stop_token stop) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  std::condition_variable_any wake;
  while (!wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
    const auto saved = saved_answers_unasked(*link.client, link.server);
    // An answer that cannot be had is looked for again; the server that went is the session's end anyway.
    if (saved && !saved->empty()) {
      link.stop_with(saved_answer_text(saved->front(), "the session was ended"), stop);
      return;
    }
  }
}

}  // namespace

std::pair<std::string, std::string> opencode_model_ids(std::string_view model) {
  const auto slash = model.find('/');
  if (slash != std::string_view::npos && slash != 0 && slash != model.size() - 1)
    return {std::string(model.substr(0, slash)), std::string(model.substr(slash + 1))};
  const std::string lower = unicode_lower(model);
  std::string provider = "opencode";
  if (lower.find(':') != std::string::npos) provider = "ollama";
  else if (lower.starts_with("claude-")) provider = "anthropic";
  else if (lower.starts_with("gpt-") || lower.starts_with("o1") || lower.starts_with("o3")) provider = "openai";
  return {provider, std::string(model)};
}

std::expected<OpencodeModels, std::string> opencode_models(const gateway::HttpClient& client,
                                                           const OpencodeServer& server) {
  const auto reply = client.send(server.request("GET", "/api/model"));
  if (!reply) return std::unexpected(fmt::format("could not ask OpenCode what it can run: {}", reply.error()));
  const auto parsed = parse_json(reply->body, RepeatedNames::KeepLast);
  if (!parsed) return std::unexpected(fmt::format("OpenCode's model list was unreadable: {}", parsed.error()));
  const json* data = member(*parsed, "data");
  if (!data || !data->is_array()) return std::unexpected(std::string("OpenCode's model list was not a list"));
  OpencodeModels models;
  for (const auto& element : *data) {
    const auto id = text_at(element, {"id"});
    const auto provider = text_at(element, {"providerID"});
    if (id && provider) models[*provider].push_back(*id);
  }
  return models;
}

std::expected<std::string, std::string> choose_opencode_provider(const OpencodeModels& models,
                                                                 const std::string& provider, const std::string& model) {
  for (const auto& [name, ids] : models)
    if (std::ranges::find(ids, model) != ids.end()) return name;
  const auto found = models.find(provider);
  if (found == models.end()) {
    std::string has;
    if (!models.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, ids] : models) names.push_back(name);
      has = fmt::format(" It currently has: {}.", fmt::join(names, ", "));
    }
    return std::unexpected(fmt::format(
        "OpenCode has no `{}` provider configured, so it cannot run `{}`. OpenCode keeps its own credentials, separate "
        "from Quarro's — run `opencode auth login` in a terminal to add one.{}",
        provider, model, has));
  }
  const auto& ids = found->second;
  std::vector<std::string> shown(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, ids.size())));
  std::ranges::sort(shown);
  const std::string more = ids.size() > 6 ? fmt::format(" and {} more", ids.size() - 6) : std::string();
  return std::unexpected(fmt::format("OpenCode's `{}` provider does not have a model called `{}`. It has: {}{}.", provider,
                                     model, fmt::join(shown, ", "), more));
}

std::expected<std::string, std::string> read_opencode_session_id(std::string_view body, std::string_view provider) {
  const auto parsed = parse_json(body, RepeatedNames::KeepLast);
  if (!parsed) return std::unexpected(fmt::format("OpenCode returned something unreadable: {}", parsed.error()));
  const json* id = nullptr;
  const json* data = member(*parsed, "data");
  if (data && data->is_object() && data->contains("id")) id = &(*data)["id"];
  else id = member(*parsed, "id");
  if (!id || !id->is_string())
    return std::unexpected(fmt::format(
        "OpenCode did not return a session id. It may not have a provider called `{}` configured — OpenCode's "
        "providers are set up in its own config, separately from Quarro's.",
        provider));
  return id->get<std::string>();
}

json opencode_prompt_body(std::string_view text, const std::vector<engine::SessionImage>& images) {
  json prompt{{"text", std::string(text)}};
  if (!images.empty()) {
    json files = json::array();
    for (const auto& image : images)
      files.push_back(json{{"uri", fmt::format("data:{};base64,{}", image.media_type,
                                               encode_base64(std::string_view(reinterpret_cast<const char*>(image.data.data()),
                                                                              image.data.size())))}});
    prompt["files"] = std::move(files);
  }
  return json{{"prompt", std::move(prompt)}};
}

std::expected<engine::AgentSession, std::string> start_opencode(OpencodeStart start, const OpencodeServices& services) {
  const auto& launch = start.launch;
  // OpenCode has been seen to run shell commands without asking whatever it was told, so it only
  // runs where the person lets agents act unasked.
  if (launch.trust != guard::TrustLevel::trusted) return std::unexpected(std::string(kOpencodeUnguarded));
  const auto& limits = services.limits;
  const auto port = QUARRO_TRY(free_local_port());
  const std::string search_path = services.search_path.value_or(platform::login_shell_path());
  OpencodeServer server{fmt::format("http://127.0.0.1:{}", port), new_server_password()};

  ProcessSpec spec;
  spec.program = services.program.value_or(opencode_program());
  spec.args = {"serve", "--port", std::to_string(port), "--hostname", "127.0.0.1"};
  spec.cwd = launch.workspace;
  spec.in = ProcessSpec::Stdio::Null;
  spec.out = spec.err = ProcessSpec::Stdio::Pipe;
  // Its shell commands may leave their group and session (setsid, nohup, double forks): only a
  // subreaper over the server reaches them, so Stop, the session's end and the app's end take them all.
  spec.group_dies_with_app = true;
  set_child_variable(spec, "PATH", search_path);
  std::optional<std::string> person_permission;
  if (const char* value = std::getenv("OPENCODE_PERMISSION")) person_permission = value;
  const auto settings =
      opencode_settings(opencode_global_folder(), fs::path(launch.workspace), person_permission, opencode_person_config_dir());
  // Started without them OpenCode would lack the person's providers and rules, and say something else.
  if (!settings.unreadable.empty())
    return std::unexpected(fmt::format("OpenCode's settings could not be read, so it was not started: {}.",
                                       fmt::join(settings.unreadable, "; ")));
  std::error_code no_temp;
  const fs::path temp = services.temp_folder ? *services.temp_folder : fs::temp_directory_path(no_temp);
  if (no_temp) return std::unexpected(fmt::format("Could not start OpenCode: no temporary folder ({})", os_error_text(no_temp.value())));
  auto permission_folder = PermissionFolder::write(temp, settings.file.dump());
  if (!permission_folder)
    return std::unexpected(fmt::format("Could not start OpenCode: its settings could not be written ({})", permission_folder.error()));
  set_child_variable(spec, "OPENCODE_CONFIG_DIR", (*permission_folder)->path().string());
  // The permission block once more, after every settings file OpenCode reads: a kind's patterns come
  // in this block's order, and nothing read earlier outranks it.
  set_child_variable(spec, "OPENCODE_CONFIG_CONTENT", nlohmann::ordered_json{{"permission", settings.permission}}.dump());
  set_child_variable(spec, "OPENCODE_PERMISSION", settings.permission.dump());
  set_child_variable(spec, "OPENCODE_SERVER_PASSWORD", server.password);
  auto route = program_route(start.route);
  if (!route) return std::unexpected(fmt::format("Could not start OpenCode: {}", route.error()));
  apply_provider_env(route->env, spec);

  auto spawned = ChildProcess::spawn(spec);
  if (!spawned)
    return std::unexpected(fmt::format("Could not start OpenCode ({}). Install it with `npm i -g opencode-ai`, or set "
                                       "QUARRO_OPENCODE_BIN to its path.",
                                       spawned.error()));
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));
  const auto fail = [&](std::string message) -> std::expected<engine::AgentSession, std::string> {
    kill_and_reap(*child);
    return std::unexpected(std::move(message));
  };

  const auto deadline = Clock::now() + limits.start_deadline;
  auto stderr_tail = std::make_shared<ServerStderr>();
  if (auto listening = wait_for_listening(*child, port, limits, deadline, *stderr_tail); !listening)
    return fail(listening.error());
  auto ends = engine::make_runner_ends();
  auto dropped = std::make_shared<std::stop_source>();
  ends.session.stop = std::shared_ptr<std::stop_source>(new std::stop_source(), [dropped](std::stop_source* stop) {
    dropped->request_stop();
    delete stop;
  });
  // Stop from the person, the session let go, or the application ending: every task ends on any.
  auto over = std::make_shared<std::stop_source>();
  auto tie = [over](std::stop_token token) {
    return std::make_shared<std::stop_callback<std::function<void()>>>(token, std::function<void()>([over] { over->request_stop(); }));
  };
  auto ties = std::make_shared<std::vector<std::shared_ptr<std::stop_callback<std::function<void()>>>>>();
  ties->push_back(tie(ends.session.stop->get_token()));
  ties->push_back(tie(dropped->get_token()));
  services.tasks->spawn([child, over, stderr_tail](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    drain_output(child, stderr_tail, either.token());
  });

  // The health check shares the start's one deadline; the text names the whole wait.
  if (!healthy_before(server, limits, deadline, {})) {
    over->request_stop();
    return fail(start_timeout_text(limits));
  }

  auto client = std::make_shared<const gateway::HttpClient>(gateway::http_client());
  auto [provider, model] = opencode_model_ids(launch.model);
  // A list that cannot be had, or an empty one (a fresh server may answer so), settles nothing.
  if (const auto models = opencode_models(*client, server); models && !models->empty()) {
    auto chosen = choose_opencode_provider(*models, provider, model);
    if (!chosen) {
      over->request_stop();
      return fail(chosen.error());
    }
    provider = *chosen;
  }

  // No rules of the session's own: OpenCode reads them after every other, so an "ask" there would
  // outrank the person's own refusals. The settings given at start hold the rules.
  const json body{{"agent", kOpencodeAgent}, {"model", {{"id", model}, {"providerID", provider}}}};
  const auto reply = client->send(server.request("POST", "/session", body.dump()));
  std::expected<std::string, std::string> session_id = std::unexpected(std::string());
  if (!reply) session_id = std::unexpected(fmt::format("OpenCode session request failed: {}", reply.error()));
  else if (reply->status < 200 || reply->status > 299)
    session_id = std::unexpected(
        fmt::format("OpenCode refused to open a session ({}){}", status_text(reply->status), body_suffix(reply->body)));
  else session_id = read_opencode_session_id(reply->body, provider);
  if (!session_id) {
    over->request_stop();
    return fail(session_id.error());
  }

  // What OpenCode resolved from every source, read back before the first turn: an agent that would
  // run a shell command unasked is past quarro's tripwires, and its setting is one quarro's cannot
  // outrank. Asked once the session exists: asked earlier, the pinned OpenCode has been seen to start
  // the session without the model's provider loaded, and the first prompt never runs.
  if (auto unasked = agents_unasked(*client, server); !unasked) {
    over->request_stop();
    return fail(unasked.error());
  } else if (!unasked->empty()) {
    over->request_stop();
    const auto places = opencode_settings_places(opencode_global_folder(), fs::path(launch.workspace), services.managed_folder);
    const auto where = setting_running_commands(places, unasked->front());
    return fail(fmt::format(
        "OpenCode would let its `{}` agent run shell commands without asking Quarro{}, so it was not started. Remove "
        "that setting, or pick another engine.",
        unasked->front(), where ? fmt::format(" ({})", *where) : std::string()));
  }

  // An answer of "always" the person once gave OpenCode itself outranks every rule but a refusal, so
  // one that lets shell commands run is past quarro's tripwires as well.
  if (auto saved = saved_answers_unasked(*client, server); !saved) {
    over->request_stop();
    return fail(saved.error());
  } else if (!saved->empty()) {
    over->request_stop();
    return fail(saved_answer_text(saved->front(), "it was not started"));
  }

  send_event(ends.events_out, guard::InitEvent{launch.model, {"(OpenCode's own tools)"}, std::nullopt, std::nullopt, {}}, {});

  OpencodeLink link;
  link.server = server;
  link.session_id = *session_id;
  link.workspace = launch.workspace;
  link.client = client;
  link.events = ends.events_out;
  link.trust = launch.trust;
  link.approvals = start.approvals;
  link.questions = start.questions;
  link.sweeps = start.sweeps;
  link.limits = limits;
  link.stderr_tail = stderr_tail;
  link.person_rules = std::make_shared<const std::vector<OpencodeRule>>(settings.rules);
  // Output the server printed that cannot be read ends the session from inside.
  ties->push_back(tie(link.end_session->get_token()));
  auto prompts_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto& tasks = *services.tasks;
  tasks.spawn([link, over, ties](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    opencode_request_listener(link, either.token());
  });
  tasks.spawn([link, over, ties, interval = limits.saved_answers](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    watch_saved_answers(link, interval, either.token());
  });
  OpencodePricing pricing{start.rates, std::nullopt, route->forwarder};
  if (start.route && start.route->env.contains("ANTHROPIC_BASE_URL")) pricing.routed = start.route->cost_basis;
  tasks.spawn([link, over, ties, pricing = std::move(pricing), memory = services.memory, prompts_sent](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    opencode_event_task(link, pricing, memory, prompts_sent, either.token());
  });

  auto catch_up = services.catch_up ? services.catch_up(launch.history) : std::nullopt;
  tasks.spawn([child, link, over, ties, inputs = ends.inputs, prompts_sent, catch_up = std::move(catch_up),
               settings = std::move(*permission_folder), forwarder = route->forwarder](std::stop_token task) mutable {
    AnyStop either{over->get_token(), task};
    const auto stop = either.token();
    bool stopped = false;
    while (true) {
      // The stop signal and the next message are looked at in a random order on every pass.
      const bool stop_first = coin();
      if (stop_first && stop.stop_requested()) {
        stopped = true;
        break;
      }
      auto input = inputs->try_recv();
      if (!input) {
        if (stop.stop_requested()) {
          stopped = true;
          break;
        }
        input = inputs->recv(stop);
      }
      if (!input) {
        stopped = stop.stop_requested();
        break;
      }
      // Read again before every turn: an answer saved since the last one would hold for this turn.
      if (const auto saved = saved_answers_unasked(*link.client, link.server); saved && !saved->empty()) {
        link.stop_with(saved_answer_text(saved->front(), "the session was ended"), stop);
        stopped = true;
        break;
      }
      std::string text = input->text;
      if (catch_up) text = *std::exchange(catch_up, std::nullopt) + text;
      // Raced with the stop signal: Stop does not wait for OpenCode to answer.
      const auto reply = link.client->send(
          link.server.request("POST", fmt::format("/api/session/{}/prompt", link.session_id),
                              opencode_prompt_body(text, input->images).dump()),
          stop);
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (!reply)
        send_event(link.events, guard::ErrorEvent{fmt::format("could not reach OpenCode: {}", reply.error())}, stop);
      else if (reply->status < 200 || reply->status > 299)
        send_event(link.events,
                   guard::ErrorEvent{fmt::format("OpenCode refused that message ({}){}", status_text(reply->status),
                                                 body_suffix(reply->body))},
                   stop);
      else
        ++*prompts_sent;
    }
    if (stopped) {
      // A short limit of its own: the server is killed next whatever it answers.
      const auto quick = gateway::with_user_agent(gateway::HttpLimits{std::chrono::seconds(5), {}, {}});
      (void)quick.send(link.server.request("POST", fmt::format("/api/session/{}/interrupt", link.session_id)));
    }
    over->request_stop();
    kill_and_reap(*child);
    if (forwarder) forwarder->stop();
    settings.reset();  // only once the server is gone
  });
  return std::move(ends.session);
}

engine::RunnerEntry opencode_entry(OpencodeServices services) {
  return routed_entry<OpencodeStart>([services = std::move(services)](OpencodeStart start, const engine::RunnerInputs& inputs) {
    start.approvals = inputs.approvals;
    start.questions = inputs.questions;
    start.sweeps = inputs.opening_sweep;
    return start_opencode(std::move(start), services);
  });
}

std::vector<std::string> opencode_servable_models(const ServableOptions& options) {
  const auto port = free_local_port();
  if (!port) return {};
  OpencodeServer server{fmt::format("http://127.0.0.1:{}", *port), new_server_password()};
  ProcessSpec spec;
  spec.program = options.program.value_or(opencode_program());
  spec.args = {"serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"};
  // Nobody reads its output, and unread pipes can stall it.
  spec.in = ProcessSpec::Stdio::Inherit;
  spec.out = spec.err = ProcessSpec::Stdio::Null;
  spec.die_with_app = true;
  set_child_variable(spec, "PATH", options.search_path.value_or(platform::login_shell_path()));
  set_child_variable(spec, "OPENCODE_SERVER_PASSWORD", server.password);
  apply_provider_env({}, spec);
  auto child = ChildProcess::spawn(spec);
  if (!child) return {};
  std::vector<std::string> ids;
  if (wait_for_opencode(server, options.limits)) {
    if (const auto models = opencode_models(gateway::http_client(), server))
      for (const auto& [provider, listed] : *models) ids.insert(ids.end(), listed.begin(), listed.end());
  }
  kill_and_reap(*child);
  return ids;
}

}  // namespace quarro::runners
