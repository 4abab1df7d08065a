// The ingest, supersede and converse tools over real HTTP, with the fake
// model server standing in for the local one: each refusal in its order and
// each limit at its edge, the rows written and the replies' shapes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/model_client.h"
#include "fakes/fake_model_server.h"
#include "platform/text.h"
#include "server/server_fixture.h"
#include "server/tools/converse_tool.h"
#include "server/tools/model_server_address.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "support/descriptor_shortage.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;
using zelva::testing::FakeModelServer;
using zelva::testing::FakeReply;

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `n` words separated by ideographic spaces (Unicode white space, three bytes).
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : "\u3000") + std::string("w");
  return out;
}

// Adds direct row writers and reply readers on top of StoreToolTest, whose server, fake_ model
// server and call_tool carry each tool call over HTTP.
class WriteToolsTest : public StoreToolTest {
 protected:
  // Writes an encrypted patra row with plain SQL, past the tools' checks, and leaves the other
  // columns at their defaults.
  std::string item(const std::string& graha, const std::string& text) {
    const auto id = storage::new_item_id();
    auto sealed = storage::encrypt_content(text);
    EXPECT_TRUE(sealed.ok());
    ok(pool_.execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES (?, ?, ?)", {id, graha, *sealed}));
    return id;
  }
  // A node of its own under `parent` at position `i + 1`, holding `text`.
  std::string node_item(const std::string& parent, int i, const std::string& text) {
    auto depth = pool_.query("SELECT depth FROM zelva_graha WHERE id = ?", {parent});
    EXPECT_TRUE(depth.ok() && !depth->empty());
    const auto leaf = node(parent, storage::as_int(depth->rows.front()[0]).value_or(0) + 1, i + 1, text);
    return item(leaf, text);
  }
  // A NULL first column gives -1.
  std::int64_t count(const std::string& sql, const std::vector<storage::SqlValue>& params = {}) {
    auto rows = pool_.query(sql, params);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return storage::as_int(rows->rows.front()[0]).value_or(-1);
  }
  std::string text(const std::string& sql, const std::vector<storage::SqlValue>& params) {
    auto rows = pool_.query(sql, params);
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (!rows.ok() || rows->empty()) return "<none>";
    return storage::as_text(rows->rows.front()[0]).value_or("<null>");
  }
  // Items are stored encrypted, so the text is decrypted before it is compared.
  std::string stored_text(const std::string& item_id) {
    auto rows = pool_.query("SELECT raw_text FROM zelva_patra WHERE id = ?", {item_id});
    EXPECT_TRUE(rows.ok() && !rows->empty());
    return storage::decrypt_content(*storage::as_blob(rows->rows.front()[0]));
  }
  // The reply's dump is cut so a failure message stays short even when a refused argument is huge.
  std::string error_of(const std::string& tool, const json& args) {
    auto result = call_tool(tool, args);
    EXPECT_EQ(result["isError"], true) << tool << " -> " << result.dump().substr(0, 400);
    return result["content"][0]["text"].get<std::string>();
  }
  // Successful tools put their JSON reply, serialised, in the first text content, so it is parsed
  // back here.
  json value_of(const std::string& tool, const json& args) {
    auto result = call_tool(tool, args);
    EXPECT_EQ(result["isError"], false) << tool << " -> " << result.dump().substr(0, 600);
    return json::parse(result["content"][0]["text"].get<std::string>());
  }
};

constexpr const char* kHintNeeded =
    "zelva_ingest requires a `hint` (sphere/sub-sphere name). ZELVA enforces structure on write. If you don't know "
    "where the fact belongs, call zelva_search() first to discover the right sphere, then ingest with that hint. "
    "OR pass `auto_route: true` to let ZELVA pick by path embeddings (requires Ollama+nomic-embed-text).";
// What a text longer than the tools take is told: the limit applied, in
// characters and in estimated tokens.
constexpr const char* kTooLong = "content exceeds 20483 chars (~5120 tokens)";

// The cases pin the order of checks. Blank content with an unknown hint gives "empty content";
// 20,484 characters or 1,025 words without a hint give the length refusal; 20,483 characters
// without a hint pass the length check and stop at the hint. The string "true" is not taken as a
// true auto_route, and a numeric hint counts as missing.
TEST_F(WriteToolsTest, IngestRefusesInItsOrderAndWritesNothing) {
  const std::string work = node(std::nullopt, 0, 1, "Work");
  // Work and then Level 1 to Level 7, so deep ends at depth 7, where nothing may go below.
  std::string deep = work;
  for (int d = 1; d <= 7; ++d) deep = node(deep, d, 1, fmt::format("Level {}", d));
  const std::string full = node(std::nullopt, 0, 2, "Crowded");
  // Crowded has seven free positions but counts as full, because its last position is taken.
  node(full, 1, 8, "last");                                 // one child, at position 8
  // The euro sign is three bytes, so this text is 61,449 bytes. It is still accepted, which shows
  // the limit counts characters.
  const std::string euro_20483 = repeat("\u20AC", 20'483);  // the longest text within the 5,120-token cap
  const struct {
    const char* label;
    json args;
    std::string error;
  } cases[] = {
      {"no content", json::object(), "missing or non-string argument 'content'"},
      {"content not text", {{"content", 7}, {"hint", "Work"}}, "missing or non-string argument 'content'"},
      {"blank content", {{"content", " \r\n\u3000"}, {"hint", "nowhere"}}, "empty content"},
      {"1025 words",
       {{"content", words(1'025)}},
       "content exceeds 1024 words (1025 given). Client must chunk before calling zelva_ingest. ZELVA's core does "
       "not loop on oversized payloads — that's the client's responsibility."},
      {"20484 chars", {{"content", euro_20483 + "\u20AC"}, {"hint", "Work"}}, kTooLong},
      {"20484 chars without hint", {{"content", repeat("a", 20'484)}}, kTooLong},
      {"25601 chars", {{"content", repeat("a", 25'601)}, {"hint", "Work"}}, kTooLong},
      {"20483 chars without hint", {{"content", euro_20483}}, kHintNeeded},
      {"auto_route as a string", {{"content", "note"}, {"auto_route", "true"}}, kHintNeeded},
      {"blank hint", {{"content", "note"}, {"hint", " \t"}}, kHintNeeded},
      {"hint not text", {{"content", "note"}, {"hint", 3}}, kHintNeeded},
      {"unknown hint", {{"content", "note"}, {"hint", "Nowhere"}}, "No node named 'Nowhere' in active Zelva"},
      {"target at depth 7", {{"content", "note"}, {"hint", "level 7"}}, "Parent at max depth — cannot nest deeper."},
      {"full target",
       {{"content", "note"}, {"hint", "crowded"}},
       "'Crowded' is full (8 children max). Pick a different `hint`."},
  };
  const std::int64_t nodes = count("SELECT COUNT(*) FROM zelva_graha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of("zelva_ingest_patra", c.args), c.error);
  }
  // Routing without path embeddings: the suggestion's text inside the tool's own.
  const std::string routed =
      error_of("zelva_ingest_patra", {{"content", "note"}, {"auto_route", true}, {"hint", "Work"}});
  EXPECT_EQ(routed.rfind("auto_route failed: ", 0), 0U) << routed;
  EXPECT_NE(routed.find("\nRun `compute_path_embeddings` first (Settings panel) and ensure Ollama+nomic-embed-text "
                        "is running."),
            std::string::npos)
      << routed;
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), nodes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 0);
}

TEST_F(WriteToolsTest, IngestStoresWholeTextsAtTheLimitsUnderTheHintedNode) {
  const std::string work = node(std::nullopt, 0, 1, "Work");
  // Day Job sits at position 3 under Work, leaving positions 1 and 2 empty.
  const std::string day = node(work, 1, 3, "Day Job");
  std::string level6 = day;
  for (int d = 2; d <= 6; ++d) level6 = node(level6, d, 1, fmt::format("Level {}", d));
  // The names and Level nodes are case-insensitive matches: "  DAY job " is trimmed and found as
  // Day Job, and "level 6" finds Level 6. A new node goes after the highest taken position, not
  // into a gap. Under Work, whose only child is at 3, the new nodes take 4, 5 and 6. The reply's
  // estimate and the stored count agree up to 2,048, where the stored count stops. 8,196
  // characters reply 2,049 but store 2,048. The display name of words(1024) is its first 160
  // bytes: "w", then 39 pairs of U+3000 and "w", then one more U+3000, which makes 80 characters
  // ending in a space.
  const struct {
    const char* label;
    std::string content;
    std::string hint;
    std::string display_name;
    std::int64_t tokens;    // the reply's estimate
    std::int64_t stored;    // what the store records
    std::int64_t depth;     // of the new node
    std::int64_t position;  // under the target
  } cases[] = {
      {"3 chars", "abc", "  DAY job ", "abc", 1, 1, 2, 2},
      {"CRLF first line", "  Title line\r\nbody\r\n", "Day Job", "Title line", 4, 4, 2, 3},
      {"100-char first line", repeat("x", 100) + "\nmore", "Day Job", repeat("x", 80), 26, 26, 2, 4},
      {"8196 chars", repeat("b", 8'196), "Work", repeat("b", 80), 2'049, 2'048, 1, 4},
      {"20483 chars", repeat("c", 20'483), "Work", repeat("c", 80), 5'120, 2'048, 1, 5},
      {"1024 words", words(1'024), "Work", words(1'024).substr(0, 160), 511, 511, 1, 6},
      {"under depth 6", "deep note", "level 6", "deep note", 2, 2, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json reply = value_of("zelva_ingest_patra", {{"content", c.content}, {"hint", c.hint}});
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so this list is the reply's exact key set in
    // alphabetical order.
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"auto_routed", "display_name", "extraction_status", "graha_id", "ok",
                                              "parent_path", "patra_id", "position", "tokens"}));
    EXPECT_EQ(reply["auto_routed"], false);
    EXPECT_EQ(reply["display_name"], c.display_name);
    EXPECT_EQ(reply["extraction_status"], "pending");
    EXPECT_EQ(reply["tokens"], c.tokens);
    EXPECT_EQ(reply["position"], c.position);
    const std::string path = reply["parent_path"];
    // The path ends with the new node's own name, after the " › " separator.
    EXPECT_TRUE(path.ends_with(" \u203A " + c.display_name)) << path;
    const std::string graha = reply["graha_id"];
    const std::string patra = reply["patra_id"];
    EXPECT_EQ(count("SELECT depth FROM zelva_graha WHERE id = ?", {graha}), c.depth);
    EXPECT_EQ(count("SELECT content_tokens FROM zelva_patra WHERE id = ?", {patra}), c.stored);
    EXPECT_EQ(text("SELECT extraction_status FROM zelva_patra WHERE id = ?", {patra}), "pending");
    EXPECT_EQ(text("SELECT graha_id FROM zelva_patra WHERE id = ?", {patra}), graha);
    // The whole trimmed text is stored; only the display name is cut.
    EXPECT_EQ(stored_text(patra), std::string(platform::trim(c.content)));
  }
  // Older names reach the same tool.
  for (const char* alias : {"zelva_ingest", "zelva.ingest", "zelva.add_fact"}) {
    EXPECT_EQ(value_of(alias, {{"content", alias}, {"hint", "Level 2"}})["display_name"], alias);
  }
}

TEST_F(WriteToolsTest, IngestRoutesByPathEmbeddingsWhenAskedAndIgnoresTheHint) {
  node(std::nullopt, 0, 1, "Garden plants and flowers");
  node(std::nullopt, 0, 2, "Tax returns and invoices");
  // Both top-level nodes get a path embedding, which auto_route needs.
  const json computed = value_of("zelva_compute_embeddings", json::object());
  ASSERT_EQ(computed["computed"], 2) << computed.dump();
  const json reply = value_of(
      "zelva_ingest_patra",
      {{"content", "the invoices for tax returns"}, {"auto_route", true}, {"hint", "Garden plants and flowers"}});
  EXPECT_EQ(reply["auto_routed"], true);
  // The note is filed under the tax node, not the garden node the hint named.
  EXPECT_EQ(reply["parent_path"], "Tax returns and invoices \u203A the invoices for tax returns");
}

// Routing files a note under the best-matching node that can take it; when
// none can, the best one gives the full-node text and nothing is written.
TEST_F(WriteToolsTest, IngestRoutesOnlyToNodesWithRoom) {
  // A node holding a child at the last position is full, whatever the gaps;
  // so is its child. The grandchild lies below the routing levels.
  const auto fill = [&](const std::string& top, const std::string& name) {
    const auto child = node(top, 1, 8, "Filled " + name);
    node(child, 2, 8, "Deep " + name);
  };
  // Tax is the best match and Invoices archive the next. Garden is filled too, so it cannot take
  // the note either.
  const auto tax = node(std::nullopt, 0, 1, "Tax returns and invoices");
  fill(tax, "tax");
  const auto archive = node(std::nullopt, 0, 2, "Invoices archive");
  const auto garden = node(std::nullopt, 0, 3, "Garden plants and flowers");
  fill(garden, "garden");
  ASSERT_EQ(value_of("zelva_compute_embeddings", json::object())["failed"], 0);

  const std::string text = "the invoices for tax returns";
  // Tax is full, and so is its child Filled tax, so the note goes to Invoices archive, the best
  // match with room.
  const json reply = value_of("zelva_ingest_patra", {{"content", text}, {"auto_route", true}});
  EXPECT_EQ(reply["auto_routed"], true);
  EXPECT_EQ(reply["parent_path"], "Invoices archive \u203A " + text);

  // Nothing has room any more: the best node's full-node text.
  fill(archive, "archive");
  const auto nodes = count("SELECT COUNT(*) FROM zelva_graha");
  // Every candidate is full now, so the refusal names the best match's fullness.
  const std::string full = error_of("zelva_ingest_patra", {{"content", text}, {"auto_route", true}});
  EXPECT_NE(full.find("' is full (8 children max). Pick a different `hint`."), std::string::npos) << full;
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), nodes);
}

TEST_F(WriteToolsTest, SupersedeAddsACurrentVersionBesideTheOldOne) {
  const std::string work = node(std::nullopt, 0, 1, "Work");
  const std::string day = node(work, 1, 1, "Day Job");
  const std::string old_item = item(day, "the office is in Leeds");
  const struct {
    const char* label;
    json args;
    std::string error;
  } refusals[] = {
      {"no id", {{"new_content", "x"}}, "missing or non-string argument 'old_patra_id'"},
      {"no content", {{"old_patra_id", old_item}}, "missing or non-string argument 'new_content'"},
      {"blank content, unknown id",
       {{"old_patra_id", "p_none"}, {"new_content", "\u3000 \n"}},
       "new_content cannot be empty"},
      {"unknown id", {{"old_patra_id", "p_none"}, {"new_content", "x"}}, "old_patra_id not found: p_none"},
      {"id with a blank",
       {{"old_patra_id", " " + old_item}, {"new_content", "x"}},
       "old_patra_id not found:  " + old_item},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of("zelva_supersede_node", c.args), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 1);

  // The content is padded with a blank on each side, and the stored text must come back trimmed.
  const std::string long_text = words(1'024);
  const json reply =
      value_of("zelva_supersede_node", {{"old_patra_id", old_item}, {"new_content", " " + long_text + "\n"}});
  EXPECT_EQ(reply.size(), 4U);
  EXPECT_EQ(reply["graha_path"], "Work \u203A Day Job");
  EXPECT_EQ(reply["supersedes"], old_item);
  EXPECT_EQ(reply["note"],
            "Original Patra preserved in zelva_patra; future searches return the new version via the "
            "zelva_patra_current view.");
  const std::string first = reply["new_patra_id"];
  EXPECT_EQ(stored_text(first), long_text);
  // For this 1,024-word text, content_tokens is 1,024.
  EXPECT_EQ(count("SELECT content_tokens FROM zelva_patra WHERE id = ?", {first}), 1'024);
  EXPECT_EQ(text("SELECT graha_id FROM zelva_patra WHERE id = ?", {first}), day);
  // The new version takes no display name of its own, and it stays in the old item's node, so no
  // node is added.
  EXPECT_EQ(text("SELECT display_name FROM zelva_patra WHERE id = ?", {first}), "<null>");
  EXPECT_EQ(text("SELECT extraction_status FROM zelva_patra WHERE id = ?", {first}), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), 2);  // no new node

  // Twice on the same item: the second correction replaces the first, so
  // one version stays current; so does a chain.
  const json again = value_of("zelva_supersede_node", {{"old_patra_id", old_item}, {"new_content", "in York"}});
  const std::string second = again["new_patra_id"];
  EXPECT_EQ(again["supersedes"], first);
  EXPECT_EQ(text("SELECT supersedes_patra_id FROM zelva_patra WHERE id = ?", {second}), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra_current WHERE id IN (?, ?, ?)", {old_item, first, second}), 1);
  // Correcting the second version directly adds a third, which becomes the only current row.
  value_of("zelva_supersede_node", {{"old_patra_id", second}, {"new_content", "in Hull"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra_current WHERE id IN (?, ?, ?)", {old_item, first, second}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra_current"), 1);

  // Assistants correcting what they read at once: every correction lands,
  // each replacing the one before, and one version is current.
  constexpr int kAssistants = 6;
  std::vector<std::thread> assistants;
  for (int i = 0; i < kAssistants; ++i) {
    assistants.emplace_back([&, i] {
      value_of("zelva_supersede_node", {{"old_patra_id", old_item}, {"new_content", fmt::format("in Bath {}", i)}});
    });
  }
  for (auto& t : assistants) t.join();
  // The 4 earlier rows (the original and three versions) plus 6 make 10. Nine of them supersede
  // something, and all nine targets differ, so the versions form one chain with no fork.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 4 + kAssistants);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra_current"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT supersedes_patra_id) FROM zelva_patra"), 3 + kAssistants);

  // Two versions that correct one item, as older stores may hold: a
  // correction of that item replaces the later one, whatever the ids.
  const std::string plan = item(day, "the plan is A");
  std::vector<std::string> versions;
  for (const char* id : {"p_zz_earlier", "p_aa_later"}) {
    auto sealed = storage::encrypt_content(std::string("the plan is ") + id);
    ASSERT_TRUE(sealed.ok());
    ok(pool_.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, supersedes_patra_id) VALUES (?, ?, ?, ?)",
                     {std::string(id), day, *sealed, plan}));
    versions.emplace_back(id);
  }
  EXPECT_EQ(value_of("zelva_supersede_node", {{"old_patra_id", plan}, {"new_content", "plan D"}})["supersedes"],
            versions.back());
}

// Search and converse report their own limits with the given count, while supersede repeats the
// ingest tool's texts.
TEST_F(WriteToolsTest, OversizedTextsAreRefusedByTheIngestLimitsAndRefusedValuesAreShownCut) {
  const std::string work = node(std::nullopt, 0, 1, "Work");
  const std::string old_item = item(work, "the office is in Leeds");
  const std::string too_long = std::string(20'484, 'x');
  const std::string ingest_words =
      "content exceeds 1024 words (1025 given). Client must chunk before calling zelva_ingest. ZELVA's core does "
      "not loop on oversized payloads — that's the client's responsibility.";
  const struct {
    const char* tool;
    json args;
    std::string error;
  } refusals[] = {
      {"zelva_search_memory", {{"query", words(1'025)}}, "query exceeds 1024 words (1025 given)"},
      {"zelva_search_memory", {{"query", too_long}}, "query exceeds 20483 chars (20484 given)"},
      {"zelva_converse", {{"question", words(1'025)}}, "question exceeds 1024 words (1025 given)"},
      {"zelva_converse", {{"question", too_long}}, "question exceeds 20483 chars (20484 given)"},
      {"zelva_supersede_node", {{"old_patra_id", old_item}, {"new_content", words(1'025)}}, ingest_words},
      {"zelva_supersede_node", {{"old_patra_id", old_item}, {"new_content", too_long}}, kTooLong},
      // Refused names: the first 80 characters only.
      {"zelva_search_memory",
       {{"scope", std::string(80, 's') + std::string(100'000, 't')}},
       "No node named '" + std::string(80, 's') + "' in active Zelva"},
      {"zelva_supersede_node",
       {{"old_patra_id", std::string(80, 'p') + std::string(100'000, 'q')}, {"new_content", "x"}},
       "old_patra_id not found: " + std::string(80, 'p')},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error.substr(0, 60));
    EXPECT_EQ(error_of(c.tool, c.args), c.error);
  }
  // Every refusal happens before any request reaches the model server.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 1);
  // Just inside the token estimate's limit.
  value_of("zelva_supersede_node", {{"old_patra_id", old_item}, {"new_content", std::string(20'483, 'x')}});

  // A tool name 100,080 characters long is quoted with only its first 80 characters, and the whole
  // reply, with the list of tools, stays under 1,000 characters.
  const std::string unknown = error_of(std::string(80, 'n') + std::string(100'000, 'm'), json::object());
  EXPECT_TRUE(unknown.starts_with("Unknown tool: " + std::string(80, 'n') + ". Available: ")) << unknown.substr(0, 200);
  EXPECT_LT(unknown.size(), 1'000u);
  // Unknown MCP methods are cut to 80 characters in the same way.
  const auto method = mcp({{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(100'000, 'z')}}).json();
  EXPECT_EQ(method["error"]["message"], "Unknown method: " + std::string(80, 'z'));
}

constexpr const char* kInstruction =
    "You are ZELVA, a personal-memory assistant. Answer the user's question USING ONLY the numbered memory "
    "snippets below. If the snippets don't contain the answer, say so plainly. Cite the snippet numbers in square "
    "brackets, e.g. [1] or [2,3].\n\n";

TEST_F(WriteToolsTest, ConverseRefusesAndAnswersWithoutTheModelWhenMemoryIsEmpty) {
  // Pins the instruction's exact length, 241 characters.
  EXPECT_EQ(std::string(kInstruction).size(), 241U);
  EXPECT_EQ(error_of("zelva_converse", json::object()), "missing or non-string argument 'question'");
  EXPECT_EQ(error_of("zelva_converse", {{"question", " \n\u3000"}}), "question cannot be empty");
  EXPECT_EQ(error_of("zelva_converse", {{"question", "where?"}, {"scope", "Nowhere"}}),
            "No node named 'Nowhere' in active Zelva");
  // The fixed reply for an empty search: no citations, top_k 0, and a note that no generation was
  // asked for.
  const json none = {{"answer",
                      "I couldn't find anything in your ZELVA memory about that. Try ingesting some context first "
                      "with zelva_ingest_patra, or rephrase the question."},
                     {"citations", json::array()},
                     {"model", "gemma3:1b"},
                     {"note", "no memory hits — Gemma was not invoked"},
                     {"top_k", 0}};
  EXPECT_EQ(value_of("zelva_converse", {{"question", "where is the office?"}}), none);
  // Empty is a node with no items. Scoped to it, the search finds nothing, even though Work holds
  // an item.
  const std::string work = node(std::nullopt, 0, 1, "Work");
  node(work, 1, 1, "Empty");
  item(work, "unrelated words");
  EXPECT_EQ(value_of("zelva_converse", {{"question", "zzz"}, {"scope", "Empty"}}), none);
  // Items that the question does not match: the search falls back to the
  // overview, which is no answer, whatever recent items it lists.
  const std::string boiler = node(work, 1, 2, "Boiler");
  item(boiler, "The boiler service is on March 3.");
  ASSERT_FALSE(value_of("zelva_search_memory", {{"query", "favourite colour"}})["recent_facts"].empty());
  EXPECT_EQ(value_of("zelva_converse", {{"question", "What is my favourite colour?"}}), none);
  // A node found by its name alone quotes no item: nothing to show either.
  EXPECT_EQ(value_of("zelva_search_memory", {{"query", "empty"}})["count"], 1);
  EXPECT_EQ(value_of("zelva_converse", {{"question", "empty"}}), none);
  // Across all these cases, the generation endpoint was never called.
  EXPECT_TRUE(fake_.requests_to("/api/generate").empty());
}

TEST_F(WriteToolsTest, ConverseShowsEightNumberedSnippetsAndCitesTheirIds) {
  const std::string work = node(std::nullopt, 0, 1, "Work");
  // Five Day nodes under Work, each with four items in leaves of their own, so 20 items match
  // "office".
  for (int n = 0; n < 5; ++n) {
    const std::string day = node(work, 1, 2 + n, fmt::format("Day {}", n));
    for (int i = 0; i < 4; ++i) node_item(day, i, fmt::format("office note {}.{}", n, i));
  }
  node(work, 1, 1, "Office");  // the newest match, found by its name, with no item to quote
  // The model's answer comes back padded with blanks and a line break, and the reply must trim it.
  fake_.set_generator([](const std::string&, const std::string&) { return "  The office is in Leeds [1].\n"; });
  const json reply = value_of("zelva_converse", {{"question", "  office \n"}});
  EXPECT_EQ(reply["answer"], "The office is in Leeds [1].");
  EXPECT_EQ(reply["model"], "gemma3:1b");
  EXPECT_EQ(reply["note"], "prose generated locally via Ollama — your ZELVA data never left your computer");
  // Although 20 items match, only 8 are shown.
  EXPECT_EQ(reply["top_k"], 8);
  ASSERT_EQ(reply["citations"].size(), 8U);

  const auto sent = fake_.requests_to("/api/generate");
  ASSERT_EQ(sent.size(), 1U);
  // The body's first 21 characters are the model key, so it is serialised first.
  EXPECT_EQ(sent[0].body.substr(0, 21), "{\"model\":\"gemma3:1b\",");
  const json request = json::parse(sent[0].body);
  EXPECT_EQ(request["stream"], false);
  // The snippets are the search's first eight matches that quote an item,
  // in its order; each citation is the item of the snippet of its number.
  const json found = value_of("zelva_search_memory", {{"query", "office"}});
  std::string lines;
  std::size_t shown = 0;
  for (const json& m : found["matches"]) {
    // Matches without an item, such as the Office node found by its name, are skipped and take no
    // snippet number.
    if (m["patra_id"].is_null()) continue;
    if (shown == 8) break;
    EXPECT_EQ(reply["citations"][shown], m["patra_id"]);
    EXPECT_EQ(m["patra_id"].get<std::string>().rfind("p_", 0), 0u);
    ++shown;
    // Each snippet line gives its number, the match's parent path in parentheses and its preview.
    lines += fmt::format("[{}] ({}) {}\n", shown, m["parent_path"].get<std::string>(), m["preview"].get<std::string>());
  }
  ASSERT_EQ(shown, 8u);
  // The question is trimmed before it goes into the prompt: "  office \n" becomes "office".
  EXPECT_EQ(request["prompt"], std::string(kInstruction) + "MEMORY SNIPPETS:\n" + lines +
                                   "\nUSER QUESTION: office\n\nANSWER (cite snippet numbers):");
}

TEST_F(WriteToolsTest, ConverseReportsTheModelServersFailuresAndUsesTheNearestModel) {
  const std::string work = node(std::nullopt, 0, 1, "Work");
  item(work, "the office is in Leeds");
  const json question = {{"question", "office"}};

  // An answer of only white space counts as no answer.
  fake_.set_generator([](const std::string&, const std::string&) { return " \n "; });
  EXPECT_EQ(error_of("zelva_converse", question), "converse:empty answer from Gemma — try a more specific question");
  fake_.reset();

  // A refusal keeps the server's reason, cut as extraction cuts it.
  struct Refusal {
    int status;
    std::optional<std::string> body;
    std::string error;
  };
  // A line break in the server's reason becomes a space. Without a body, the fake's own status
  // text is quoted. A 400-character reason is cut to 300 characters and an ellipsis. A body that
  // is not JSON, or a blank reason, leaves only the status.
  const Refusal refusals[] = {
      {500, R"j({"error":"model requires more system memory (5.6 GiB)\nthan is available (3.1 GiB)"})j",
       "converse:status 500 Internal Server Error: model requires more system memory (5.6 GiB) than is available "
       "(3.1 GiB)"},
      {500, std::nullopt, "converse:status 500 Internal Server Error: scripted status 500"},
      {503, R"({"error":")" + std::string(400, 'x') + R"("})",
       "converse:status 503 Service Unavailable: " + std::string(300, 'x') + "\u2026"},
      {500, "{not json", "converse:status 500 Internal Server Error"},
      {502, R"({"error":"  "})", "converse:status 502 Bad Gateway"},
  };
  for (const Refusal& r : refusals) {
    FakeReply broken;
    broken.status = r.status;
    broken.body = r.body;
    fake_.script("/api/generate", broken);
    EXPECT_EQ(error_of("zelva_converse", question), r.error) << r.status << " " << r.body.value_or("(error object)");
  }
  // A 200 reply that is not JSON fails in parsing, with a json prefix.
  FakeReply garbled;
  garbled.body = "{not json";
  fake_.script("/api/generate", garbled);
  EXPECT_EQ(error_of("zelva_converse", question).rfind("converse:json: ", 0), 0U);
  // A reply with no response field is treated like a blank answer.
  FakeReply no_response;
  no_response.body = "{\"done\":true}";
  fake_.script("/api/generate", no_response);
  EXPECT_EQ(error_of("zelva_converse", question), "converse:empty answer from Gemma — try a more specific question");

  // A server without gemma3:1b: the nearest model it holds is asked and named.
  fake_.set_models({"gemma3:4b", "nomic-embed-text:latest"});
  const json reply = value_of("zelva_converse", question);
  EXPECT_EQ(reply["model"], "gemma3:4b");
  EXPECT_EQ(json::parse(fake_.requests_to("/api/generate").back().body)["model"], "gemma3:4b");

  // No server at all.
  // No server at all: the address of one that has stopped.
  std::optional<FakeModelServer> gone;
  // The fake is started and then destroyed, so its address no longer answers.
  gone.emplace();
  const ai::ModelServer stopped = gone->model_server();
  gone.reset();
  set_tool_model_server(stopped);
  const std::string failed = error_of("zelva_converse", question);
  EXPECT_EQ(failed.rfind("converse:request failed: ", 0), 0U) << failed;
  EXPECT_TRUE(failed.ends_with(". Is Ollama running? Start Ollama and pull `gemma3:1b` (https://ollama.com)."))
      << failed;
}

// A question that no text matches is found, if at all, by its embedding: a
// model server that could not embed it leaves the memory unsearched, which
// is an error, never the no-memory answer.
TEST_F(WriteToolsTest, ConverseWhoseQuestionCouldNotBeEmbeddedIsAnError) {
  item(node(std::nullopt, 0, 1, "Work"), "the office is in Leeds");
  const json question = {{"question", "where do I work?"}};

  std::optional<FakeModelServer> gone;
  gone.emplace();
  const ai::ModelServer stopped = gone->model_server();
  gone.reset();
  set_tool_model_server(stopped);
  const std::string offline = error_of("zelva_converse", question);
  EXPECT_EQ(offline.rfind("converse:request failed: ", 0), 0U) << offline;
  EXPECT_TRUE(offline.ends_with(". Is Ollama running? Start Ollama and pull `gemma3:1b` (https://ollama.com)."))
      << offline;

  set_tool_model_server(fake_.model_server());
  FakeReply refused;
  refused.status = 404;
  // An embedding refusal is reported with the embed_error prefix, and generation is never asked
  // for.
  fake_.script("/api/embeddings", refused);
  EXPECT_EQ(error_of("zelva_converse", question), "converse:embed_error:status 404 Not Found: scripted status 404");
  EXPECT_TRUE(fake_.requests_to("/api/generate").empty());

  // Embedded, and nothing found: the memory holds no answer.
  EXPECT_EQ(value_of("zelva_converse", question)["note"], "no memory hits — Gemma was not invoked");
}

// A model server that is up, but no descriptor left to reach it with: the
// answer names the program's shortage, never a model server to start, both
// for the question's embedding and for the generation.
TEST_F(WriteToolsTest, ConverseOutOfDescriptorsSaysSoAndBlamesNoModelServer) {
  const json request = {{"model", "gemma3:1b"}, {"prompt", "p"}, {"stream", false}};
  // The placeholders fail, so a call that was never made cannot pass.
  Result<std::string> generated = fail("not asked");
  Result<std::vector<float>> embedded = fail("not asked");
  {
    // Both calls run while the shortage is in force. It ends with this scope, before the
    // assertions run.
    zelva::testing::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.in_force());
    generated = ollama_generate(fake_.model_server(), request, "gemma3:1b", std::chrono::seconds(30));
    embedded = ai::embed_text("where do I work?", fake_.model_server());
  }
  ASSERT_FALSE(generated.ok());
  EXPECT_EQ(generated.error().rfind("converse:request failed: cannot open a connection to 127.0.0.1: ZELVA has run out "
                                    "of file descriptors",
                                    0),
            0u)
      << generated.error();
  // The generation error must not name the model server at all.
  EXPECT_EQ(generated.error().find("Ollama"), std::string::npos) << generated.error();
  ASSERT_FALSE(embedded.ok());
  EXPECT_TRUE(embedded.is(ErrorKind::kOutOfDescriptors)) << embedded.error();
  EXPECT_TRUE(ai::went_unanswered(embedded.failure()));  // the item is tried again later, not stored unembedded
  // The embedding error must not call the server offline.
  EXPECT_EQ(embedded.error().find("offline"), std::string::npos) << embedded.error();
  EXPECT_NE(embedded.error().find("ZELVA has run out of file descriptors"), std::string::npos) << embedded.error();
}

// Only a model server that could not be reached is said to be away: one
// that took too long to answer is not told to be started.
TEST_F(WriteToolsTest, ConverseSaysTheModelServerIsAwayOnlyWhenItIs) {
  const json request = {{"model", "gemma3:1b"}, {"prompt", "p"}, {"stream", false}};
  std::optional<FakeModelServer> gone;
  gone.emplace();
  const ai::ModelServer stopped = gone->model_server();
  gone.reset();
  FakeReply late;
  // The 300 ms timeout below ends the wait long before this delay does.
  late.delay_before_headers = std::chrono::minutes(10);  // ended by release_delays

  const struct {
    const char* label;
    ai::ModelServer server;
    std::optional<FakeReply> reply;
    bool away;
  } cases[] = {
      {"no server", stopped, std::nullopt, true},
      {"no reply in time", fake_.model_server(), late, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.reply) fake_.script("/api/generate", *c.reply);
    const auto generated = ollama_generate(c.server, request, "gemma3:1b", std::chrono::milliseconds(300));
    // Releases the held reply so the fake is not left waiting into the next case.
    fake_.release_delays();
    ASSERT_FALSE(generated.ok());
    EXPECT_EQ(generated.error().rfind("converse:request failed: ", 0), 0u) << generated.error();
    // Only the stopped server gets the hint to start the model server; the timeout does not.
    EXPECT_EQ(generated.error().find("Is Ollama running?") != std::string::npos, c.away) << generated.error();
  }
}

TEST_F(WriteToolsTest, ToolsNeedAnActiveStore) {
  // Deactivates every store in the registry, so none is active.
  ok(context_.master_pool.execute("UPDATE zelva_registry SET is_active = 0"));
  constexpr const char* kNoActive = "No active Zelva. Open or create one in the ZELVA app first.";
  EXPECT_EQ(error_of("zelva_ingest_patra", {{"content", "x"}, {"hint", "Work"}}), kNoActive);
  EXPECT_EQ(error_of("zelva_supersede_node", {{"old_patra_id", "p"}, {"new_content", "x"}}), kNoActive);
  EXPECT_EQ(error_of("zelva_converse", {{"question", "x"}}), kNoActive);
}

}  // namespace
}  // namespace zelva::server::testing
