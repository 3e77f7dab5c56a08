/*
 * Turns the page's requests into calls on the conversation store and the store's answers back into
 * JSON. store_commands builds the table that ties each command name to a handler and to the JSON
 * arguments it reads; the handlers share the history, the staged attachments and the unsaved turns
 * held in AppState. A store error leaves a handler early through QUARRO_TRY, while a lookup that
 * finds nothing answers null. Images are staged first and named by id when begin_turn runs;
 * append_turn saves through the unsaved turns, which begin_turn flushes before it writes.
 */
#include "app/store_commands.h"

#include "app/app_state.h"

#include <algorithm>

#include "store/attachments.h"
#include "store/conversations.h"
#include "store/turns.h"

namespace quarro::app {
namespace {

using nlohmann::ordered_json;

CommandResult create_conversation(AppState& state, const store::CreateConversationRequest& request) {
  return store::summary_to_json(QUARRO_TRY(store::create_conversation(state.db, request)));
}

CommandResult list_conversations(AppState& state) {
  // Starts as an array, so a history without conversations answers [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& summary : QUARRO_TRY(store::list_conversations(state.db))) out.push_back(store::summary_to_json(summary));
  return out;
}

CommandResult get_conversation(AppState& state, const std::string& id) {
  auto detail = QUARRO_TRY(store::load_conversation(state.db, id));
  // Finding nothing is not an error: the page gets null and can tell it from a failed read, which
  // comes back as the command's error.
  if (!detail) return nullptr;
  return store::detail_to_json(*detail);
}

// The transcript reads the latest page first and older ones as the person scrolls back.
CommandResult get_conversation_page(AppState& state, const std::string& id, std::optional<std::string> before,
                                    std::optional<std::uint64_t> limit) {
  // Applies only when the page sends no limit; an explicit limit of 0 is passed on as 0.
  constexpr std::uint64_t kDefaultPage = 50;
  // The cap keeps one request from loading an arbitrarily long conversation. The minimum is taken
  // in 64 bits before the cast, so a huge limit is cut to kMaxPageMessages first and cannot wrap
  // to a small number where size_t is narrower.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit.value_or(kDefaultPage), store::kMaxPageMessages));
  auto page = QUARRO_TRY(store::load_conversation_page(state.db, id, before, count));
  if (!page) return nullptr;
  return store::page_to_json(*page);
}

CommandResult rename_conversation(AppState& state, const std::string& id, const std::string& title) {
  // The store's own answer is the result here, unlike set_conversation_workspace, which drops it
  // and answers null.
  return QUARRO_TRY(store::rename_conversation(state.db, id, title));
}

CommandResult delete_conversation(AppState& state, const std::string& id) {
  return QUARRO_TRY(store::delete_conversation(state.db, id));
}

CommandResult set_conversation_workspace(AppState& state, const std::string& id, const std::string& workspace) {
  QUARRO_TRY(store::store_conversation_workspace(state.db, id, workspace));
  return nullptr;
}

// The text arguments come by value because they are moved into the store's request instead of
// being copied.
CommandResult begin_turn(AppState& state, std::string id, std::string content, std::string model,
                         std::optional<std::string> runner, std::optional<std::vector<std::string>> attachment_ids) {
  // A missing attachment list becomes an empty one, so a request without attachmentIds and one
  // with [] look the same to the store.
  store::BeginTurnArgs turn{std::move(id), std::move(content), std::move(model), std::move(runner),
                            std::move(attachment_ids).value_or(std::vector<std::string>{})};
  // A reply kept since the history last refused it takes its place before the new turn's rows.
  state.unsaved_turns.save_kept(state.db, state.data_folder);
  // The turn carries only attachment ids, so the store is given the staging area as well, where
  // the images behind those ids were put by the stage commands.
  return store::begin_turn_reply_to_json(QUARRO_TRY(store::begin_turn(state.db, state.staged_attachments, turn)));
}

CommandResult append_turn(AppState& state, const store::AppendTurnRequest& request) {
  // Goes through unsaved_turns and not straight to the store, so that a reply the history refuses
  // can be kept and saved later, as begin_turn does with save_kept. Calling the store directly
  // here would bypass that.
  auto summary = QUARRO_TRY(state.unsaved_turns.save(state.db, state.data_folder, request));
  // A save without a summary still counts as a success and answers null; a failed one has already
  // returned its error above.
  if (!summary) return nullptr;
  return store::summary_to_json(*summary);
}

CommandResult attach_cli_session(AppState& state, const std::string& turn_id, const std::string& session_id) {
  return store::attach_cli_session(state.db, turn_id, session_id);
}

CommandResult running_turns(AppState& state) {
  return ordered_json(QUARRO_TRY(store::running_conversation_ids(state.db)));
}

CommandResult stage_attachment_path(AppState& state, const std::string& path) {
  // Staging is handed only the staging area, not the history: the image is tied to a conversation
  // when begin_turn is called with its id.
  return store::staged_to_json(QUARRO_TRY(store::stage_attachment_path(state.staged_attachments, path)));
}

// The name may be missing and is passed on that way; the data string is not examined here, so any
// decoding or refusal is up to the store function.
CommandResult stage_attachment_bytes(AppState& state, std::optional<std::string> name, const std::string& data) {
  return store::staged_to_json(
      QUARRO_TRY(store::stage_attachment_bytes(state.staged_attachments, std::move(name), data)));
}

CommandResult discard_attachment(AppState& state, const std::string& id) {
  // The answer is null whatever discard found, so the page cannot learn from it whether the id was
  // still staged.
  state.staged_attachments.discard(id);
  return nullptr;
}

CommandResult conversation_attachments(AppState& state, const std::string& id) {
  return store::conversation_attachments(state.db, id);
}

}  // namespace

// with_args fills a handler's parameters after AppState in the order the arguments are listed, so
// each list must follow its handler's signature. In begin_turn, swapping userContent and model
// would still compile, since both are strings.
std::vector<CommandEntry> store_commands() {
  const auto conversation_id = arg<std::string>("conversationId");
  // A conversation's own fields are written in the order the page sent the writes.
  const InOrder kConversationLine{"conversation", "conversationId"};
  // Rename, delete and set workspace share one line per conversation, so a rename sent before a
  // delete of the same conversation also runs before it. The turn commands carry no line, so
  // nothing in this table orders them against those writes or each other.
  return {
      {"create_conversation", CommandMode::Async,
       with_args(create_conversation, arg<store::CreateConversationRequest>("request"))},
      {"list_conversations", CommandMode::Async, with_args(list_conversations)},
      {"get_conversation", CommandMode::Async, with_args(get_conversation, conversation_id)},
      {"get_conversation_page", CommandMode::Async,
       with_args(get_conversation_page, conversation_id, optional_arg<std::string>("before"),
                 optional_arg<std::uint64_t>("limit"))},
      {"rename_conversation", CommandMode::Async,
       with_args(rename_conversation, conversation_id, arg<std::string>("title")), kConversationLine},
      {"delete_conversation", CommandMode::Async, with_args(delete_conversation, conversation_id), kConversationLine},
      {"set_conversation_workspace", CommandMode::Async,
       with_args(set_conversation_workspace, conversation_id, arg<std::string>("workspace")), kConversationLine},
      {"begin_turn", CommandMode::Async,
       with_args(begin_turn, conversation_id, arg<std::string>("userContent"), arg<std::string>("model"),
                 optional_arg<std::string>("runner"), optional_arg<std::vector<std::string>>("attachmentIds"))},
      {"append_turn", CommandMode::Async, with_args(append_turn, arg<store::AppendTurnRequest>("request"))},
      {"attach_cli_session", CommandMode::Async,
       with_args(attach_cli_session, arg<std::string>("turnId"), arg<std::string>("sessionId"))},
      {"running_turns", CommandMode::Async, with_args(running_turns)},
      {"stage_attachment_path", CommandMode::Async, with_args(stage_attachment_path, arg<std::string>("path"))},
      {"stage_attachment_bytes", CommandMode::Async,
       with_args(stage_attachment_bytes, optional_arg<std::string>("name"), arg<std::string>("data"))},
      {"discard_attachment", CommandMode::Async, with_args(discard_attachment, arg<std::string>("id"))},
      {"conversation_attachments", CommandMode::Async, with_args(conversation_attachments, conversation_id)},
  };
}

}  // namespace quarro::app
