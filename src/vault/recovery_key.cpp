/*
 * Makes a 32-byte key, writes it as symbols a person can copy, reads such text back, and keeps the
 * key in the keyring or in a process-wide slot. Writing and reading share one alphabet in which a
 * symbol's position is its five-bit value, so a change to one side must be matched on the other.
 * Keyring writes and deletes report their step only after they succeed; a failure comes back as
 * text.
 */
#include "vault/recovery_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text.h"
#include "base/try.h"
#include "platform/keyring.h"
#include "vault/steps.h"

namespace quarro::vault {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kSymbols = 52;
constexpr std::size_t kGroups = 13;
constexpr std::size_t kGroupSize = 4;

// An unavailable keyring gets its own prefix, and `failed` is then left out, since the trouble is
// not with that one operation.
std::string keyring_error_text(const platform::KeyringError& error, std::string_view failed) {
  if (error.kind == platform::KeyringError::Kind::Unavailable) return "Keyring error: " + error.message;
  return std::string(failed) + error.message;
}

// White space and the two group separators people type.
bool is_skipped(char32_t c) { return is_unicode_whitespace(c) || c == '-' || c == '_'; }

Guarded<std::optional<DatabaseKey>>& pending_slot() {
  static Guarded<std::optional<DatabaseKey>> slot;
  return slot;
}

}  // namespace

std::expected<NewKey, std::string> generate_recovery_key() {
  NewKey made{};
  std::size_t filled = 0;
  while (filled < made.key.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until all 32 are there.
    ssize_t got = getrandom(made.key.data() + filled, made.key.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("could not generate a key: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  made.recovery_text = recovery_key_text(made.key);
  return made;
}

std::string recovery_key_text(const DatabaseKey& key) {
  std::string symbols;
  unsigned bits = 0;
  int pending = 0;
  for (auto byte : key) {
    bits = (bits << 8) | byte;
    pending += 8;
    // Up to four bits wait from the byte before, so a byte gives one or two symbols: 0xFF first
    // gives 31, "Z", and leaves three bits for the next.
    while (pending >= 5) {
      pending -= 5;
      symbols += kAlphabet[(bits >> pending) & 0x1F];
    }
    bits &= (1u << pending) - 1;
  }
  // 256 bits fill 51 symbols and leave one bit, which becomes the top bit of the 52nd; the last
  // symbol is therefore "0" or "G" (0 or 16).
  symbols += kAlphabet[(bits << (5 - pending)) & 0x1F];
  std::string text;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % kGroupSize == 0) text += '-';
    text += symbols[i];
  }
  return text;
}

std::expected<DatabaseKey, std::string> parse_recovery_key(std::string_view typed) {
  std::string values;
  for (std::size_t at = 0; at < typed.size();) {
    auto decoded = decode_utf8_char(typed.substr(at));
    at += decoded.size;
    // Bytes that are not valid UTF-8 become U+FFFD, which the alphabet lacks, so they are refused
    // below.
    char32_t c = decoded.c.value_or(U'\uFFFD');
    if (is_skipped(c)) continue;
    // Capitals come first, so that a small "l" or "o" also reaches the look-alike rules.
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // Without the bound the cast could cut a wide character down to a valid symbol: U+0130 would
    // become 0x30, "0".
    auto position = c < 0x80 ? kAlphabet.find(static_cast<char>(c)) : std::string_view::npos;
    if (position == std::string_view::npos) {
      return std::unexpected(fmt::format(
          "`{}` is not part of a recovery key. Quarro's keys use digits and capital letters, without the "
          "letters that look like digits.",
          [c] {
            std::string shown;
            append_utf8(shown, c);
            return shown;
          }()));
    }
    values += static_cast<char>(position);
  }
  if (values.size() != kSymbols) {
    return std::unexpected(fmt::format("A recovery key is {} characters, in {} groups of {}. That one has {}.",
                                       kSymbols, kGroups, kGroupSize, values.size()));
  }
  DatabaseKey key{};
  unsigned bits = 0;
  int pending = 0;
  std::size_t out = 0;
  for (char value : values) {
    bits = (bits << 5) | static_cast<unsigned>(value);
    pending += 5;
    // 52 symbols bring 260 bits: the 32nd byte is completed by the last symbol, and its four low
    // bits are padding that is dropped.
    if (pending >= 8 && out < key.size()) {
      pending -= 8;
      key[out++] = static_cast<std::uint8_t>((bits >> pending) & 0xFF);
    }
    bits &= (1u << pending) - 1;
  }
  return key;
}

std::string sql_key_hex(const DatabaseKey& key) {
  std::string hex;
  // Two digits for each byte keep the leading zero, 0x0A giving "0a", so the length stays 64.
  for (auto byte : key) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::expected<void, std::string> store_db_key(std::string_view key_hex) {
  auto written = platform::keyring().write(platform::kDatabaseKeyAccount, key_hex);
  if (!written) return std::unexpected(keyring_error_text(written.error(), "Failed to store the database key: "));
  step_done("keyring: store the key");
  return {};
}

std::expected<void, std::string> check_db_key_storable() {
  auto ready = platform::keyring().ready_to_store(true);
  if (!ready) return std::unexpected(keyring_error_text(ready.error(), "Failed to store the database key: "));
  return {};
}

std::expected<void, std::string> delete_db_key() {
  auto erased = platform::keyring().erase(platform::kDatabaseKeyAccount);
  if (!erased) return std::unexpected(keyring_error_text(erased.error(), "Failed to delete the database key: "));
  step_done("keyring: delete the key");
  return {};
}

std::expected<void, std::string> put_pending_recovery_key(const DatabaseKey& key) {
  auto slot = QUARRO_TRY(pending_slot().lock("lock"));
  *slot = key;
  return {};
}

std::expected<std::optional<DatabaseKey>, std::string> take_pending_recovery_key() {
  auto slot = QUARRO_TRY(pending_slot().lock("lock"));
  // Reading and emptying happen under one lock, so two callers cannot both get the key; an empty
  // slot gives nullopt.
  return std::exchange(*slot, std::nullopt);
}

}  // namespace quarro::vault
