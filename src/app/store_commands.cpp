#include "app/store_commands.h"

#include "app/app_state.h"
#include "store/attachments.h"
#include "store/conversations.h"
#include "store/turns.h"

namespace quarro::app {
namespace {

using nlohmann::ordered_json;

#define TRY_ARG(name, expr)                                  \
  auto name = (expr);                                        \
  if (!name) return std::unexpected(std::move(name.error()))

CommandResult create_conversation(AppState& state, const CommandArgs& args) {
  TRY_ARG(request, args.required<store::CreateConversationRequest>("request"));
  auto summary = store::create_conversation(state.db, *request);
  if (!summary) return std::unexpected(summary.error());
  return store::summary_to_json(*summary);
}

CommandResult list_conversations(AppState& state, const CommandArgs&) {
  auto list = store::list_conversations(state.db);
  if (!list) return std::unexpected(list.error());
  ordered_json out = ordered_json::array();
  for (const auto& summary : *list) out.push_back(store::summary_to_json(summary));
  return out;
}

CommandResult get_conversation(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("conversationId"));
  auto detail = store::load_conversation(state.db, *id);
  if (!detail) return std::unexpected(detail.error());
  if (!*detail) return nullptr;
  return store::detail_to_json(**detail);
}

CommandResult rename_conversation(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("conversationId"));
  TRY_ARG(title, args.required<std::string>("title"));
  auto renamed = store::rename_conversation(state.db, *id, *title);
  if (!renamed) return std::unexpected(renamed.error());
  return *renamed;
}

CommandResult delete_conversation(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("conversationId"));
  auto deleted = store::delete_conversation(state.db, *id);
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted;
}

CommandResult set_conversation_workspace(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("conversationId"));
  TRY_ARG(workspace, args.required<std::string>("workspace"));
  auto stored = store::store_conversation_workspace(state.db, *id, *workspace);
  if (!stored) return std::unexpected(stored.error());
  return nullptr;
}

CommandResult begin_turn(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("conversationId"));
  TRY_ARG(content, args.required<std::string>("userContent"));
  TRY_ARG(model, args.required<std::string>("model"));
  TRY_ARG(runner, args.optional<std::string>("runner"));
  TRY_ARG(attachment_ids, args.optional<std::vector<std::string>>("attachmentIds"));
  store::BeginTurnArgs turn{std::move(*id), std::move(*content), std::move(*model), std::move(*runner),
                            attachment_ids->value_or(std::vector<std::string>{})};
  auto reply = store::begin_turn(state.db, state.staged_attachments, turn);
  if (!reply) return std::unexpected(reply.error());
  return store::begin_turn_reply_to_json(*reply);
}

CommandResult append_turn(AppState& state, const CommandArgs& args) {
  TRY_ARG(request, args.required<store::AppendTurnRequest>("request"));
  auto summary = store::append_turn(state.db, *request);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return nullptr;
  return store::summary_to_json(**summary);
}

CommandResult attach_cli_session(AppState& state, const CommandArgs& args) {
  TRY_ARG(turn_id, args.required<std::string>("turnId"));
  TRY_ARG(session_id, args.required<std::string>("sessionId"));
  return store::attach_cli_session(state.db, *turn_id, *session_id);
}

CommandResult running_turns(AppState& state, const CommandArgs&) {
  auto ids = store::running_conversation_ids(state.db);
  if (!ids) return std::unexpected(ids.error());
  return ordered_json(*ids);
}

CommandResult stage_attachment_path(AppState& state, const CommandArgs& args) {
  TRY_ARG(path, args.required<std::string>("path"));
  auto staged = store::stage_attachment_path(state.staged_attachments, *path);
  if (!staged) return std::unexpected(staged.error());
  return store::staged_to_json(*staged);
}

CommandResult stage_attachment_bytes(AppState& state, const CommandArgs& args) {
  TRY_ARG(name, args.optional<std::string>("name"));
  TRY_ARG(data, args.required<std::string>("data"));
  auto staged = store::stage_attachment_bytes(state.staged_attachments, std::move(*name), *data);
  if (!staged) return std::unexpected(staged.error());
  return store::staged_to_json(*staged);
}

CommandResult discard_attachment(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("id"));
  state.staged_attachments.discard(*id);
  return nullptr;
}

CommandResult conversation_attachments(AppState& state, const CommandArgs& args) {
  TRY_ARG(id, args.required<std::string>("conversationId"));
  return store::conversation_attachments(state.db, *id);
}

#undef TRY_ARG

}  // namespace

std::vector<CommandEntry> store_commands() {
  return {
      {"create_conversation", CommandMode::Async, create_conversation},
      {"list_conversations", CommandMode::Async, list_conversations},
      {"get_conversation", CommandMode::Async, get_conversation},
      {"rename_conversation", CommandMode::Async, rename_conversation},
      {"delete_conversation", CommandMode::Async, delete_conversation},
      {"set_conversation_workspace", CommandMode::Async, set_conversation_workspace},
      {"begin_turn", CommandMode::Async, begin_turn},
      {"append_turn", CommandMode::Async, append_turn},
      {"attach_cli_session", CommandMode::Async, attach_cli_session},
      {"running_turns", CommandMode::Async, running_turns},
      {"stage_attachment_path", CommandMode::Async, stage_attachment_path},
      {"stage_attachment_bytes", CommandMode::Async, stage_attachment_bytes},
      {"discard_attachment", CommandMode::Async, discard_attachment},
      {"conversation_attachments", CommandMode::Async, conversation_attachments},
  };
}

}  // namespace quarro::app
