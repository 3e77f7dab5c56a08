/*
 * Keeps added endpoints as rows of the endpoints table and reads them back. Saving writes the auth
 * mode, discovery mode and headers as JSON text and loading parses that text again, so the text
 * builders and endpoint_from_row have to agree on the forms. Loading, saving and deleting each
 * lock the shared database, run one prepared statement and return failures as text that says which
 * operation failed. A column of the wrong SQLite type fails the whole load, while JSON that cannot
 * be read leaves a default in place and keeps the row.
 */
#include "gateway/added_endpoints.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/try.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

// endpoint_from_row reads these columns by position, 0 to 10, so a column put in or moved here
// must be matched there.
constexpr std::string_view kLoadSql =
    "SELECT id, label, protocol, base_url, auth_json, discovery,\n"
    "extra_headers_json, is_local, enabled, input_per_m, output_per_m\n"
    "FROM endpoints ORDER BY created_at";

// Saving an id that is already stored updates its row. created_at is not in the update list, so an
// edited endpoint keeps the time of its first save and with it its place in the loaded list. ON
// CONFLICT(id) needs a unique or primary key on id, or SQLite refuses the statement.
constexpr std::string_view kSaveSql =
    "INSERT INTO endpoints\n"
    "(id, label, protocol, base_url, auth_json, discovery,\n"
    "extra_headers_json, is_local, enabled, input_per_m, output_per_m, created_at)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "label=excluded.label, protocol=excluded.protocol,\n"
    "base_url=excluded.base_url, auth_json=excluded.auth_json,\n"
    "discovery=excluded.discovery,\n"
    "extra_headers_json=excluded.extra_headers_json,\n"
    "is_local=excluded.is_local, enabled=excluded.enabled,\n"
    "input_per_m=excluded.input_per_m, output_per_m=excluded.output_per_m";

// The parse error is dropped because callers keep their default whatever the reason was.
std::optional<nlohmann::json> parse_whole(const std::string& text) {
  auto value = parse_json(text, RepeatedNames::KeepLast);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::string, std::string> text_column(const store::Statement& row, int column, std::string_view name) {
  // SQLite converts values when they are read, so without this check a number would pass as text.
  // The type is asked for before the value, since SQLite leaves it undefined after a conversion.
  if (row.column_type(column) != SQLITE_TEXT)
    return std::unexpected(fmt::format("column `{}` is not text", name));
  return row.column_text(column);
}

std::expected<bool, std::string> flag_column(const store::Statement& row, int column, std::string_view name) {
  if (row.column_type(column) != SQLITE_INTEGER)
    return std::unexpected(fmt::format("column `{}` is not an integer", name));
  return row.column_int64(column) != 0;
}

// NULL means no price is set, which is kept apart from a price of 0. Integers are accepted beside
// floats, so a stored 3 reads as 3.0.
std::expected<std::optional<double>, std::string> price_column(const store::Statement& row, int column,
                                                               std::string_view name) {
  int type = row.column_type(column);
  if (type == SQLITE_NULL) return std::optional<double>();
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT)
    return std::unexpected(fmt::format("column `{}` is not a number", name));
  return std::optional<double>(row.column_double(column));
}

std::expected<AddedEndpoint, std::string> endpoint_from_row(const store::Statement& row) {
  AddedEndpoint added;
  Endpoint& e = added.endpoint;
  auto id = QUARRO_TRY(text_column(row, 0, "id"));
  auto label = QUARRO_TRY(text_column(row, 1, "label"));
  auto protocol = QUARRO_TRY(text_column(row, 2, "protocol"));
  auto base_url = QUARRO_TRY(text_column(row, 3, "base_url"));
  auto auth = QUARRO_TRY(text_column(row, 4, "auth_json"));
  auto discovery = QUARRO_TRY(text_column(row, 5, "discovery"));
  auto headers = QUARRO_TRY(text_column(row, 6, "extra_headers_json"));
  auto is_local = QUARRO_TRY(flag_column(row, 7, "is_local"));
  auto enabled = QUARRO_TRY(flag_column(row, 8, "enabled"));
  auto input = QUARRO_TRY(price_column(row, 9, "input_per_m"));
  auto output = QUARRO_TRY(price_column(row, 10, "output_per_m"));

  e.id = std::move(id);
  e.label = std::move(label);
  // The match is exact and case-sensitive; any other text reads as OpenAi.
  e.protocol = protocol == "anthropic" ? Protocol::Anthropic : Protocol::OpenAi;
  e.base_url = std::move(base_url);
  // The default goes in first and is replaced only when the text parses and also names a readable
  // mode. Discovery below works the same way.
  e.auth = AuthMode{AuthMode::Kind::Bearer, {}};
  if (auto value = parse_whole(auth))
    if (auto mode = read_auth_mode(*value)) e.auth = *mode;
  e.discovery = DiscoveryMode::OpenAiModels;
  if (auto value = parse_whole(discovery))
    if (auto mode = read_discovery_mode(*value)) e.discovery = *mode;
  // Headers are taken all or none. In {"A":"x","B":1} the value of B is not text, so A is dropped
  // too and extra_headers stays as constructed; the separate map keeps a half-read set out of the
  // endpoint.
  if (auto value = parse_whole(headers); value && value->is_object()) {
    std::map<std::string, std::string> map;
    bool all_text = true;
    for (const auto& [name, header] : value->items()) {
      if (!header.is_string()) {
        all_text = false;
        break;
      }
      map[name] = header.get<std::string>();
    }
    if (all_text) e.extra_headers = std::move(map);
  }
  e.is_local = is_local;
  e.enabled = enabled;
  added.input_per_m = input;
  added.output_per_m = output;
  return added;
}

}  // namespace

std::string auth_json_text(const AuthMode& auth) { return auth_mode_to_json(auth).dump(); }

// The quotes belong to the text: the column is parsed as JSON on load, and a bare word would not
// parse.
std::string discovery_json_text(DiscoveryMode discovery) {
  switch (discovery) {
    case DiscoveryMode::OpenAiModels: return "\"open_ai_models\"";
    case DiscoveryMode::OllamaTags: return "\"ollama_tags\"";
    case DiscoveryMode::AnthropicModels: return "\"anthropic_models\"";
    case DiscoveryMode::Static: return "\"static\"";
  }
  return "\"open_ai_models\"";
}

std::string headers_json_text(const std::map<std::string, std::string>& headers) {
  // Starts as an explicit object so that no headers are written as an empty object; a default
  // nlohmann value is null, which the load does not accept as headers.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : headers) object[name] = value;
  return to_json_text(object);
}

std::expected<std::vector<AddedEndpoint>, std::string> load_endpoint_rows(const store::SharedDb& db) {
  // Declared before the statement, so it is destroyed after it and the statement does not outlive
  // the hold on the connection.
  auto connection = QUARRO_TRY(db.lock());
  auto statement = connection->prepare(kLoadSql);
  if (!statement) return std::unexpected(fmt::format("prepare list: {}", statement.error()));
  std::vector<AddedEndpoint> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(fmt::format("query endpoints: {}", more.error()));
    if (!*more) break;
    auto row = endpoint_from_row(*statement);
    // One bad row ends the load with an error, and the rows read so far are not returned.
    if (!row) return std::unexpected(fmt::format("read endpoints: {}", row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<void, std::string> save_endpoint_row(const store::SharedDb& db, const AddedEndpoint& added) {
  const Endpoint& e = added.endpoint;
  auto connection = QUARRO_TRY(db.lock());
  auto fail = [](const std::string& error) { return std::unexpected(fmt::format("save endpoint: {}", error)); };
  auto statement = connection->prepare(kSaveSql);
  if (!statement) return fail(statement.error());
  // The binds below take views of these texts, so they are held in locals that live past the step.
  const std::string auth = auth_json_text(e.auth);
  const std::string discovery = discovery_json_text(e.discovery);
  const std::string headers = headers_json_text(e.extra_headers);
  const std::string now = now_rfc3339();
  std::expected<void, std::string> bound;
  auto bind_price = [&](int index, const std::optional<double>& price) {
    // A missing price is bound as nullptr to store NULL, which price_column reads back as no
    // price. On an update it also replaces a price stored earlier.
    return price ? statement->bind(index, *price) : statement->bind(index, nullptr);
  };
  // The list is built in full, left to right, before the loop looks at a result, so every bind is
  // tried and the first failure is the one returned. Indexes here count from 1 and follow the ?1
  // to ?12 of kSaveSql, unlike the load's columns, which count from 0.
  for (auto result : {statement->bind(1, std::string_view(e.id)), statement->bind(2, std::string_view(e.label)),
                      statement->bind(3, std::string_view(e.protocol == Protocol::Anthropic ? "anthropic" : "openai")),
                      statement->bind(4, std::string_view(e.base_url)), statement->bind(5, std::string_view(auth)),
                      statement->bind(6, std::string_view(discovery)), statement->bind(7, std::string_view(headers)),
                      statement->bind(8, std::int64_t{e.is_local ? 1 : 0}),
                      statement->bind(9, std::int64_t{e.enabled ? 1 : 0}), bind_price(10, added.input_per_m),
                      bind_price(11, added.output_per_m), statement->bind(12, std::string_view(now))})
    if (!result) return fail(result.error());
  if (auto done = statement->step(); !done) return fail(done.error());
  return {};
}

std::expected<bool, std::string> delete_endpoint_row(const store::SharedDb& db, const std::string& id) {
  auto connection = QUARRO_TRY(db.lock());
  auto statement = connection->prepare("DELETE FROM endpoints WHERE id = ?1");
  if (!statement) return std::unexpected(fmt::format("delete endpoint: {}", statement.error()));
  if (auto bound = statement->bind(1, std::string_view(id)); !bound)
    return std::unexpected(fmt::format("delete endpoint: {}", bound.error()));
  if (auto done = statement->step(); !done) return std::unexpected(fmt::format("delete endpoint: {}", done.error()));
  // Counts the rows of the latest finished write on this connection, so it is read before the lock
  // is given up and before another write. An id that is not stored gives 0 and so false, not an
  // error.
  return sqlite3_changes(connection->get()) > 0;
}

}  // namespace quarro::gateway
