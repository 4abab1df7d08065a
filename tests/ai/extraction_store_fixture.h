// A migrated store in a temporary home, a fake model server, and helpers that
// build node trees and root items directly, for the extraction tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/model_server.h"
#include "fakes/fake_model_server.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::ai::testing {

class ExtractionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A node row inserted directly (depth and position follow its parent and
  // siblings); `desc_embedding` is stored as a blob when given.
  std::string add_node(const std::string& name, const std::optional<std::string>& parent = std::nullopt,
                       const std::optional<std::vector<float>>& desc_embedding = std::nullopt,
                       const std::optional<std::string>& description = std::nullopt);
  // Gives `node` the stored description embedding `blob`.
  void set_desc_embedding(const std::string& node, const storage::Blob& blob);
  // The stored description embedding of `node`, decoded; empty when none.
  std::vector<float> desc_embedding_of(const std::string& node);
  // A root item under `node` holding `text` sealed (or clear when `seal` is
  // false), created at `created_at` (an SQLite datetime text) when given.
  std::string add_root_patra(const std::string& node, const std::string& text,
                             const std::optional<std::string>& created_at = std::nullopt, bool seal = true);
  // The settings row with these values.
  void set_settings(const std::optional<std::string>& gemma_model, const std::optional<std::string>& user_name);

  // The first cell of a query as text / integer (nullopt for NULL or no row).
  std::optional<std::string> text_of(const std::string& sql, const std::vector<storage::SqlValue>& params = {});
  std::optional<std::int64_t> int_of(const std::string& sql, const std::vector<storage::SqlValue>& params = {});
  std::string status_of(const std::string& patra_id);
  // The opened text of an item.
  std::string opened_text(const std::string& patra_id);

  // A machine folder whose proc/meminfo reports these figures in GiB.
  std::filesystem::path machine(double total_gb, double available_gb);

  // The fake's embedding of `text` (the vector the code under test stores).
  std::vector<float> embedding_of(const std::string& text) const;

  zelva::testing::TempHome home_;
  zelva::testing::FakeModelServer fake_;
  ModelServer server_;
  storage::DbPool pool_;
  std::string nabha_id_;
  int machines_ = 0;
};

// The lowercase hex SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace zelva::ai::testing
