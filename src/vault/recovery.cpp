/*
 * Offers two ways on from a locked history. try_recovery_key tests a typed key on the file itself
 * and, when it opens, caches and stores it; start_fresh gives the locked files new names and
 * leaves the history's own name free. Both end in the restart hook. Wrong keys are counted in one
 * counter for the whole process, which first slows further tries and then stops them.
 */
#include "vault/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "platform/wording.h"
#include "store/db_key.h"
#include "store/history_db.h"
#include "vault/conversion.h"
#include "vault/lock_probe.h"
#include "vault/recovery_key.h"
#include "vault/steps.h"

namespace quarro::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTriesBeforePause = 5;
constexpr std::uint32_t kCountDownFrom = 10;

// The count includes the try just made. Tries left stop at zero, since the unsigned subtraction
// would wrap if calls at the same time pushed the count past the limit. With 11 left the short
// text is given, with 10 the countdown begins.
std::string wrong_key_text(std::uint32_t failed) {
  const std::uint32_t left = failed >= kRecoveryTryLimit ? 0 : kRecoveryTryLimit - failed;
  if (left > kCountDownFrom) return "That key does not open this history. Check for a mistyped character and try again.";
  return fmt::format(
      "That key does not open this history. {} tries left before quarro pauses — quitting and reopening it clears "
      "that.",
      left);
}

// Makes names added to or removed from the folder last through a power cut, as far as it can; a
// failure is not told.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Lives in memory only, so a new process starts from zero. Relaxed order is enough because the
// count guards no other data.
std::atomic<std::uint32_t>& failed_recovery_tries() {
  static std::atomic<std::uint32_t> tries{0};
  return tries;
}

void pause_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

std::expected<void, std::string> try_recovery_key(const fs::path& data_folder, std::string_view typed,
                                                  const RestartHook& restart, const Pause& pause) {
  // Comes before the key is looked at, so at the limit even the right key is turned away until
  // quarro is reopened.
  if (failed_recovery_tries().load(std::memory_order_relaxed) >= kRecoveryTryLimit) {
    return std::unexpected(fmt::format(
        "That is {} tries without a match, so quarro has stopped for now in case something other than you is "
        "guessing. Quit quarro and open it again to carry on — your history is untouched and your key still works.",
        kRecoveryTryLimit));
  }
  // Text that is no well-formed key returns here and does not use up a try.
  auto key = QUARRO_TRY(parse_recovery_key(typed));
  const std::string key_hex = sql_key_hex(key);
  bool opens = store::open_db_with_key(data_folder / store::kHistoryFileName, key_hex).has_value();
  if (!opens) {
    // fetch_add answers the count before this try: on the fifth failure it gives 4, so `failed` is
    // 5 and the first pause happens.
    const std::uint32_t failed = failed_recovery_tries().fetch_add(1, std::memory_order_relaxed) + 1;
    if (failed >= kTriesBeforePause) pause();
    return std::unexpected(wrong_key_text(failed));
  }
  failed_recovery_tries().store(0, std::memory_order_relaxed);
  (void)store::cache_db_key(key_hex);
  // There is no restart on this path, since the next start would not find the key in the keyring.
  if (auto stored = store_db_key(key_hex); !stored) {
    return std::unexpected(fmt::format(
        "That key opened your history, but quarro could not save it to the {} of {}, so it would ask again next "
        "time. {}",
        platform::wording::kKeyring, platform::wording::kThisComputer, stored.error()));
  }
  restart();
  return {};
}

std::expected<void, std::string> start_fresh(const fs::path& data_folder, const RestartHook& restart) {
  const auto history = data_folder / store::kHistoryFileName;
  if (!QUARRO_TRY(store::is_db_encrypted(history))) return std::unexpected(std::string("That database is not locked."));
  // A keyring that did not answer may hold the key after all: setting the file aside then would
  // only make the person restore it later.
  if (auto reason = probe_history_lock(data_folder); reason && reason->kind == LockReason::Kind::Refused) {
    return std::unexpected(fmt::format(
        "The {} did not hand over the history's key ({}), so quarro set nothing aside. Nothing has been changed — "
        "your history is exactly as it was.",
        platform::wording::kKeyring, reason->detail.value_or("no reason given")));
  }
  const auto locked = data_folder / (std::string(kLockedPrefix) + utc_stamp());
  // Every name is linked before any goes, so a stop at any point leaves the whole history under
  // one of the two names.
  std::vector<fs::path> links;
  std::vector<fs::path> old_names;
  // Called only while names are being linked, when the old ones are all still there, so removing
  // the new links restores the folder.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    for (const auto& made : links) ::unlink(made.c_str());
    return std::unexpected(fmt::format("could not set the locked history aside: {}", std::strerror(error)));
  };
  // link refuses a name that exists, so an earlier set-aside file is not replaced; it is not yet
  // in `links` either, so `fail` leaves it alone.
  if (::link(history.c_str(), locked.c_str()) != 0) return fail(errno);
  links.push_back(locked);
  step_done("set aside: link the history");
  // The suffix is kept on the new name because SQLite looks for a database's log under the
  // database's own name plus "-wal".
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path from = history.string() + suffix;
    const fs::path to = locked.string() + suffix;
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (::link(from.c_str(), to.c_str()) != 0) return fail(errno);
    links.push_back(to);
    old_names.push_back(from);
    step_done(std::string("set aside: link ") + suffix);
  }
  // The new names must be on disk before the old ones go, or a power cut could keep the removals
  // and lose the links.
  sync_folder(data_folder);
  step_done("set aside: sync the folder");
  // The side files go first, so no new history is ever made beside the old one's log.
  for (const auto& name : old_names) {
    ::unlink(name.c_str());
    step_done("set aside: unlink " + name.filename().string());
  }
  ::unlink(history.c_str());
  step_done("set aside: unlink the history");
  sync_folder(data_folder);
  step_done("set aside: sync the folder again");
  (void)store::clear_cached_db_key();
  fmt::print(stderr, "locked history kept at {}; starting empty\n", locked.string());
  restart();
  return {};
}

}  // namespace quarro::vault
