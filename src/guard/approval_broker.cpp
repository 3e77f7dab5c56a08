/*
 * Reads the person's answers from JSON, holds one approval wait from registration to its end,
 * checks the questions a model asks, and builds the short phrases that name a tool call. An
 * ApprovalWait enters the shared register when made, so it must exist before its request is shown;
 * an answer, time limit, stop or destruction then ends it. The phrase functions run from
 * describe_tool_call down to a phrase per tool, and the text they show is mostly cut and escaped
 * by shorten_phrase or shorten_path_phrase. Input of the wrong shape yields an error, nullopt or a
 * general phrase.
 */
#include "guard/approval_broker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/try.h"
#include "guard/paths.h"

namespace quarro::guard {

std::expected<ApprovalAnswer, std::string> read_approval_answer(const nlohmann::json& value) {
  auto name = QUARRO_TRY(read_unit_variant(value, "enum ApprovalAnswer"));
  if (name == "allow") return ApprovalAnswer::Allow;
  if (name == "allow_always") return ApprovalAnswer::AllowAlways;
  if (name == "deny") return ApprovalAnswer::Deny;
  // A name outside the three comes back as an error, not as Deny, so the caller can tell a
  // malformed answer from a refusal.
  return std::unexpected(unknown_variant(name, {"allow", "allow_always", "deny"}));
}

// In the array form only the question is required: later places may be missing or null, so
// ["Which?", null, "mine"] gives no chosen labels and "mine" as the other answer.
std::expected<QuestionReply, std::string> QuestionReply::read_json(const nlohmann::json& value) {
  QuestionReply reply;
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("invalid length 0, expected struct QuestionReply"));
    reply.question = QUARRO_TRY(read_value<std::string>(value[0]));
    if (value.size() > 1 && !value[1].is_null())
      reply.chosen = QUARRO_TRY(read_value<std::vector<std::string>>(value[1]));
    if (value.size() > 2 && !value[2].is_null()) reply.other = QUARRO_TRY(read_value<std::string>(value[2]));
    if (value.size() > 3 && !value[3].is_null()) reply.notes = QUARRO_TRY(read_value<std::string>(value[3]));
    return reply;
  }
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct QuestionReply"));
  reply.question = QUARRO_TRY(reader.required<std::string>("question"));
  reply.chosen = QUARRO_TRY(reader.optional<std::vector<std::string>>("chosen")).value_or(std::vector<std::string>{});
  reply.other = QUARRO_TRY(reader.optional<std::string>("other"));
  reply.notes = QUARRO_TRY(reader.optional<std::string>("notes"));
  return reply;
}

// The value is read twice: first for its tag alone, then as the variant that the tag names, so
// errors about a variant's members name that variant. A decline needs nothing but its tag.
std::expected<QuestionAnswer, std::string> QuestionAnswer::read_json(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "internally tagged enum QuestionAnswer"));
  auto outcome = QUARRO_TRY(reader.required<std::string>("outcome"));
  if (outcome == "answered") {
    auto variant = QUARRO_TRY(RecordReader::of(value, "struct variant QuestionAnswer::Answered"));
    return QuestionAnswer{QuestionAnswered{QUARRO_TRY(variant.required<std::vector<QuestionReply>>("replies"))}};
  }
  if (outcome == "declined") return QuestionAnswer{QuestionDeclined{}};
  if (outcome == "unanswered") {
    auto variant = QUARRO_TRY(RecordReader::of(value, "struct variant QuestionAnswer::Unanswered"));
    return QuestionAnswer{QuestionUnanswered{QUARRO_TRY(variant.required<std::uint64_t>("waited_ms"))}};
  }
  return std::unexpected(unknown_variant(outcome, {"answered", "declined", "unanswered"}));
}

ApprovalWait::ApprovalWait(std::shared_ptr<PendingApprovals> register_in, std::string id)
    : register_(std::move(register_in)), id_(std::move(id)) {
  // Entering also fills serial_, which give_up needs later to recognise this wait's own entry. The
  // moved-from parameter is empty by now, so the member is used.
  receiver_.emplace(register_->enter(id_, serial_));
}

ApprovalWait::~ApprovalWait() {
  // A wait dropped unfinished takes its entry along, so a late answer finds nothing.
  if (receiver_) give_up();
}

void ApprovalWait::give_up() {
  // The receiver goes first: an answer handed over from now on is refused, so the command says false.
  receiver_.reset();
  // The serial protects a successor. If this wait entered as 1 and another replaced it under the
  // same id as 2, leave finds 2, sees that it differs and keeps the newer entry.
  register_->leave(id_, serial_);
}

ApprovalAnswer ApprovalWait::wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  // A wait gives its answer once; a further call finds no receiver and denies at once.
  if (!receiver_) return ApprovalAnswer::Deny;
  auto answer = receiver_->wait_for(timeout, stop);
  if (answer) {
    // The register erased the entry when it handed the answer over, so dropping the receiver is
    // enough, and it keeps the destructor from giving up a second time.
    receiver_.reset();
    return *answer;
  }
  give_up();
  return ApprovalAnswer::Deny;
}

// All or nothing: one bad question or option rejects the whole payload, so the person never sees
// part of what was asked. Only the optional members are lenient, and one of the wrong type leaves
// its default in place.
std::optional<std::vector<Question>> normalize_questions(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto list = payload.find("questions");
  if (list == payload.end() || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<Question> out;
  for (const auto& element : *list) {
    if (!element.is_object()) return std::nullopt;
    auto text = element.find("question");
    if (text == element.end() || !text->is_string()) return std::nullopt;
    Question question;
    question.question = std::string(trim_unicode(text->get_ref<const std::string&>()));
    if (question.question.empty()) return std::nullopt;
    auto options = element.find("options");
    // Fewer than two options leave nothing to choose between.
    if (options == element.end() || !options->is_array() || options->size() < 2) return std::nullopt;
    for (const auto& option : *options) {
      if (!option.is_object()) return std::nullopt;
      auto label = option.find("label");
      if (label == option.end() || !label->is_string()) return std::nullopt;
      QuestionOption made;
      made.label = std::string(trim_unicode(label->get_ref<const std::string&>()));
      if (made.label.empty()) return std::nullopt;
      if (auto d = option.find("description"); d != option.end() && d->is_string()) made.description = *d;
      if (auto p = option.find("preview"); p != option.end() && p->is_string()) made.preview = p->get<std::string>();
      question.options.push_back(std::move(made));
    }
    if (auto h = element.find("header"); h != element.end() && h->is_string()) question.header = *h;
    // Three spellings are accepted, tried in this order. The first that holds a boolean decides;
    // one holding something else, such as "yes", is passed over for the next.
    for (const char* name : {"multiSelect", "multi_select", "multiple"}) {
      if (auto m = element.find(name); m != element.end() && m->is_boolean()) {
        question.multi_select = m->get<bool>();
        break;
      }
    }
    if (auto c = element.find("custom"); c != element.end() && c->is_boolean()) question.allows_other = *c;
    // Notes stay off whatever the payload says; no member of it can turn them on.
    question.allows_notes = false;
    out.push_back(std::move(question));
  }
  return out;
}

std::string shorten_phrase(std::string_view text) {
  std::string collapsed;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decode one scalar to test it for white space; invalid bytes pass through as they are.
    std::size_t start = i;
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the sequence: 0xE3 shifted right by 4 is 0xE, so three
    // bytes. A stray byte counts as one, which keeps the loop moving.
    std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so the reads below stay
    // inside it.
    if (i + length > text.size()) length = 1;
    char32_t c = lead;
    if (length > 1) {
      // The mask keeps the lead byte's payload bits, 0x0F for three bytes. For E3 80 80 that
      // leaves 3, and two shifts by 6 give U+3000, an ideographic space.
      c = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (is_unicode_whitespace(c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: "  a \n b " becomes "a b".
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.append(text.substr(start, length));
  }
  // Cut before escaping, so that an escape is never cut in half.
  if (count_chars(collapsed) <= kPhraseChars) return escape_invisible(collapsed);
  // The mark comes on top of the 96 characters kept, and escapes can lengthen the result further.
  return fmt::format("{}…", escape_invisible(cut_chars(collapsed, kPhraseChars)));
}

std::string shorten_path_phrase(std::string_view path) {
  const std::size_t chars = count_chars(path);
  if (chars <= kPhraseChars) return escape_invisible(path);
  // A third of the limit goes to the start, 32 characters, one to the mark and 63 to the end. A
  // path of 200 characters thus skips 137 before its tail, and 32 + 1 + 63 makes 96 before
  // escaping. Counting characters, not bytes, keeps multi-byte ones whole.
  constexpr std::size_t kHead = kPhraseChars / 3;
  const std::string_view head = cut_chars(path, kHead);
  std::string_view tail = path;
  // The end is kept whole: it names the file that will be touched.
  for (std::size_t skip = chars - (kPhraseChars - kHead - 1); skip > 0; --skip)
    tail.remove_prefix(decode_utf8_char(tail).size);
  return fmt::format("{}…{}", escape_invisible(head), escape_invisible(tail));
}

std::string workflow_phrase(std::string_view name) { return fmt::format("the workflow {}", shorten_phrase(name)); }

std::optional<std::string> plan_document(std::string_view tool, const nlohmann::json& input) {
  // These two tools carry a document, each under its own member name; for other tools there is
  // none. A blank document counts as none too.
  const char* member = tool == "ExitPlanMode" ? "plan" : tool == "SaveWorkflow" ? "document" : nullptr;
  if (!member || !input.is_object()) return std::nullopt;
  auto it = input.find(member);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  auto trimmed = trim_unicode(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// Names a plan by its first line that is not blank: "\n## Add a cache\nSteps" gives "the plan: Add
// a cache".
std::string plan_phrase(const nlohmann::json& input) {
  auto plan = plan_document("ExitPlanMode", input);
  if (!plan) return "the plan";
  std::string_view rest = *plan;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty()) continue;
    // Strips Markdown heading, list, emphasis and quote marks from the front. A line of marks
    // alone, such as "---", leaves nothing, and the phrase is then just "the plan".
    auto first = line.find_first_not_of(" #*->");
    line = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    auto phrase = shorten_phrase(trim_unicode(line));
    return phrase.empty() ? "the plan" : fmt::format("the plan: {}", phrase);
  }
  return "the plan";
}

std::string workflow_call_phrase(const nlohmann::json& input) {
  auto document = plan_document("SaveWorkflow", input);
  if (!document) return "a workflow";
  // The document is itself JSON inside a string, so it needs a parse of its own. When a name is
  // repeated, the last one counts.
  auto parsed = parse_json(*document, RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return "a workflow";
  // A name that is present decides even when it is no string; the id is tried only when there is
  // no name at all.
  if (auto name = parsed->find("name"); name != parsed->end())
    return name->is_string() ? workflow_phrase(name->get_ref<const std::string&>()) : "a workflow";
  if (auto id = parsed->find("id"); id != parsed->end() && id->is_string())
    return workflow_phrase(id->get_ref<const std::string&>());
  return "a workflow";
}

std::string agent_phrase(const nlohmann::json& input) {
  std::string label = "a subagent";
  if (!input.is_object()) return label;
  if (auto d = input.find("description"); d != input.end() && d->is_string())
    label = shorten_phrase(d->get_ref<const std::string&>());
  if (auto m = input.find("model"); m != input.end() && m->is_string())
    return fmt::format("{} ({})", label, m->get_ref<const std::string&>());
  return label;
}

}  // namespace

std::string describe_tool_call(std::string_view tool, const nlohmann::json& input, const std::filesystem::path& root) {
  // Only a call with a target path is shortened in the middle. Others go to the overload below,
  // where phrases are cut at the end.
  if (auto target = tool_target_path(tool, input)) return shorten_path_phrase(shown_tool_path(root, *target));
  return describe_tool_call(tool, input);
}

std::string describe_tool_call(std::string_view tool, const nlohmann::json& input) {
  // These three come before the object check because their helpers handle input of any shape: a
  // plan call with a null input still reads "the plan", not an empty phrase.
  if (tool == "ExitPlanMode") return plan_phrase(input);
  if (tool == "SaveWorkflow") return workflow_call_phrase(input);
  if (tool == "Agent") return agent_phrase(input);
  if (!input.is_object()) return "";
  // The order is the priority: a call with both "path" and "pattern" is named by its path.
  for (const char* name : {"command", "file_path", "path", "pattern", "url"}) {
    if (auto it = input.find(name); it != input.end() && it->is_string())
      return shorten_phrase(it->get_ref<const std::string&>());
  }
  // nlohmann::json keeps object members in byte order of their names.
  const std::string* best = nullptr;
  for (const auto& [name, value] : input.items()) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    auto trimmed = trim_unicode(text);
    // Text that opens like a JSON array or object is passed over, as it would make a poor name.
    if (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == '{')) continue;
    // Length is in bytes, and a tie goes to the later name: {"a":"one","b":"two"} gives "two".
    if (!best || text.size() >= best->size()) best = &text;
  }
  return best ? shorten_phrase(*best) : "";
}

}  // namespace quarro::guard
