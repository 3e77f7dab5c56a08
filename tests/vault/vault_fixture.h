// Shared pieces of the vault tests: a temp folder with a fake keyring and an empty key cache.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/in_memory_keyring.h"
#include "temp_dir.h"

namespace quarro::vault::test {

// No test reaches the desktop's real keyring or sees a key another test cached or left pending.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  quarro::test::TempDir dir_;
  std::shared_ptr<platform::InMemoryKeyring> keyring_;
};

}  // namespace quarro::vault::test
