// Store names and template words follow one rule whichever way they come in:
// the window's commands, the command language and the assistant's tools trim
// a store name alike, refuse the same names with the same texts, and take the
// same three template words.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/task_pool.h"
#include "server/http/local_server.h"
#include "server/tools/store_access.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/served_local_server.h"
#include "storage/migration.h"
#include "storage/sql_value.h"
#include "support/http_exchange.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

using nlohmann::json;

// What one door answered: the created thing's JSON, or the error text.
struct Answer {
  std::optional<json> made;
  std::string error;
};

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The window's commands on a headless host, and the local server's MCP
// endpoint on a free port, over one application state with a person signed in.
class StoreNameRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
    ASSERT_TRUE(master.ok()) << master.error();
    state_->data_dir = home_.data_dir();
    state_->master_pool = *master;
    ASSERT_TRUE(host_->manage(state_));
    ASSERT_TRUE(
        state_->master_pool
            .execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES (?, ?, ?, ?)",
                     {std::string("g_7"), std::string("7"), std::string("doors@example.com"), std::string("Doors")})
            .ok());
    state_->session->set(storage::SessionUser{"g_7", "7", "doors@example.com", "Doors", false});
    server_.start(*state_);
  }

  void TearDown() override {
    server_.stop();
    server::close_kept_store();
  }

  // One window command by name.
  Answer command(const std::string& name, const json& args) {
    std::promise<Answer> answer;
    const bool handled =
        dispatch({name, args, false,
                  [&](platform::CommandAnswer a) {
                    answer.set_value(a.ok() ? Answer{json::parse(a->dump()), ""} : Answer{std::nullopt, a.error()});
                  }},
                 host_, pool_, command_table());
    if (!handled) return Answer{std::nullopt, "unhandled"};
    return answer.get_future().get();
  }

  // One line of the command language, through the window's command; a reply
  // that is not ok counts as refused with its message.
  Answer line(const std::string& query) {
    Answer a = command("run_zelvalang", {{"query", query}});
    if (!a.made) return a;
    if (!(*a.made)["ok"].get<bool>()) return Answer{std::nullopt, (*a.made)["message"].get<std::string>()};
    return Answer{(*a.made)["rows"], ""};
  }

  // One MCP tool call.
  Answer tool(const std::string& name, const json& arguments) {
    const json message = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    auto reply = zelva::testing::http_post_json(zelva::testing::loopback_url(server_.port(), "/mcp"), message.dump(),
                                                {.timeout = std::chrono::seconds(120)});
    if (!reply.ok()) return Answer{std::nullopt, "transport: " + reply.error()};
    const json result = json::parse(reply->body).value("result", json());
    const std::string text = result["content"][0]["text"];
    if (result["isError"].get<bool>()) return Answer{std::nullopt, text};
    return Answer{json::parse(text), ""};
  }

  // The display name the registry holds for `id`.
  std::string registered_name(const std::string& id) {
    auto rows = state_->master_pool.query("SELECT display_name FROM zelva_registry WHERE id = ?", {id});
    if (!rows.ok() || rows->empty()) return "<none>";
    return storage::as_text(rows->rows.front()[0]).value_or("<null>");
  }

  // A new store of the signed-in person, made the active one.
  void open_new_store(const std::string& name) {
    const Answer made = command("create_zelva", {{"displayName", name}});
    ASSERT_TRUE(made.made) << made.error;
    ASSERT_TRUE(command("open_zelva", {{"zelvaId", (*made.made)["id"]}}).made);
  }

  zelva::testing::TempHome home_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<HeadlessHost> host_ = HeadlessHost::create({});
  platform::TaskPool pool_{2, "test-task"};
  zelva::testing::ServedLocalServer server_;
};

TEST_F(StoreNameRuleTest, EveryDoorTrimsAndRefusesStoreNamesAlike) {
  const std::string euros = repeat("\u20AC", 64);
  const std::string kControls =
      "name cannot contain control characters (such as NUL, BEL, tab or line breaks) or text direction overrides";
  const struct {
    std::string given;
    std::optional<std::string> stored;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {"  Garden  ", "Garden", ""},
      {"\u3000Garden\t", "Garden", ""},
      {euros + "   ", euros, ""},
      {"  " + euros + "\u20AC", std::nullopt, "name too long (max 64 chars)"},
      {"   ", std::nullopt, "name cannot be empty"},
      {std::string("Gar\0den", 7), std::nullopt, kControls},
      {"Gar\aden", std::nullopt, kControls},
      {"Gar\u009bden", std::nullopt, kControls},
      {"\u202enedraG", std::nullopt, kControls},
      {"Gar\u2068den\u2069", std::nullopt, kControls},
      {"Gar\u00a0den\u200f", "Gar\u00a0den\u200f", ""},
  };
  // Each door: how it creates a store, and where its answer holds the id and name.
  const struct {
    const char* door;
    std::function<Answer(const std::string&)> create;
    const char* id_key;
    const char* name_key;
  } doors[] = {
      {"window",
       [&](const std::string& n) {
         return command("create_zelva", {{"displayName", n}});
       },
       "id", "display_name"},
      {"language", [&](const std::string& n) { return line("create zelva \"" + n + "\""); }, "id", "display_name"},
      {"assistant",
       [&](const std::string& n) {
         return tool("zelva_create", {{"name", n}});
       },
       "zelva_id", "display_name"},
  };
  for (const auto& door : doors) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(door.door) + ": '" + c.given + "'");
      const Answer a = door.create(c.given);
      if (!c.stored) {
        EXPECT_FALSE(a.made) << a.made->dump();
        EXPECT_EQ(a.error, c.error);
        continue;
      }
      ASSERT_TRUE(a.made) << a.error;
      EXPECT_EQ((*a.made)[door.name_key], *c.stored);
      EXPECT_EQ(registered_name((*a.made)[door.id_key]), *c.stored);
    }
  }
  // Nothing was made for a refused name: three doors, four names taken.
  auto count = state_->master_pool.query("SELECT COUNT(*) FROM zelva_registry");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(storage::as_int(count->rows.front()[0]), 12);
}

TEST_F(StoreNameRuleTest, EveryDoorTakesTheSameTemplateWords) {
  const struct {
    const char* word;
    bool taken;
  } words[] = {
      {"empty", true},      {"enterprise", true}, {"developer", true},
      {"Developer", false}, {"personal", false},  {"bogus", false},
  };
  // Each door makes a store or a nabha in the active store with a template word.
  const struct {
    const char* door;
    std::function<Answer(const std::string& name, const std::string& word)> create;
  } doors[] = {
      {"window store",
       [&](const std::string& n, const std::string& w) {
         return command("create_zelva", {{"displayName", n}, {"template", w}});
       }},
      {"window nabha",
       [&](const std::string& n, const std::string& w) {
         return command("create_nabha", {{"name", n}, {"template", w}});
       }},
      {"language store",
       [&](const std::string& n, const std::string& w) { return line("create zelva " + n + " with template " + w); }},
      {"language nabha",
       [&](const std::string& n, const std::string& w) { return line("create nabha " + n + " with template " + w); }},
      {"assistant nabha",
       [&](const std::string& n, const std::string& w) {
         return tool("zelva_create_nabha", {{"name", n}, {"template", w}});
       }},
  };
  for (const auto& door : doors) {
    // A store of its own for each door: a store holds at most 8 nabhas.
    open_new_store(door.door);
    for (const auto& w : words) {
      SCOPED_TRACE(std::string(door.door) + ": '" + w.word + "'");
      const Answer a = door.create(std::string("N") + w.word, w.word);
      if (w.taken) {
        EXPECT_TRUE(a.made) << a.error;
      } else {
        EXPECT_FALSE(a.made) << a.made->dump();
        EXPECT_EQ(a.error, std::string("template must be one of: empty, enterprise, developer (got '") + w.word + "')");
      }
    }
  }
}

}  // namespace
}  // namespace zelva::shell
