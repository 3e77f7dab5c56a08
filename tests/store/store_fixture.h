// Shared pieces of the store tests: a temp folder with a fake keyring, and small SQL readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/in_memory_keyring.h"
#include "store/connection.h"
#include "store/turn_model.h"
#include "temp_dir.h"

namespace quarro::store::test {

inline constexpr const char* kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Each test gets its own folder, an empty in-memory keyring and an empty key cache, so no
// test reaches the desktop's real keyring or sees a key another test cached.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path db_path() const { return dir_ / "quarro.db"; }

  quarro::test::TempDir dir_;
  std::shared_ptr<platform::InMemoryKeyring> keyring_;
};

// A plain connection on the path (fails the test when it cannot open).
Connection open_plain(const std::filesystem::path& path);
// The first column of the first row, as integer or text; fails the test on an error.
std::int64_t query_int(const Connection& connection, std::string_view sql);
std::string query_text(const Connection& connection, std::string_view sql);
// Every row of sqlite_master, ordered, one block per object.
std::string schema_dump(const Connection& connection);
// Writes an SQLCipher file under the key, with one table and one row, using SQLite directly.
void make_encrypted_file(const std::filesystem::path& path, std::string_view key);
// A whole turn for append_turn: "u" asked, "a" answered by model "m" in 10 ms, nothing priced.
AppendTurnRequest plain_turn(const std::string& conversation);
// A whole turn for append_turn with a priced reply: `tokens` in, half as many out, 3 read from cache.
AppendTurnRequest priced_turn(const std::string& conversation, double cost, CostBasis basis, std::uint64_t tokens);
// Runs steps 1..last and stamps the version, as a file of that age would be.
void build_to_step(const Connection& connection, int last);

}  // namespace quarro::store::test
