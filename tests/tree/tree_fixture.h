// A temporary home with master.db, an AppState over it, and helpers that sign
// a user in and make an active store, for the tree command tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/app_state.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::tree::testing {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Puts a user in the session slot (with its zelva_users row); answers its id.
  std::string sign_in(const std::string& subject = "1001");
  // Creates a store owned by `owner` and makes it the active store; answers its id.
  std::string open_new_store(const std::string& owner, const std::string& display_name = "Test");
  // The active store's pool.
  storage::DbPool store() { return state_->active_zelva.get()->pool; }
  // One integer from a query on the active store.
  std::int64_t count(const std::string& sql, const std::vector<storage::SqlValue>& params = {});
  // A nabha row inserted directly; answers its id.
  std::string insert_nabha(const std::string& name);
  // A node inserted directly; answers its id.
  std::string insert_node(const std::string& nabha_id, const std::optional<std::string>& parent, std::int64_t depth,
                          std::int64_t position, bool default_surya = false);

  zelva::testing::TempHome home_;
  std::shared_ptr<AppState> state_;
};

}  // namespace zelva::tree::testing
