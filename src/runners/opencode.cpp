#include "runners/opencode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.h"
#include "base/channel.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/try.h"
#include "base/uuid.h"
#include "engine/runner_modes.h"
#include "guard/decision.h"
#include "guard/harness_event.h"
#include "guard/paths.h"
#include "platform/login_shell.h"
#include "platform/wording.h"
#include "runners/claude_protocol.h"
#include "runners/programs.h"
#include "tools/tool.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr std::string_view kFiveKinds[] = {"bash", "edit", "write", "patch", "external_directory"};

std::string status_text(int status) {
  const auto phrase = gateway::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// ": " and the trimmed body, or "." when there is nothing to show.
std::string body_suffix(std::string_view body) {
  const auto trimmed = trim_unicode(body);
  return trimmed.empty() ? std::string(".") : fmt::format(": {}", trimmed);
}

const json* member(const json& object, std::string_view key) { return json_member(object, key); }

std::optional<std::string> text_at(const json& object, std::initializer_list<std::string_view> path) {
  const json* at = &object;
  for (const auto key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::uint64_t> count_at(const json& object, std::initializer_list<std::string_view> path) {
  const json* at = &object;
  for (const auto key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

// A fair coin for the order in which a wait looks at what it waits for.
bool coin() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 1)(engine) == 1;
}

// Requested when any of the given tokens fires, for as long as this lives.
class AnyStop {
 public:
  explicit AnyStop(std::initializer_list<std::stop_token> tokens) {
    for (const auto& token : tokens)
      callbacks_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          token, std::function<void()>([this] { source_.request_stop(); })));
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks_;
};

// Lowers the count again however the scope ends.
class CountedAsk {
 public:
  explicit CountedAsk(std::atomic<int>& count) : count_(count) { ++count_; }
  ~CountedAsk() { --count_; }
  CountedAsk(const CountedAsk&) = delete;
  CountedAsk& operator=(const CountedAsk&) = delete;

 private:
  std::atomic<int>& count_;
};

// One piece of a streamed body as the waiting task sees it; `end` once the body is over.
struct Piece {
  std::string bytes;
  bool end = false;
};
using Pieces = Channel<Piece>;

// An open stream: its pieces arrive on a channel, so a wait can also watch a deadline and the stop signal.
class OpenStream {
 public:
  OpenStream() = default;
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  ~OpenStream() { close(); }

  std::shared_ptr<Pieces> pieces;
  std::stop_source reading;
  void close() {
    reading.request_stop();
    if (pieces) pieces->close();
  }
};

// Opens the stream on a task of its own, raced with `stop`; nullopt when stop came first.
std::optional<std::expected<std::unique_ptr<OpenStream>, std::string>> open_stream(const gateway::HttpClient& client,
                                                                                   gateway::HttpRequest request,
                                                                                   std::stop_token stop) {
  using Opened = std::expected<std::unique_ptr<OpenStream>, std::string>;
  auto result = std::make_shared<Channel<Opened>>(1);
  task_runner().spawn([client, request = std::move(request), result](std::stop_token) {
    auto reply = client.open(request);
    if (!reply) {
      result->send(std::unexpected(reply.error()));
      return;
    }
    auto stream = std::make_unique<OpenStream>();
    stream->pieces = std::make_shared<Pieces>(16);
    task_runner().spawn([body = std::make_shared<gateway::BodyStream>(std::move(reply->body)), pieces = stream->pieces,
                         reading = stream->reading.get_token()](std::stop_token task) {
      AnyStop either{reading, task};
      while (auto item = body->next(either.token())) {
        if (item->error) break;
        if (!pieces->send(Piece{std::move(item->bytes)}, either.token())) return;
      }
      pieces->send(Piece{{}, true}, either.token());
    });
    if (!result->send(std::move(stream))) return;
  });
  auto got = result->recv(stop);
  if (!got) {
    result->close();
    return std::nullopt;
  }
  return std::move(*got);
}

// Takes every complete line out of the buffer, "\r" before "\n" dropped, as text.
std::vector<std::string> take_lines(std::string& buffer) {
  std::vector<std::string> lines;
  const auto last = buffer.rfind('\n');
  if (last == std::string::npos) return lines;
  std::string_view whole(buffer.data(), last + 1);
  while (!whole.empty()) {
    const auto end = whole.find('\n');
    auto line = whole.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(lossy_utf8(line));
    whole.remove_prefix(end + 1);
  }
  buffer.erase(0, last + 1);
  return lines;
}

// The runner's permission settings for one server, in a folder of quarro's named to it by
// OPENCODE_CONFIG_DIR: the pinned OpenCode's sessions take permissions from configuration files and
// not from OPENCODE_CONFIG_CONTENT. The folder is the person's alone and goes with the server.
class PermissionFolder {
 public:
  PermissionFolder(const PermissionFolder&) = delete;
  PermissionFolder& operator=(const PermissionFolder&) = delete;
  ~PermissionFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  static std::expected<std::shared_ptr<PermissionFolder>, std::string> write(const fs::path& temp, std::string_view config) {
    const fs::path folder = temp / fmt::format("quarro-opencode-{}", new_uuid_v4());
    if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
    std::shared_ptr<PermissionFolder> made(new PermissionFolder(folder));
    UniqueFd fd(::open((folder / "opencode.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return std::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.fd, config); !written) return std::unexpected(os_error_text(written.error().value()));
    return made;
  }

 private:
  explicit PermissionFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

void kill_and_reap(ChildProcess& child) {
  child.kill();
  (void)child.wait_status();
}

std::string start_timeout_text(const OpencodeLimits& limits) {
  return fmt::format("OpenCode did not start within {}s. Try running `opencode serve` yourself to see what it says.",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.start_deadline).count());
}

// Waits for the server's own word that it listens on this port, with the child still running;
// a connection made before it can hang.
std::expected<void, std::string> wait_for_listening(ChildProcess& child, std::uint16_t port, const OpencodeLimits& limits,
                                                    Clock::time_point deadline) {
  const std::string wanted = fmt::format("opencode server listening on http://127.0.0.1:{}", port);
  std::array<std::string, 2> seen;
  std::array<bool, 2> open{child.stdout_fd() >= 0, child.stderr_fd() >= 0};
  while (Clock::now() < deadline) {
    if (const auto code = child.try_wait())
      return std::unexpected(fmt::format(
          "OpenCode stopped before it was ready (exit status {}). Try running `opencode serve` yourself to see what "
          "it says.",
          *code));
    std::array<pollfd, 2> fds{{{open[0] ? child.stdout_fd() : -1, POLLIN, 0}, {open[1] ? child.stderr_fd() : -1, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<ms>(limits.health_interval, ms(200)).count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(start_timeout_text(limits));
    for (std::size_t i = 0; i < 2; ++i) {
      if (!open[i] || !fds[i].revents) continue;
      std::array<char, 4096> buffer;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got <= 0) {
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) open[i] = false;
        continue;
      }
      seen[i].append(buffer.data(), static_cast<std::size_t>(got));
      // Only the line matters; what came before it is not kept.
      if (const auto at = seen[i].find(wanted); at != std::string::npos) {
        const auto after = at + wanted.size();
        if (after < seen[i].size() && std::isdigit(static_cast<unsigned char>(seen[i][after]))) {
          seen[i].erase(0, after);
          continue;
        }
        if (after == seen[i].size()) continue;  // the port may go on in the next read
        return {};
      }
      if (seen[i].size() > 8192) seen[i].erase(0, seen[i].size() - wanted.size());
    }
  }
  return std::unexpected(start_timeout_text(limits));
}

// Reads and drops the server's output for as long as it runs, so it never stalls on a full pipe.
void drain_output(std::shared_ptr<ChildProcess> child, std::stop_token over) {
  std::array<bool, 2> open{child->stdout_fd() >= 0, child->stderr_fd() >= 0};
  while ((open[0] || open[1]) && !over.stop_requested()) {
    std::array<pollfd, 2> fds{{{open[0] ? child->stdout_fd() : -1, POLLIN, 0}, {open[1] ? child->stderr_fd() : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!open[i] || !fds[i].revents) continue;
      std::array<char, 8192> buffer;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open[i] = false;
    }
  }
}

void send_event(const engine::EventSender& events, guard::HarnessEvent event, std::stop_token stop) {
  (void)events.send(std::move(event), stop);
}

// The reason a reply did not arrive, or nothing when it did.
std::optional<std::string> delivery_failure(const std::expected<gateway::HttpReply, std::string>& reply) {
  if (!reply) return fmt::format("the request failed: {}", reply.error());
  if (reply->status < 200 || reply->status > 299) return fmt::format("it answered {}", status_text(reply->status));
  return std::nullopt;
}

std::string session_path(const OpencodeLink& link, std::string_view what, std::string_view id, std::string_view verb) {
  return fmt::format("/api/session/{}/{}/{}/{}", link.session_id, what, id, verb);
}

// OpenCode's answer to one question: every reply's trimmed `other` text, else its chosen labels.
json question_reply_body(const std::vector<guard::QuestionReply>& replies) {
  json answers = json::array();
  for (const auto& reply : replies) {
    if (reply.other && !trim_unicode(*reply.other).empty()) answers.push_back(json::array({std::string(trim_unicode(*reply.other))}));
    else answers.push_back(reply.chosen);
  }
  return json{{"answers", std::move(answers)}};
}

void answer_question(const OpencodeLink& link, const json& payload, std::stop_token stop) {
  CountedAsk counted(*link.pending_asks);
  const auto id = text_at(payload, {"id"});
  if (!id) return;
  auto questions = guard::normalize_questions(payload);
  if (!questions) return;
  std::expected<gateway::HttpReply, std::string> delivered;
  if (!link.questions) {
    delivered = link.client->send(link.server.request("POST", session_path(link, "question", *id, "reject")), stop);
  } else {
    for (auto& question : *questions) question.allows_notes = false;
    const std::string ask_id = new_uuid_v4();
    guard::HarnessEvent asked = guard::QuestionAskedEvent{
        guard::QuestionPrompt{ask_id, text_at(payload, {"tool", "callID"}), std::string(kOpencodeRunner), std::move(*questions)}};
    const auto answer = guard::await_question_answer(std::move(asked), std::nullopt, *link.questions, ask_id,
                                                     link.events.channel(), stop);
    if (stop.stop_requested()) return;
    if (const auto* answered = std::get_if<guard::QuestionAnswered>(&answer.outcome))
      delivered = link.client->send(
          link.server.request("POST", session_path(link, "question", *id, "reply"), question_reply_body(answered->replies).dump()),
          stop);
    else if (std::holds_alternative<guard::QuestionDeclined>(answer.outcome))
      delivered = link.client->send(link.server.request("POST", session_path(link, "question", *id, "reject")), stop);
    else
      delivered = link.client->send(
          link.server.request("POST", session_path(link, "question", *id, "reply"), json{{"answers", json::array()}}.dump()),
          stop);
  }
  if (stop.stop_requested()) return;
  if (const auto failure = delivery_failure(delivered))
    send_event(link.events,
               guard::ErrorEvent{fmt::format("OpenCode asked you a question and quarro's answer did not reach it — {}. It "
                                             "may now be waiting for an answer that cannot arrive; stop the turn if it "
                                             "hangs.",
                                             *failure)},
               stop);
}

}  // namespace

gateway::HttpRequest OpencodeServer::request(std::string method, std::string_view path,
                                             std::optional<std::string> json_body) const {
  gateway::HttpRequest request;
  request.method = std::move(method);
  request.url = base_url + std::string(path);
  request.headers.emplace_back("Authorization",
                               "Basic " + encode_base64(fmt::format("{}:{}", kOpencodeUser, password)));
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  return request;
}

std::string new_server_password() {
  std::string text;
  for (int i = 0; i < 2; ++i)
    for (const char c : new_uuid_v4())
      if (c != '-') text += c;
  return text;
}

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

std::expected<std::uint16_t, std::string> free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("no free port for OpenCode: {}", os_error_text(errno)));
  UniqueFd owned(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(fmt::format("no free port for OpenCode: {}", os_error_text(errno)));
  return ntohs(address.sin_port);
}

namespace {

// True once the server answers its health check, trying until `deadline`.
bool healthy_before(const OpencodeServer& server, const OpencodeLimits& limits, Clock::time_point deadline,
                    std::stop_token stop) {
  const auto client = gateway::with_user_agent(gateway::HttpLimits{limits.health_attempt, {}, {}});
  while (Clock::now() < deadline && !stop.stop_requested()) {
    const auto reply = client.send(server.request("GET", "/api/health"), stop);
    if (reply && reply->status >= 200 && reply->status <= 299) return true;
    std::this_thread::sleep_for(limits.health_interval);
  }
  return false;
}

}  // namespace

std::expected<void, std::string> wait_for_opencode(const OpencodeServer& server, const OpencodeLimits& limits,
                                                   std::stop_token stop) {
  if (healthy_before(server, limits, Clock::now() + limits.start_deadline, stop)) return {};
  return std::unexpected(start_timeout_text(limits));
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

std::optional<OpencodeEvent> parse_opencode_event(std::string_view line) {
  if (!line.starts_with("data: ")) return std::nullopt;
  auto parsed = parse_json(trim_unicode(line.substr(6)), RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = text_at(*parsed, {"type"});
  if (!type) return std::nullopt;
  OpencodeEvent event{std::move(*type), count_at(*parsed, {"durable", "seq"}), json()};
  if (const json* data = member(*parsed, "data")) event.data = *data;
  else if (const json* properties = member(*parsed, "properties")) event.data = *properties;
  return event;
}

std::optional<OpencodePermissionRequest> read_opencode_permission(const json& payload) {
  const json* request = nullptr;
  if (payload.is_object() && payload.contains("id")) request = &payload;
  else if (const json* properties = member(payload, "properties"); properties && properties->is_object()) request = properties;
  if (!request) return std::nullopt;
  const auto id = text_at(*request, {"id"});
  std::optional<std::string> kind;
  if (request->contains("action")) kind = text_at(*request, {"action"});
  else kind = text_at(*request, {"permission"});
  if (!id || !kind) return std::nullopt;
  OpencodePermissionRequest read{*id, *kind, {}, std::nullopt};
  const json* patterns = request->contains("resources") ? member(*request, "resources") : member(*request, "patterns");
  if (patterns && patterns->is_array())
    for (const auto& pattern : *patterns)
      if (pattern.is_string()) read.patterns.push_back(pattern.get<std::string>());
  read.call_id = text_at(*request, {"tool", "callID"});
  if (!read.call_id) read.call_id = text_at(*request, {"callID"});
  if (read.call_id && read.call_id->empty()) read.call_id.reset();
  return read;
}

std::variant<PermissionReply, PermissionAsk> decide_opencode_permission(const OpencodePermissionRequest& request,
                                                                       guard::TrustLevel trust,
                                                                       const fs::path& workspace) {
  const auto& kind = request.kind;
  if (kind == "question") return PermissionReply{"once", ""};
  if (kind == "doom_loop")
    return PermissionReply{"reject", "it looked like a loop, and Quarro stopped it rather than paying for it"};
  std::error_code error;
  const fs::path base = workspace.empty() ? fs::current_path(error) : workspace;
  for (const auto& pattern : request.patterns) {
    std::optional<std::string_view> found;
    if (const auto resolved = guard::resolve_path(base, pattern)) found = guard::classify_sensitive_path(resolved->string());
    if (!found) found = guard::classify_sensitive_path(pattern);
    if (found)
      return PermissionReply{"reject", fmt::format("`{}` is {}, and Quarro never approves reading credential material "
                                                   "for you",
                                                   pattern, *found)};
  }
  // Every other kind goes by trust too: OpenCode may name new ones that act as much as the five.
  switch (trust) {
    case guard::TrustLevel::trusted:
      // A trusted folder lets commands run unasked, but never past what the guard refuses outright.
      if (kind == "bash") {
        const auto policy = guard::WorkspacePolicy::create(base.string(), guard::default_permission_rules(), trust);
        for (const auto& command : request.patterns) {
          const auto judged = guard::decide_tool_call(policy, "Bash", json{{"command", command}}, guard::Risk::Execute);
          if (judged.kind == guard::PolicyDecision::Kind::Deny)
            return PermissionReply{"reject", fmt::format("`{}` is refused: {}", command, judged.reason)};
        }
      }
      return PermissionReply{"once", ""};
    case guard::TrustLevel::locked:
      return PermissionReply{"reject", fmt::format("this folder is set to ask always, so `{}` is not allowed here", kind)};
    case guard::TrustLevel::guarded: break;
  }
  const bool known = std::ranges::find(kFiveKinds, kind) != std::end(kFiveKinds);
  PermissionAsk ask;
  ask.reason = request.patterns.empty() ? fmt::format("OpenCode wants to {}", kind)
                                        : fmt::format("OpenCode wants to {} `{}`", kind, request.patterns.front());
  ask.detail = request.patterns.empty() ? kind : request.patterns.front();
  ask.risk = kind == "bash" || !known ? guard::Risk::Execute : guard::Risk::Write;
  return ask;
}

void answer_opencode_permission(const OpencodeLink& link, const json& payload, std::stop_token stop) {
  const auto request = read_opencode_permission(payload);
  if (!request) return;
  if (!link.handled->take(request->id)) return;
  const auto decided = decide_opencode_permission(*request, link.trust, fs::path(link.workspace));
  PermissionReply reply;
  if (const auto* settled = std::get_if<PermissionReply>(&decided)) {
    reply = *settled;
  } else {
    const auto& ask = std::get<PermissionAsk>(decided);
    if (!link.approvals) {
      reply = {"reject", fmt::format("{}, and quarro has no way to put that in front of you", ask.reason)};
    } else {
      // Counted as an ask, so the session stream's silence limits wait for the person too.
      CountedAsk counted(*link.pending_asks);
      const std::string id = new_uuid_v4();
      guard::ApprovalWait wait(link.approvals, id);
      // Named by its tool call when OpenCode says which, so the window can show what the call will do.
      guard::ApprovalAction action{request->call_id.value_or(id), request->kind, ask.detail, ask.risk, ask.reason,
                                   std::nullopt};
      send_event(link.events,
                 guard::ApprovalNeededEvent{
                     guard::ApprovalRequest{id, request->kind, ask.detail, ask.risk, ask.reason, std::nullopt, {action}}},
                 stop);
      const auto answer = wait.wait(stop, link.limits.approval_timeout);
      if (stop.stop_requested()) return;
      reply = answer == guard::ApprovalAnswer::Deny ? PermissionReply{"reject", "you declined this one"}
                                                    : PermissionReply{"once", ""};
    }
  }
  const auto delivered = link.client->send(
      link.server.request("POST", session_path(link, "permission", request->id, "reply"),
                          json{{"message", reply.message}, {"reply", reply.reply}}.dump()),
      stop);
  if (stop.stop_requested()) return;
  if (const auto failure = delivery_failure(delivered)) {
    send_event(link.events,
               guard::ErrorEvent{fmt::format("OpenCode asked permission for `{}` and Quarro's answer did not reach it — "
                                             "{}. It may now be waiting for an answer that cannot arrive; stop the turn "
                                             "if it hangs.",
                                             request->kind, *failure)},
               stop);
    return;
  }
  if (reply.reply == "reject")
    send_event(link.events, guard::TextEvent{fmt::format("\n_Quarro declined `{}` — {}._\n", request->kind, reply.message), std::nullopt},
               stop);
}

void opencode_request_listener(const OpencodeLink& link, std::stop_token stop) {
  const auto client = gateway::streaming_http_client();
  while (!stop.stop_requested()) {
    auto opened = open_stream(client, link.server.request("GET", "/api/event"), stop);
    if (!opened) return;
    if (!*opened) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait_for(lock, stop, link.limits.listener_retry, [] { return false; });
      continue;
    }
    auto stream = std::move(**opened);
    std::string buffer;
    while (true) {
      // Looked at in a random order on every pass, so a busy stream cannot hold the stop signal off.
      if (coin() && stop.stop_requested()) return;
      auto piece = stream->pieces->recv(stop);
      if (!piece) {
        if (stop.stop_requested()) return;
        break;
      }
      if (piece->end) break;
      buffer += piece->bytes;
      for (const auto& line : take_lines(buffer)) {
        auto event = parse_opencode_event(line);
        if (!event) continue;
        const bool permission = event->type.starts_with("permission.");
        if (!permission && !event->type.starts_with("question.")) continue;
        if (event->type.ends_with(".replied") || event->type.ends_with(".rejected")) continue;
        if (const auto session = text_at(event->data, {"sessionID"}); session && *session != link.session_id) continue;
        if (permission) answer_opencode_permission(link, event->data, stop);
        else answer_question(link, event->data, stop);
        if (stop.stop_requested()) return;
      }
    }
  }
}

void OpencodeEventReader::send(guard::HarnessEvent event, std::stop_token stop) {
  send_event(link_.events, std::move(event), stop);
}

std::chrono::milliseconds OpencodeEventReader::wait_limit() const {
  return turn_open_ && !turn_started_ ? link_.limits.start_silence : link_.limits.turn_silence;
}

void OpencodeEventReader::prompt_accepted() {
  turn_open_ = true;
  turn_started_ = false;
}

void OpencodeEventReader::silence(std::stop_token stop) {
  if (!turn_open_ || link_.pending_asks->load() > 0) return;
  if (turn_started_)
    send(guard::ErrorEvent{fmt::format("OpenCode went quiet for over {}s in the middle of its reply. Its server may be "
                                       "stuck — try again, or switch engine.",
                                       std::chrono::duration_cast<std::chrono::seconds>(link_.limits.turn_silence).count())},
         stop);
  else
    send(guard::ErrorEvent{fmt::format("OpenCode accepted the message but never started working on it ({}s). That "
                                       "usually means it cannot serve the model this chat is set to — check the model, "
                                       "or run `opencode auth login`.",
                                       std::chrono::duration_cast<std::chrono::seconds>(link_.limits.start_silence).count())},
         stop);
  turn_open_ = false;
}

void OpencodeEventReader::end(std::stop_token stop) {
  if (!turn_open_) return;
  guard::DoneEvent done;
  done.result = final_text_;
  done.num_turns = step_count_;
  done.cost_basis = store::CostBasis::Unrecorded;
  send(std::move(done), stop);
  turn_open_ = turn_started_ = false;
}

void OpencodeEventReader::step_ended(const json& data, std::stop_token stop) {
  const json tokens = member(data, "tokens") ? *member(data, "tokens") : json();
  turn_usage_.input_tokens += count_at(tokens, {"input"}).value_or(0);
  turn_usage_.output_tokens += count_at(tokens, {"output"}).value_or(0);
  const auto add = [](std::optional<std::uint64_t>& turn, std::optional<std::uint64_t> step) {
    if (turn) {
      if (step) *turn += *step;
    } else {
      turn = step;
    }
  };
  add(turn_usage_.cache_read_tokens, count_at(tokens, {"cache", "read"}));
  add(turn_usage_.cache_write_tokens, count_at(tokens, {"cache", "write"}));
  const auto finish = text_at(data, {"finish"});
  if (finish == "tool-calls" || finish == "tool_calls") return;
  guard::DoneEvent done;
  done.result = std::exchange(final_text_, std::string());
  done.num_turns = step_count_;
  done.usage = std::exchange(turn_usage_, store::Usage{});
  const std::string provider = ascii_lower(provider_id_.value_or(""));
  if (provider == "ollama" || provider == "lmstudio" || provider == "llamacpp") {
    done.cost = store::Cost{0, 0, std::nullopt, std::nullopt, 0};
    done.cost_basis = store::CostBasis::OwnHardware;
  } else {
    done.cost = gateway::compute_cost(rates_, model_id_.value_or(""), done.usage);
    done.cost_basis = store::CostBasis::Billed;
  }
  send(std::move(done), stop);
  turn_open_ = turn_started_ = false;
}

std::optional<std::string> OpencodeEventReader::memory_notice() {
  const auto models = gateway::resident_models(memory_.ollama_root);
  if (!models || models->empty()) return std::nullopt;
  const gateway::ResidentModel* largest = &models->front();
  for (const auto& model : *models)
    if (model.size_vram >= largest->size_vram) largest = &model;
  std::optional<std::uint64_t> total;
  if (memory_.total_memory) total = memory_.total_memory();
  else if (const auto size = gateway::total_memory_bytes()) total = size->bytes;
  if (!total || *total == 0) return std::nullopt;
  if (static_cast<double>(largest->size_vram) / static_cast<double>(*total) < 0.4) return std::nullopt;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  return fmt::format("{} is holding {:.1f} GB of {}'s {:.0f} GB. That is usually why a turn slows to a crawl and then "
                     "stops — the machine ran out of room rather than anything failing.",
                     largest->name, static_cast<double>(largest->size_vram) / kGiB, platform::wording::kThisComputer,
                     static_cast<double>(*total) / kGiB);
}

void OpencodeEventReader::step_failed(const json& data, std::stop_token stop) {
  std::string reason = "no reason given";
  if (const json* error = member(data, "error")) {
    if (error->is_object()) {
      if (auto text = text_at(*error, {"data", "message"})) reason = *text;
      else if (auto own = text_at(*error, {"message"})) reason = *own;
      else reason = error->dump();
    } else if (error->is_string()) {
      reason = error->get<std::string>();
    } else {
      reason = error->dump();
    }
  }
  const std::string lower = ascii_lower(reason);
  std::optional<std::string> notice;
  for (const auto word : {"transport", "timeout", "timed out", "connection", "eof", "stream"})
    if (lower.find(word) != std::string::npos) {
      notice = memory_notice();
      break;
    }
  send(guard::ErrorEvent{notice ? fmt::format("OpenCode stopped. {}", *notice) : fmt::format("OpenCode's step failed: {}", reason)},
       stop);
  turn_open_ = turn_started_ = false;
}

void OpencodeEventReader::handle_line(std::string_view line, std::stop_token stop) {
  auto event = parse_opencode_event(line);
  if (!event) return;
  if (event->seq && (!last_seq_ || *last_seq_ < *event->seq)) last_seq_ = event->seq;
  const auto& type = event->type;
  const json& data = event->data;
  if (type == "session.next.text.delta") {
    if (auto text = text_at(data, {"text"})) send(guard::DeltaEvent{std::move(*text), std::nullopt}, stop);
  } else if (type == "session.next.text.ended") {
    if (auto text = text_at(data, {"text"})) final_text_ = std::move(*text);
  } else if (type == "session.next.step.started") {
    ++step_count_;
    final_text_.clear();
    turn_open_ = turn_started_ = true;
    if (auto id = text_at(data, {"model", "id"})) model_id_ = std::move(id);
    if (auto provider = text_at(data, {"model", "providerID"})) provider_id_ = std::move(provider);
  } else if (type == "session.next.model.switched") {
    if (auto id = text_at(data, {"model", "id"})) model_id_ = std::move(id);
    if (auto provider = text_at(data, {"model", "providerID"})) provider_id_ = std::move(provider);
  } else if (type == "session.next.tool.called") {
    const json* input = member(data, "input");
    send(guard::ToolUseEvent{text_at(data, {"callID"}).value_or(""), text_at(data, {"tool"}).value_or("tool"),
                             input ? *input : json(), std::nullopt},
         stop);
  } else if (type == "session.next.tool.success") {
    std::string content;
    const json* structured = member(data, "structured");
    const json* parts = member(data, "content");
    if (auto text = structured ? text_at(*structured, {"content"}) : std::nullopt) {
      content = std::move(*text);
    } else if (parts && parts->is_array() && !parts->empty()) {
      std::vector<std::string> texts;
      for (const auto& part : *parts)
        if (auto text = text_at(part, {"text"})) texts.push_back(std::move(*text));
      content = fmt::format("{}", fmt::join(texts, "\n"));
    } else if (structured && !structured->is_null()) {
      content = structured->dump();
    }
    send(guard::ToolResultEvent{text_at(data, {"callID"}).value_or(""), false, std::move(content), std::nullopt}, stop);
  } else if (type == "session.next.tool.failed") {
    // OpenCode's own words travel as tool output: they may repeat what the model sent.
    auto reason = text_at(data, {"error"});
    if (!reason) reason = text_at(data, {"error", "message"});
    if (!reason) reason = text_at(data, {"error", "data", "message"});
    const std::string tool = text_at(data, {"tool"}).value_or("opencode");
    send(guard::ToolResultEvent{text_at(data, {"callID"}).value_or(""), true,
                                reason && !reason->empty() ? tools::wrap_untrusted(tool, *reason) : "the tool failed",
                                std::nullopt},
         stop);
  } else if (type == "session.next.step.ended") {
    step_ended(data, stop);
  } else if (type == "session.next.step.failed") {
    step_failed(data, stop);
  } else if (type == "session.next.retry" || type == "session.next.retried") {
    send(guard::TextEvent{"\n_OpenCode is retrying that request._\n", std::nullopt}, stop);
  } else if (type == "session.next.compaction.started") {
    send(guard::TextEvent{"\n_OpenCode is compacting this conversation._\n", std::nullopt}, stop);
  } else if (type == "session.error") {
    send(guard::ErrorEvent{fmt::format("OpenCode reported an error: {}", data.dump())}, stop);
    turn_open_ = turn_started_ = false;
  } else if (type.starts_with("permission.") && type.ends_with(".replied")) {
    return;
  } else if (type.starts_with("permission.") || type.find("permission") != std::string::npos) {
    answer_opencode_permission(link_, data, stop);
  }
}

void opencode_event_task(OpencodeLink link, gateway::RateTable rates, MemoryProbe memory, PromptsSent prompts_sent,
                         std::stop_token stop) {
  const auto limits = link.limits;
  OpencodeEventReader reader(link, std::move(rates), std::move(memory));
  std::uint64_t prompts_seen = prompts_sent->load();
  int connect_failures = 0;
  const auto pause = [&](ms length) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
  };
  while (!stop.stop_requested()) {
    const auto path = reader.last_seq() ? fmt::format("/api/session/{}/event?after={}", link.session_id, *reader.last_seq())
                                        : fmt::format("/api/session/{}/event", link.session_id);
    auto opened = open_stream(gateway::streaming_http_client(), link.server.request("GET", path), stop);
    if (!opened) break;
    if (!*opened) {
      if (connect_failures < 4 && !stop.stop_requested()) {
        ++connect_failures;
        if (!pause(limits.connect_backoff * connect_failures)) break;
        continue;
      }
      if (!stop.stop_requested())
        send_event(link.events, guard::ErrorEvent{fmt::format("lost OpenCode's event stream: {}", opened->error())}, stop);
      break;
    }
    auto stream = std::move(**opened);
    std::string buffer;
    std::optional<Piece> held;
    bool ended = false;
    auto deadline = Clock::now() + reader.wait_limit();
    while (!ended) {
      // The four things waited for are looked at in a random order on every pass.
      std::array<int, 4> order{0, 1, 2, 3};
      thread_local std::mt19937 shuffle{std::random_device{}()};
      std::ranges::shuffle(order, shuffle);
      bool acted = false;
      for (const int branch : order) {
        if (branch == 0 && stop.stop_requested()) {
          reader.end(stop);
          return;
        }
        if (branch == 1 && prompts_sent->load() != prompts_seen) {
          prompts_seen = prompts_sent->load();
          reader.prompt_accepted();
        } else if (branch == 2 && (held || (held = stream->pieces->try_recv()))) {
          auto piece = std::move(*std::exchange(held, std::nullopt));
          if (piece.end) {
            ended = true;
          } else {
            buffer += piece.bytes;
            for (const auto& line : take_lines(buffer)) reader.handle_line(line, stop);
          }
        } else if (branch == 3 && Clock::now() >= deadline) {
          reader.silence(stop);
        } else {
          continue;
        }
        acted = true;
        deadline = Clock::now() + reader.wait_limit();
        break;
      }
      if (acted || ended) continue;
      const auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
      held = stream->pieces->recv_for(std::clamp(left, ms(1), limits.wait_slice), stop);
    }
    stream.reset();
    if (stop.stop_requested()) break;
    if (!pause(limits.reconnect_pause)) break;
    connect_failures = 0;
  }
  reader.end(stop);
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
  spec.die_with_app = true;
  set_child_variable(spec, "PATH", search_path);
  json permission = json::object();
  for (const auto kind : kFiveKinds) permission[std::string(kind)] = "ask";
  const std::string permission_config = json{{"permission", permission}}.dump();
  std::error_code no_temp;
  const fs::path temp = services.temp_folder ? *services.temp_folder : fs::temp_directory_path(no_temp);
  if (no_temp) return std::unexpected(fmt::format("Could not start OpenCode: no temporary folder ({})", os_error_text(no_temp.value())));
  auto permission_folder = PermissionFolder::write(temp, permission_config);
  if (!permission_folder)
    return std::unexpected(fmt::format("Could not start OpenCode: its settings could not be written ({})", permission_folder.error()));
  set_child_variable(spec, "OPENCODE_CONFIG_DIR", (*permission_folder)->path().string());
  set_child_variable(spec, "OPENCODE_CONFIG_CONTENT", permission_config);
  set_child_variable(spec, "OPENCODE_SERVER_PASSWORD", server.password);
  apply_provider_env(start.route ? start.route->env : std::map<std::string, std::string>{}, spec);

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
  if (auto listening = wait_for_listening(*child, port, limits, deadline); !listening) return fail(listening.error());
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
  services.tasks->spawn([child, over](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    drain_output(child, either.token());
  });

  // The health check shares the start's one deadline; the text names the whole wait.
  if (!healthy_before(server, limits, deadline, {})) {
    over->request_stop();
    return fail(start_timeout_text(limits));
  }

  auto [provider, model] = opencode_model_ids(launch.model);
  auto client = std::make_shared<const gateway::HttpClient>(gateway::http_client());
  // A list that cannot be had, or an empty one (a fresh server may answer so), settles nothing.
  if (const auto models = opencode_models(*client, server); models && !models->empty()) {
    auto chosen = choose_opencode_provider(*models, provider, model);
    if (!chosen) {
      over->request_stop();
      return fail(chosen.error());
    }
    provider = *chosen;
  }

  json rules = json::array();
  for (const auto kind : {"bash", "edit", "write", "patch", "external_directory"})
    rules.push_back(json{{"action", "ask"}, {"pattern", "*"}, {"permission", kind}});
  const json body{{"agent", "build"}, {"model", {{"id", model}, {"providerID", provider}}}, {"permission", rules}};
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
  link.limits = limits;
  auto prompts_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto& tasks = *services.tasks;
  tasks.spawn([link, over, ties](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    opencode_request_listener(link, either.token());
  });
  tasks.spawn([link, over, ties, rates = start.rates, memory = services.memory, prompts_sent](std::stop_token task) {
    AnyStop either{over->get_token(), task};
    opencode_event_task(link, rates, memory, prompts_sent, either.token());
  });

  auto catch_up = services.catch_up ? services.catch_up(launch.history) : std::nullopt;
  tasks.spawn([child, link, over, ties, inputs = ends.inputs, prompts_sent, catch_up = std::move(catch_up),
               settings = std::move(*permission_folder)](std::stop_token task) mutable {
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
    settings.reset();  // only once the server is gone
  });
  return std::move(ends.session);
}

engine::RunnerEntry opencode_entry(OpencodeServices services) {
  return routed_entry<OpencodeStart>([services = std::move(services)](OpencodeStart start, const engine::RunnerInputs& inputs) {
    start.approvals = inputs.approvals;
    start.questions = inputs.questions;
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
