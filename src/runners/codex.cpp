#include "runners/codex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "gateway/cost.h"
#include "gateway/provider_json.h"
#include "platform/login_shell.h"
#include "runners/child_io.h"
#include "runners/claude_protocol.h"
#include "runners/programs.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::uint64_t floored_difference(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// An MCP tool call as the other runners name one: "mcp__{server}__{tool}", with its arguments.
guard::ToolUseEvent mcp_tool_use(const std::string& id, const json& item) {
  const json* arguments = json_member(item, "arguments");
  return guard::ToolUseEvent{id,
                             fmt::format("mcp__{}__{}", json_text(item, "server").value_or(""),
                                         json_text(item, "tool").value_or("")),
                             arguments && arguments->is_object() ? *arguments : json::object(), std::nullopt};
}

// What an MCP tool answered: the text of its content blocks (other blocks as they came), or the error.
guard::ToolResultEvent mcp_tool_result(const std::string& id, const json& item, bool refused) {
  const json* error = json_member(item, "error");
  if (error && error->is_object())
    return guard::ToolResultEvent{id, true, json_text(*error, "message").value_or(""), std::nullopt};
  std::string text;
  const json* result = json_member(item, "result");
  const json* content = result ? json_member(*result, "content") : nullptr;
  if (content && content->is_array())
    for (const json& block : *content) {
      if (!text.empty()) text += '\n';
      const auto block_text = json_text(block, "text");
      text += block_text ? *block_text : block.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  return guard::ToolResultEvent{id, refused, std::move(text), std::nullopt};
}

// The images of one message as files Codex reads, in a private folder removed with this object.
class ImageFolder {
 public:
  ImageFolder() = default;
  ImageFolder(const ImageFolder&) = delete;
  ImageFolder& operator=(const ImageFolder&) = delete;
  ~ImageFolder() { remove(); }

  // The folder is the person's alone (0700, files 0600): the temporary folder is shared.
  std::expected<void, std::string> write(const std::vector<engine::SessionImage>& images, const fs::path& temp) {
    std::error_code error;
    fs::create_directories(temp, error);
    if (error) return std::unexpected(os_error_text(error.value()));
    const fs::path folder = temp / fmt::format("quarro-images-{}", new_uuid_v4());
    if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
    path_ = folder;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const fs::path file = folder / fmt::format("{}.{}", i, codex_image_extension(images[i].media_type));
      UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.fd < 0) return std::unexpected(os_error_text(errno));
      const std::string_view bytes(reinterpret_cast<const char*>(images[i].data.data()), images[i].data.size());
      if (auto written = write_all(fd.fd, bytes); !written) return std::unexpected(os_error_text(written.error().value()));
      files_.push_back(file.string());
    }
    return {};
  }

  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
    files_.clear();
  }

  const std::vector<std::string>& files() const { return files_; }

 private:
  fs::path path_;
  std::vector<std::string> files_;
};

// Reads standard error while the turn runs, so a chatty program never blocks on a full pipe, and
// keeps its last part for the error text.
class StderrDrain {
 public:
  explicit StderrDrain(int fd)
      : thread_([this, fd](std::stop_token stop) {
          StopWake wake{stop};
          std::string kept;
          drain_pipe_tail(fd, wake.fd(), kept, kCodexStderrKept);
          std::lock_guard lock(mutex_);
          tail_ = std::move(kept);
          done_ = true;
          ended_.notify_all();
        }) {}

  // Waits up to `limit` for the pipe's end (a descendant may hold it open), then stops reading.
  std::string finish(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex_);
      ended_.wait_for(lock, limit, [&] { return done_; });
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return tail_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::string tail_;
  std::jthread thread_;  // last: it starts once the members above exist
};

struct Stops {
  std::stop_token person;   // the engine set the stop signal
  std::stop_token dropped;  // the engine let the session go
  std::stop_token task;     // the application is shutting down
  bool requested() const { return person.stop_requested() || dropped.stop_requested() || task.stop_requested(); }
};

// Waits for the child; a stop request meanwhile kills it first. True when stopped.
bool wait_child(ChildProcess& child, int wake_fd, const Stops& stops) {
  while (!child.try_wait()) {
    if (stops.requested()) {
      child.kill();
      child.wait();
      return true;
    }
    pollfd wake{wake_fd, POLLIN, 0};
    ::poll(&wake, 1, 50);
  }
  return false;
}

struct CodexSession {
  std::string program;
  engine::SessionLaunch launch;
  CodexServices services;
  std::string search_path;
  CodexLineReader reader;
  engine::EventSender events;
  Stops stops;
  bool read_only_told = false;
};

enum class AfterTurn { Wait, End };

AfterTurn run_turn(CodexSession& session, const engine::SessionInput& input) {
  const auto& stops = session.stops;
  const auto& launch = session.launch;
  auto send = [&](guard::HarnessEvent event) { session.events.send(std::move(event), stops.task); };

  if (launch.trust == guard::TrustLevel::guarded && !std::exchange(session.read_only_told, true))
    send(guard::TextEvent{std::string(kCodexReadOnlyNote), std::nullopt});

  ImageFolder images;
  if (!input.images.empty()) {
    std::error_code error;
    const fs::path temp = session.services.temp_folder ? *session.services.temp_folder : fs::temp_directory_path(error);
    auto written = error ? std::expected<void, std::string>(std::unexpected(os_error_text(error.value())))
                         : images.write(input.images, temp);
    if (!written) {
      send(guard::ErrorEvent{fmt::format("Codex could not read the images: {}", written.error())});
      images.remove();
    }
  }

  // Read for every turn: the person may change them while the session runs.
  const auto settings = read_codex_settings(
      session.services.settings_places.value_or(CodexSettingsPlaces{codex_home_folder(), "/etc/codex"}));
  // Started without knowing them, Codex could run a server or reach the network the person turned off.
  if (!settings.unreadable.empty()) {
    send(guard::ErrorEvent{fmt::format("Codex's settings could not be read, so it was not started: {}.",
                                       fmt::join(settings.unreadable, "; "))});
    return AfterTurn::Wait;
  }
  const auto saved = session.services.load_mode ? session.services.load_mode(launch.workspace) : std::nullopt;
  ProcessSpec spec;
  spec.program = session.program;
  spec.args = codex_arguments({session.reader.thread_id(), codex_sandbox(launch.trust, saved, settings.network_off),
                               launch.workspace, launch.model, images.files(),
                               codex_held_settings(launch.trust, launch.workspace, settings.mcp_servers)});
  spec.cwd = launch.workspace;
  set_child_variable(spec, "PATH", session.search_path);
  spec.in = spec.out = spec.err = ProcessSpec::Stdio::Pipe;
  // What Codex starts (its MCP servers and the commands they run) may leave its group; only a
  // subreaper over it reaches them, so Stop and the app's end take them all.
  spec.group_dies_with_app = true;
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned) {
    send(guard::ErrorEvent{fmt::format("Could not start Codex: {}", spawned.error())});
    return AfterTurn::End;
  }
  ChildProcess& child = *spawned;

  std::string prompt = input.text;
  if (!session.reader.thread_id() && session.services.catch_up)
    if (auto preamble = session.services.catch_up(launch.history)) prompt = *preamble + prompt;
  // `codex exec` reads the prompt to its end before it prints anything; the write runs beside the
  // reading so a program that never reads cannot hold up a stop.
  std::jthread writer([&child, prompt = std::move(prompt)] {
    (void)child.write_stdin(prompt);
    child.close_stdin();
  });
  StderrDrain drain(child.stderr_fd());

  session.reader.begin_turn();
  StopWake wake{stops.person, stops.dropped, stops.task};
  PipeLines lines(child.stdout_fd());
  SilenceWatch silence(session.services.silence_limit);
  std::string line, error;
  bool stopped = false;
  bool silent = false;
  bool unreadable = false;
  bool failed = false;
  while (true) {
    if (stops.requested()) {
      child.kill();
      stopped = true;
      break;
    }
    const auto got = lines.next(line, wake.fd(), error, silence.tick());
    if (got == PipeLines::Got::Woken) continue;
    if (got == PipeLines::Got::Failed) {
      // Nobody reads on, so the program must not be left blocked on a full pipe.
      failed = true;
      child.kill();
      break;
    }
    if (got == PipeLines::Got::Quiet) {
      if (!silence.passed()) continue;
      // The turn ends here, once the program is gone; the next message starts a fresh `codex exec` on
      // the same thread.
      silent = true;
      child.kill();
      break;
    }
    if (got != PipeLines::Got::Line) break;
    silence.heard();
    if (!is_valid_utf8(line)) {
      // Nobody reads on, so the program must not be left running with its turn open.
      unreadable = true;
      child.kill();
      break;
    }
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    for (auto& event : session.reader.read_line(line)) send(std::move(event));
  }

  if (!unreadable && !failed && !stopped && !silent && !session.reader.turn_completed() && !stops.requested()) {
    const std::string tail = lossy_utf8(drain.finish(2s));
    const auto trimmed = trim_unicode(tail);
    send(guard::ErrorEvent{trimmed.empty() ? std::string(kCodexStoppedEarly)
                                           : fmt::format("{}\n{}", kCodexStoppedEarly, trimmed)});
  }
  if (wait_child(child, wake.fd(), stops)) stopped = true;
  // Said once the program is gone, with what it said on its error output.
  if (unreadable && !stopped && !stops.requested())
    send(guard::ErrorEvent{unreadable_output_explanation("Codex", lossy_utf8(drain.finish(2s)))});
  if (failed && !stopped && !stops.requested()) send(guard::ErrorEvent{"read stdout: " + error});
  if (silent && !stopped) {
    send(guard::ErrorEvent{silence_text("Codex", silence.limit())});
    guard::DoneEvent done;
    done.is_error = true;
    done.cost_basis = store::CostBasis::ApiEquivalent;
    send(std::move(done));
  }
  writer.join();
  drain.finish(0ms);
  return stopped ? AfterTurn::End : AfterTurn::Wait;
}

void codex_session_task(CodexSession session, std::shared_ptr<engine::InputChannel> inputs) {
  // Once the task ends, later messages are refused rather than left unread.
  const std::unique_ptr<engine::InputChannel, void (*)(engine::InputChannel*)> refuse_later(
      inputs.get(), [](engine::InputChannel* channel) { channel->close(); });
  std::stop_source either;
  const auto stop_either = [&] { either.request_stop(); };
  std::stop_callback on_person(session.stops.person, stop_either);
  std::stop_callback on_dropped(session.stops.dropped, stop_either);
  std::stop_callback on_task(session.stops.task, stop_either);
  while (!session.stops.requested()) {
    auto input = inputs->recv(either.get_token());
    // A stop that comes with a message wins: the person asked for nothing more to run.
    if (!input || session.stops.requested()) return;
    if (run_turn(session, *input) == AfterTurn::End) return;
  }
}

}  // namespace

CodexSandbox codex_sandbox(guard::TrustLevel trust, const std::optional<std::string>& saved_mode,
                           bool person_network_off) {
  switch (trust) {
    case guard::TrustLevel::locked: return {"read-only", false};
    // Codex cannot ask before it acts, so a folder that asks first gets no writes at all.
    case guard::TrustLevel::guarded: return {"read-only", !person_network_off};
    case guard::TrustLevel::trusted: break;
  }
  return {saved_mode.value_or("workspace-write"), !person_network_off};
}

std::vector<std::string> codex_held_settings(guard::TrustLevel trust, const fs::path& workspace,
                                             const std::vector<std::string>& mcp_servers) {
  if (trust == guard::TrustLevel::trusted) return {};
  // Codex keys a folder's trust by its project's root, which may be any folder above this one, and
  // by the path as it was given or as it resolves.
  std::set<std::string> folders;
  std::error_code error;
  for (fs::path folder : {workspace.lexically_normal(), fs::weakly_canonical(workspace, error)}) {
    if (folder.empty() || !folder.is_absolute()) continue;
    if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
    for (; !folder.empty(); folder = folder.parent_path()) {
      folders.insert(folder.string());
      if (folder == folder.root_path()) break;
    }
  }
  std::vector<std::string> projects;
  for (const auto& folder : folders) projects.push_back(fmt::format(R"({}={{trust_level="untrusted"}})", toml_quoted(folder)));
  std::vector<std::string> out{fmt::format("projects={{{}}}", fmt::join(projects, ","))};
  if (!mcp_servers.empty()) {
    std::vector<std::string> off;
    for (const auto& name : mcp_servers) off.push_back(fmt::format("{}={{enabled=false}}", toml_quoted(name)));
    out.push_back(fmt::format("mcp_servers={{{}}}", fmt::join(off, ",")));
  }
  out.insert(out.end(), {"features.plugins=false", "features.apps=false", "features.skill_mcp_dependency_install=false"});
  return out;
}

std::vector<std::string> codex_arguments(const CodexTurnArgs& turn) {
  std::vector<std::string> args{"exec"};
  if (turn.thread_id) args.emplace_back("resume");
  args.insert(args.end(), {"--json", "--skip-git-repo-check", "-c", "model_reasoning_effort=high", "-c",
                           R"(approval_policy="never")", "-c",
                           fmt::format("sandbox_workspace_write.network_access={}", turn.sandbox.network)});
  for (const auto& setting : turn.held) args.insert(args.end(), {"-c", setting});
  if (turn.thread_id)
    args.insert(args.end(), {"-c", fmt::format("sandbox_mode={}", turn.sandbox.mode)});
  else
    args.insert(args.end(), {"--sandbox", turn.sandbox.mode, "-C", turn.workspace});
  if (!turn.model.empty() && turn.model != kCodexDefaultModel) args.insert(args.end(), {"-m", turn.model});
  for (const auto& image : turn.images) args.insert(args.end(), {"-i", image});
  if (turn.thread_id) args.push_back(*turn.thread_id);
  args.emplace_back("-");
  return args;
}

std::optional<store::Usage> parse_codex_usage(const json* usage) {
  if (!usage || usage->is_null()) return std::nullopt;
  const json empty = json::object();
  const json& object = usage->is_object() ? *usage : empty;
  const auto cached = gateway::token_count_member(object, "cached_input_tokens");
  store::Usage out;
  out.input_tokens =
      floored_difference(gateway::token_count_member(object, "input_tokens").value_or(0), cached.value_or(0));
  out.output_tokens = gateway::token_count_member(object, "output_tokens").value_or(0);
  out.cache_read_tokens = cached;
  out.cache_write_tokens = gateway::token_count_member(object, "cache_write_input_tokens");
  return out;
}

store::Usage subtract_codex_usage(const store::Usage& later, const store::Usage& earlier) {
  return gateway::usage_grown_by(later, earlier);
}

std::string_view codex_image_extension(std::string_view media_type) {
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return "png";
}

void CodexLineReader::begin_turn() {
  completed_ = false;
  started_.clear();
  result_.clear();
}

std::vector<guard::HarnessEvent> CodexLineReader::read_line(std::string_view text) {
  std::vector<guard::HarnessEvent> out;
  auto parsed = parse_json(trim_unicode(text), RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return out;
  const json& line = *parsed;
  const auto type = json_text(line, "type");
  if (!type) return out;

  if (*type == "thread.started") {
    auto id = json_text(line, "thread_id");
    if (!id || id->empty()) return out;
    if (!thread_id_) out.push_back(guard::InitEvent{model_, {}, *id, std::nullopt, {}});
    thread_id_ = std::move(*id);
  } else if (*type == "item.started" || *type == "item.completed") {
    const json* item = json_member(line, "item");
    if (!item) return out;
    const bool completed = *type == "item.completed";
    const std::string id = json_text(*item, "id").value_or("item");
    const auto item_type = json_text(*item, "type");
    const auto status = json_text(*item, "status");
    // A command the sandbox or policy turned away comes only as a finished item.
    const bool refused = status == "failed" || status == "declined";
    if (item_type == "command_execution") {
      const auto use = [&] {
        return guard::ToolUseEvent{id, "Bash", json{{"command", json_text(*item, "command").value_or("")}}, std::nullopt};
      };
      if (!completed) {
        started_.insert(id);
        out.push_back(use());
      } else {
        if (!started_.erase(id)) out.push_back(use());
        const json* code = json_member(*item, "exit_code");
        const bool failed = refused || (code && code->is_number_integer() && code->get<std::int64_t>() != 0);
        out.push_back(guard::ToolResultEvent{id, failed, json_text(*item, "aggregated_output").value_or(""), std::nullopt});
      }
    } else if (item_type == "file_change" && completed) {
      const json* changes = json_member(*item, "changes");
      if (!changes || !changes->is_array()) return out;
      for (std::size_t i = 0; i < changes->size(); ++i) {
        const json& change = (*changes)[i];
        const auto path = json_text(change, "path");
        if (!path || path->empty()) continue;
        const auto kind = json_text(change, "kind");
        const char* name = kind == "add" ? "Write" : kind == "delete" ? "Delete" : "Edit";
        const std::string change_id = fmt::format("{}#{}", id, i);
        out.push_back(guard::ToolUseEvent{change_id, name, json{{"file_path", *path}}, std::nullopt});
        out.push_back(guard::ToolResultEvent{change_id, refused, "", std::nullopt});
      }
    } else if (item_type == "mcp_tool_call") {
      const auto use = [&] { return mcp_tool_use(id, *item); };
      if (!completed) {
        started_.insert(id);
        out.push_back(use());
      } else {
        if (!started_.erase(id)) out.push_back(use());
        out.push_back(mcp_tool_result(id, *item, refused));
      }
    } else if (item_type == "agent_message" && completed) {
      result_ = json_text(*item, "text").value_or("");
      out.push_back(guard::TextEvent{result_, std::nullopt});
    }
  } else if (*type == "turn.completed") {
    completed_ = true;
    const store::Usage reported = parse_codex_usage(json_member(line, "usage")).value_or(store::Usage{});
    guard::DoneEvent done;
    done.usage = subtract_codex_usage(reported, previous_);
    previous_ = reported;
    if (done.usage.input_tokens != 0 || done.usage.output_tokens != 0)
      done.cost = gateway::compute_cost(rates_, model_, done.usage);
    done.result = std::exchange(result_, std::string());
    done.cost_basis = store::CostBasis::ApiEquivalent;
    done.num_turns = 1;
    out.push_back(std::move(done));
  } else if (*type == "error") {
    out.push_back(guard::ErrorEvent{json_text(line, "message").value_or(std::string(kCodexReportedError))});
  }
  return out;
}

std::expected<engine::AgentSession, std::string> start_codex(CodexStart start, const CodexServices& services) {
  const std::string search_path = services.search_path.value_or(platform::login_shell_path());
  const auto found = find_executable("codex", search_path);
  if (!found) return std::unexpected(std::string(kCodexNotInstalled));

  auto ends = engine::make_runner_ends();
  // The engine's stop signal; letting it go (dropping the session) also ends the turn.
  std::stop_source dropped;
  ends.session.stop = std::shared_ptr<std::stop_source>(new std::stop_source(), [dropped](std::stop_source* stop) mutable {
    dropped.request_stop();
    delete stop;
  });
  ends.events_out.send(guard::InitEvent{start.launch.model, {}, std::nullopt, std::nullopt, {}});

  CodexLineReader reader(start.launch.model, std::move(start.rates));
  CodexSession session{found->string(), std::move(start.launch), services,  search_path,
                       std::move(reader),  ends.events_out,       Stops{ends.session.stop->get_token(), dropped.get_token(), {}}};
  services.tasks->spawn([session = std::move(session), inputs = ends.inputs](std::stop_token stop) mutable {
    session.stops.task = stop;
    codex_session_task(std::move(session), inputs);
  });
  return std::move(ends.session);
}

engine::RunnerEntry codex_entry(CodexServices services) {
  return [services = std::move(services)](engine::SessionLaunch launch,
                                          const engine::RunnerInputs& inputs) -> std::expected<engine::AgentSession, std::string> {
    return start_codex(CodexStart{std::move(launch), inputs.rates}, services);
  };
}

}  // namespace quarro::runners
