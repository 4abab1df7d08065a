// A temporary home with master.db and an active store, for the AI commands
// that work on the active store, with helpers that insert tree rows directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/app_state.h"
#include "storage/db_pool.h"
#include "storage/sql_value.h"
#include "support/temp_home.h"

namespace zelva::ai::testing {

class AiCommandTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Creates a store and makes it the active one.
  void open_store();
  storage::DbPool store() { return state_->active_zelva.get()->pool; }
  std::int64_t count(const std::string& sql, const std::vector<storage::SqlValue>& params = {});
  std::optional<std::string> text_of(const std::string& sql, const std::vector<storage::SqlValue>& params = {});

  std::string insert_nabha(const std::string& name = "Main");
  // A node named `name`; depth and position follow from `parent`.
  std::string insert_node(const std::string& nabha_id, const std::optional<std::string>& parent,
                          const std::string& name, std::int64_t depth, std::int64_t position);
  // An item under `graha_id` whose text is sealed (or stored as given when `sealed` is false).
  std::string insert_item(const std::string& graha_id, const std::string& text, const std::string& status = "extracted",
                          const std::optional<std::string>& parent_item = std::nullopt, bool sealed = true);
  // A fact on `item_id`; `roles` maps role columns to values.
  std::string insert_fact(const std::string& item_id, const std::vector<std::pair<std::string, std::string>>& roles,
                          const std::optional<std::string>& unresolved_role = std::nullopt,
                          const std::string& pronoun = "he", const std::string& created_at = "2026-01-01 00:00:00");

  zelva::testing::TempHome home_;
  std::shared_ptr<AppState> state_;
};

}  // namespace zelva::ai::testing
