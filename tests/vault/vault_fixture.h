// Shared pieces of the vault tests: a temp folder with a fake keyring and an empty key cache.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/in_memory_keyring.h"
#include "store/conversations.h"
#include "store/history_db.h"
#include "temp_dir.h"
#include "vault/conversion.h"
#include "vault/encryption.h"

namespace quarro::vault::test {

// No test reaches the desktop's real keyring or sees a key another test cached or left pending.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  quarro::test::TempDir dir_;
  std::shared_ptr<platform::InMemoryKeyring> keyring_;
};

// A real history (current schema) in the folder, its shared connection, one conversation with three
// messages, and the restart recorded.
class HistoryTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    auto factory = store::ConnectionFactory::for_file(history());
    ASSERT_TRUE(factory) << factory.error();
    connections_ = *factory;
    auto connection = store::open_current_history(connections_);
    ASSERT_TRUE(connection) << connection.error();
    db_.emplace(std::move(*connection));
    store::CreateConversationRequest request;
    request.model = "m";
    auto made = store::create_conversation(*db_, request);
    ASSERT_TRUE(made) << made.error();
    conversation_ = made->id;
    for (int i = 0; i < 3; ++i) add_message(fmt::format("m{}", i), "done");
  }

  std::filesystem::path history() const { return dir_ / "quarro.db"; }
  std::filesystem::path backup() const { return dir_ / "backup.db"; }

  void add_message(const std::string& id, const std::string& status) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->exec(fmt::format(
        "INSERT INTO messages(id, conversation_id, role, content, created_at, seq, status) "
        "VALUES ('{}', '{}', 'assistant', 'x', '2026-01-01', {}, '{}')",
        id, conversation_, next_seq_++, status)));
  }
  void save_backup() {
    auto guard = db_->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->exec(fmt::format("VACUUM INTO '{}'", backup().string())));
  }
  std::int64_t messages_in(const std::filesystem::path& path, std::optional<std::string_view> key) {
    auto connection = store::open_db_with_key(path, key);
    if (!connection) return -1;
    auto counts = count_table_rows(*connection);
    return counts ? counts->at("messages") : -1;
  }
  // The names in the folder that start with the prefix, sorted.
  std::vector<std::string> set_aside_files(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }

  store::ConnectionFactory connections_;
  std::optional<store::SharedDb> db_;
  std::string conversation_;
  int next_seq_ = 1;
  int restarts_ = 0;
  RestartHook restart_ = [this] { ++restarts_; };
};

}  // namespace quarro::vault::test
