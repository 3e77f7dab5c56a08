/*
 * Gets a local model's opinion on the steps an agent wants to take and turns its free-text reply
 * into a verdict and a note. `review_plan` drives the path: settings and risk filter first, then
 * the choice of a reviewer, the user text, the timed request and the reading of the reply. Once a
 * reply is read, its token use is added to the shared tally and a row is stored. Each early exit
 * gives nullopt, so "no review took place" stays distinct from a review whose verdict is Unknown.
 */
#include "guard/plan_review.h"

#include <fmt/format.h>

#include "base/home_path.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "base/uuid.h"
#include "gateway/registry.h"
#include "gateway/resident.h"

namespace quarro::guard {
namespace {

// A longer document is cut to this length by `review_user_text`, which then adds the marker that
// the prompt's rule about cut-off documents depends on.
constexpr std::size_t kDocumentChars = 4000;
constexpr char32_t kEmDash = U'\u2014';

// The three answer words must stay the ones `read_review` compares against. A word changed here
// alone would make such replies read as Unknown, with the whole reply as the note.
constexpr std::string_view kReviewPrompt =
    "You are reading a list of actions a coding agent is about to take, so that a person can decide whether to "
    "allow it. You are advising them; you are not deciding.\n"
    "\n"
    "Answer with ONE word on the first line:\n"
    "  safe     \u2014 nothing here is hard to reverse, and the steps match the stated intent\n"
    "  careful  \u2014 something here deserves a second look before it runs\n"
    "  unknown  \u2014 you cannot tell from the plan alone\n"
    "\n"
    "Then ONE short sentence saying why, in plain language.\n"
    "\n"
    "Rules:\n"
    "- Judge ONLY from the plan below. You cannot open files or run anything.\n"
    "- If you would need to look at a file to be sure, answer `unknown`. Saying you cannot tell is a correct and "
    "useful answer; guessing is not.\n"
    "- Never say `safe` about a step that deletes or overwrites something unless the plan itself shows how it is "
    "recreated.\n"
    "- A step may include the document it is asking to approve. Judge what that document would DO, not how it is "
    "written.\n"
    "- If a document is marked as cut off, NEVER answer `safe` \u2014 you have not seen all of it. `careful` and "
    "`unknown` are both still open to you.\n"
    "- Do not repeat the plan back. One sentence.";

// The characters that end the verdict word besides white space.
bool ends_word(char32_t c) {
  // A character outside this set stays part of the word. "careful: deletes files" yields "careful"
  // because the colon ends it.
  return is_unicode_whitespace(c) || c == U',' || c == U'-' || c == U'.' || c == U':' || c == U';' || c == kEmDash;
}

// The characters dropped between the verdict word and the note.
bool leads_note(char32_t c) {
  // Of white space this takes the plain space alone; `read_review` trims what other white space is
  // left afterwards.
  return c == U' ' || c == U',' || c == U'.' || c == U'-' || c == U':' || c == U';' || c == kEmDash;
}

// The end of the longest prefix whose characters all satisfy `keep`.
template <class Keep>
std::size_t prefix_end(std::string_view text, Keep keep) {
  // `at` moves by whole decoded characters, so the result can be passed to `substr` without
  // splitting one. Bytes that decode to no character end the prefix too.
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Char next = decode_utf8_char(text.substr(at));
    if (!next.c || !keep(*next.c)) break;
    at += next.size;
  }
  return at;
}

// Gives at least one line, an empty one for empty text, so `read_review` may call `front()`
// unchecked. The views point into `text`, which must outlive them. A carriage return is dropped
// only where a newline follows it.
std::vector<std::string_view> reply_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The highest recognised class among the steps; nullopt when none is recognised.
std::optional<Risk> highest_risk(const std::vector<PlanStep>& steps) {
  // The comparison relies on the order of the `Risk` values. Steps whose text `parse_risk` does
  // not know are passed over rather than given a class.
  std::optional<Risk> highest;
  for (const auto& step : steps)
    if (auto risk = parse_risk(step.risk); risk && (!highest || *risk > *highest)) highest = risk;
  return highest;
}

// Null handles are dropped here, which is why `probe_residents` can dereference the first entry
// without a check of its own.
gateway::ProviderList local_providers(const gateway::ProviderList& providers) {
  gateway::ProviderList local;
  for (const auto& provider : providers)
    if (provider && provider->is_local()) local.push_back(provider);
  return local;
}

// Asks about the one provider the given list yields for the model. Called with the full list, it
// does not tell whether some other, local provider lists the same id.
bool served_locally(const gateway::ProviderList& providers, std::string_view model) {
  auto provider = gateway::provider_for_model(providers, model);
  return provider && provider->is_local();
}

// The resident models of the first local provider's server; nullopt when there is none to ask or it
// did not answer usably.
std::optional<std::vector<gateway::ResidentModel>> probe_residents(const gateway::ProviderList& local) {
  // The emptiness test must come first, since `front()` on an empty list is undefined. Further
  // local providers are not asked.
  if (local.empty() || !local.front()->endpoint()) return std::nullopt;
  return gateway::resident_models(local.front()->endpoint()->base_url);
}

// The model that reviews: the local model in use, else the largest resident one a local provider
// serves, else the person's pick when it is local, else the first model a local provider lists.
std::optional<std::string> choose_reviewer(const gateway::ProviderList& providers, const gateway::ProviderList& local,
                                           const std::optional<std::string>& in_use, const WatcherSettings& settings) {
  const auto residents = probe_residents(local);
  if (in_use && !in_use->empty() && served_locally(providers, *in_use)) return *in_use;
  // No answer and an empty answer differ. Without an answer the review is given up here; an empty
  // list goes on to the person's pick and then to the listed models.
  if (!residents) return std::nullopt;
  if (!residents->empty()) {
    // With `>=` a later model of equal size wins: sizes 4, 8, 8 select the third.
    const gateway::ResidentModel* largest = &residents->front();
    for (const auto& resident : *residents)
      if (resident.size_vram >= largest->size_vram) largest = &resident;
    // There is no fallback to a smaller resident: when no local provider serves the largest one,
    // no review takes place.
    if (!gateway::provider_for_model(local, largest->name)) return std::nullopt;
    return largest->name;
  }
  // Reached only when the server answered and had no resident model.
  if (!settings.model.empty() && served_locally(providers, settings.model)) return settings.model;
  for (const auto& provider : local)
    if (auto models = provider->models(); !models.empty()) return models.front().id;
  return std::nullopt;
}

// The provider's reply, or nullopt when it fails or takes longer than the limit.
std::optional<gateway::ChatResponse> chat_within(const gateway::ProviderHandle& provider, gateway::ChatRequest request,
                                                 std::chrono::milliseconds limit) {
  // Both the outer result and the reply inside it are tested. The caller gets the same nullopt for
  // a timeout as for a provider error.
  auto reply = gateway::chat_abandonable(provider, std::move(request), limit);
  if (!reply || !*reply) return std::nullopt;
  return std::move(**reply);
}

// When write access is not granted the call goes uncounted, and the review itself carries on.
void tally(SharedWatcherSpend& spend, const store::Usage& usage) {
  auto total = spend.write();
  if (!total) return;
  WatcherSpend& sum = **total;
  sum.calls += 1;
  sum.usage.input_tokens += usage.input_tokens;
  sum.usage.output_tokens += usage.output_tokens;
  // The cache counters stay unset until some reply reports one, which keeps "not reported" apart
  // from zero. The first report starts from 0.
  if (usage.cache_read_tokens) sum.usage.cache_read_tokens = sum.usage.cache_read_tokens.value_or(0) + *usage.cache_read_tokens;
  if (usage.cache_write_tokens)
    sum.usage.cache_write_tokens = sum.usage.cache_write_tokens.value_or(0) + *usage.cache_write_tokens;
}

// `steps` must not be empty, because the row takes its tool and detail from the first step;
// `review_plan` returns earlier for an empty plan. The risk column instead covers all the steps.
std::expected<void, std::string> store_review(const store::ConnectionFactory& connections, std::string_view workspace,
                                              const std::vector<PlanStep>& steps, ReviewVerdict verdict,
                                              std::string_view note) {
  auto connection = QUARRO_TRY(connections.open());
  auto statement = QUARRO_TRY(connection.prepare(
      "INSERT INTO watcher_reviews\n"
      "            (id, workspace, tool, detail, risk, verdict, reasoning, reviewed_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  const std::string id = new_uuid_v4();
  const std::string folder = expand_home(workspace);
  const std::string now = now_rfc3339();
  // The array holds views, so the id, folder and time need named locals that live until the
  // statement has run. Careful and Unknown are both stored as "ask", and a plan without a
  // recognised class is stored as Write.
  const std::string_view values[] = {id,
                                     folder,
                                     steps.front().tool,
                                     steps.front().detail,
                                     risk_display(highest_risk(steps).value_or(Risk::Write)),
                                     verdict == ReviewVerdict::Safe ? "safe" : "ask",
                                     note,
                                     now};
  // SQL parameters count from 1, hence `i + 1`. The bound must match the placeholders in the
  // statement and the entries above.
  for (int i = 0; i < 8; ++i) QUARRO_TRY(statement.bind(i + 1, values[i]));
  QUARRO_TRY(statement.step());
  return {};
}

}  // namespace

// The first member that cannot be read ends the reading with its error. `document` is the one
// member that may be absent.
std::expected<PlanStep, std::string> PlanStep::read_json(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct PlanStep"));
  PlanStep step;
  step.tool = QUARRO_TRY(reader.required<std::string>("tool"));
  step.detail = QUARRO_TRY(reader.required<std::string>("detail"));
  step.risk = QUARRO_TRY(reader.required<std::string>("risk"));
  step.reason = QUARRO_TRY(reader.required<std::string>("reason"));
  step.document = QUARRO_TRY(reader.optional<std::string>("document"));
  return step;
}

// A value outside the enumeration also falls through to "unknown", so the function returns a text
// in every case.
std::string_view verdict_text(ReviewVerdict verdict) {
  switch (verdict) {
    case ReviewVerdict::Safe: return "safe";
    case ReviewVerdict::Careful: return "careful";
    case ReviewVerdict::Unknown: break;
  }
  return "unknown";
}

// An ordered object keeps the members in the sequence written here when it is dumped.
nlohmann::ordered_json plan_review_to_json(const PlanReview& review) {
  return {{"model", review.model}, {"verdict", verdict_text(review.verdict)}, {"note", review.note}};
}

std::string review_user_text(std::string_view workspace, const std::vector<PlanStep>& steps) {
  std::string listed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PlanStep& step = steps[i];
    listed += fmt::format("{}. [{}] {} \u2014 {}\n   quarro classified this as: {}\n", i + 1, step.tool, step.detail,
                          step.reason, step.risk);
    if (!step.document) continue;
    listed += "\n   The document this step is asking you to approve:\n\n";
    const std::string_view kept = cut_chars(*step.document, kDocumentChars);
    listed += kept;
    // Both sizes are in bytes, so a shorter `kept` means that something was cut, whatever the
    // character count. The words "cut here" tell the model that the prompt's rule applies.
    if (kept.size() < step.document->size()) listed += "\n\n   [cut here \u2014 the document continues]\n";
    listed += "\n";
  }
  return fmt::format("The agent is working in a folder called `{}`.\n\nIt wants to run these {} step(s):\n\n{}",
                     workspace, steps.size(), listed);
}

// Given "Careful — deletes build/" and a second line "It is rebuilt.", the word is "careful", the
// rest of the first line becomes "deletes build/", and the note joins both parts with a space. An
// empty reply gives Unknown with an empty note.
ReviewReading read_review(std::string_view reply) {
  const std::string_view trimmed = trim_unicode(reply);
  const auto lines = reply_lines(trimmed);
  // The whole reply was trimmed first, so this is the first line with any text, even when the
  // model began with blank lines.
  const std::string_view first = trim_unicode(lines.front());
  std::string continuation;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_unicode(lines[i]);
    if (line.empty()) continue;
    if (!continuation.empty()) continuation += ' ';
    continuation += line;
  }
  const std::size_t word_end = prefix_end(first, [](char32_t c) { return !ends_word(c); });
  const std::string word = unicode_lower(first.substr(0, word_end));
  ReviewReading reading;
  // The default verdict is already Unknown, so the word "unknown" needs no assignment and still
  // has its note parsed below. Other words leave here with the entire trimmed reply.
  if (word == "safe") reading.verdict = ReviewVerdict::Safe;
  else if (word == "careful") reading.verdict = ReviewVerdict::Careful;
  else if (word != "unknown") return ReviewReading{ReviewVerdict::Unknown, std::string(trimmed)};
  std::string_view head = first.substr(word_end);
  head = trim_unicode(head.substr(prefix_end(head, leads_note)));
  if (!head.empty() && !continuation.empty()) reading.note = fmt::format("{} {}", head, continuation);
  else reading.note = head.empty() ? continuation : std::string(head);
  return reading;
}

std::optional<PlanReview> review_plan(const PlanReviewer& reviewer, std::string_view workspace,
                                      const std::vector<PlanStep>& steps, const std::optional<std::string>& in_use) {
  if (steps.empty()) return std::nullopt;
  const WatcherSettings settings = load_watcher_settings(reviewer.connections);
  if (!settings.enabled) return std::nullopt;
  // A plan without any recognised class skips this filter and is reviewed, so an unfamiliar risk
  // text does not silence the watcher.
  if (auto highest = highest_risk(steps); highest && *highest < settings.min_risk) return std::nullopt;

  // Held until the review is stored, so the registry is not rebuilt under a review.
  auto providers = reviewer.providers.read();
  if (!providers) return std::nullopt;
  const gateway::ProviderList local = local_providers(**providers);
  auto model = choose_reviewer(**providers, local, in_use, settings);
  if (!model) return std::nullopt;
  // Only local providers are searched: a cloud provider listing the same id is never sent a plan.
  auto provider = gateway::provider_for_model(local, *model);
  if (!provider) return std::nullopt;

  gateway::ChatRequest request;
  request.model = *model;
  request.system = std::string(kReviewPrompt);
  request.messages.push_back({gateway::Role::User, {gateway::TextBlock{review_user_text(workspace, steps)}}});
  request.max_tokens = 160;
  request.temperature = 0.2f;
  request.cache_prompt = true;
  request.stream = false;
  auto reply = chat_within(provider, std::move(request), reviewer.time_limit);
  if (!reply) return std::nullopt;

  ReviewReading reading = read_review(reply->content);
  // Tallied whatever the verdict, since the tokens were spent even on a reply that could not be
  // understood.
  tally(reviewer.spend, reply->usage);
  (void)store_review(reviewer.connections, workspace, steps, reading.verdict, reading.note);
  // The note is moved out only in this last step, because `store_review` reads it just before.
  return PlanReview{*model, reading.verdict, std::move(reading.note)};
}

}  // namespace quarro::guard
