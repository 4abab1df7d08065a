/*
 * Gives each extraction test a fresh encrypted, migrated store with one zelva row and one nabha
 * row, and resets the model-safety state before and after, so that decisions do not carry over
 * between tests. The helpers write rows straight into the tables: nodes take depth and position
 * from their parent and current siblings, root items are sealed with the content cipher unless
 * asked not to, and settings go into a single upserted row. The query helpers read the first cell
 * of the first row and turn query errors into test failures instead of returning them.
 */
#include "extraction_store_fixture.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>

#include "ai/cosine_routing.h"
#include "ai/model_safety.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/store_schema.h"

namespace zelva::ai::testing {

using storage::SqlValue;

// Same digest as the test-local helper, formatted with fmt as zero-padded two-digit hex per byte.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

void ExtractionStoreTest::SetUp() {
  reset_model_safety_for_testing();
  // The argument is the reply time limit of requests to the fake.
  server_ = fake_.model_server(std::chrono::milliseconds(10'000));
  // Opens the store with four connections.
  auto pool = storage::open_encrypted_pool(home_.data_dir() / "zelvas" / "store.db", 4);
  ASSERT_TRUE(pool.ok()) << pool.error();
  pool_ = *pool;
  auto migrated = storage::apply_zelva_migrations(pool_);
  ASSERT_TRUE(migrated.ok()) << migrated.error();
  // The nabha row refers to zelva 'z_t' and owner 'g_1', so the zelva row must exist first.
  ASSERT_TRUE(pool_.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES ('z_t', 'g_1', 'zelva_t')").ok());
  nabha_id_ = storage::new_nabha_id();
  ASSERT_TRUE(pool_
                  .execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES (?, 'z_t', 'g_1', 'N')",
                           {nabha_id_})
                  .ok());
}

void ExtractionStoreTest::TearDown() { reset_model_safety_for_testing(); }

std::string ExtractionStoreTest::add_node(const std::string& name, const std::optional<std::string>& parent,
                                          const std::optional<std::vector<float>>& desc_embedding,
                                          const std::optional<std::string>& description) {
  const std::string id = storage::new_node_id();
  std::int64_t depth = 0;
  // Depth is the parent's plus one. An unknown parent returns no row, and value_or(0) then gives
  // depth 0.
  if (parent) depth = int_of("SELECT depth + 1 FROM zelva_graha WHERE id = ?", {*parent}).value_or(0);
  // Position is one more than the siblings counted before the insert, so a third child gets 3.
  // Top-level nodes are counted over the whole table.
  const std::int64_t position =
      parent ? int_of("SELECT COUNT(*) + 1 FROM zelva_graha WHERE parent_graha_id = ?", {*parent}).value_or(1)
             : int_of("SELECT COUNT(*) + 1 FROM zelva_graha WHERE parent_graha_id IS NULL").value_or(1);
  auto done = pool_.execute(
      "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, description) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, nabha_id_, storage::sql_opt(parent), depth, position, name, storage::sql_opt(description)});
  EXPECT_TRUE(done.ok()) << done.error();
  // Besides the blob, this sets desc_embedded = 1, so the node no longer counts among those with
  // desc_embedded NULL.
  if (desc_embedding) set_desc_embedding(id, encode_f32_blob(*desc_embedding));
  return id;
}

// The two writes are separate statements, not one transaction: the update runs even when the
// insert failed.
void ExtractionStoreTest::set_desc_embedding(const std::string& node, const storage::Blob& blob) {
  auto stored =
      pool_.execute("INSERT INTO zelva_graha_desc_embeddings (graha_id, embedding) VALUES (?, ?)", {node, blob});
  EXPECT_TRUE(stored.ok()) << stored.error();
  auto marked = pool_.execute("UPDATE zelva_graha SET desc_embedded = 1 WHERE id = ?", {node});
  EXPECT_TRUE(marked.ok()) << marked.error();
}

std::vector<float> ExtractionStoreTest::desc_embedding_of(const std::string& node) {
  auto rows = pool_.query("SELECT embedding FROM zelva_graha_desc_embeddings WHERE graha_id = ?", {node});
  EXPECT_TRUE(rows.ok()) << rows.error();
  // A failed query or a missing row yields an empty vector, which the tests read as "no
  // embedding".
  if (!rows.ok() || rows->empty()) return {};
  // A cell that is not a blob decodes from an empty blob.
  return decode_f32_blob(storage::as_blob(rows->rows[0][0]).value_or(storage::Blob()));
}

std::string ExtractionStoreTest::add_root_patra(const std::string& node, const std::string& text,
                                                const std::optional<std::string>& created_at, bool seal) {
  const std::string id = storage::new_item_id();
  SqlValue raw = text;
  if (seal) {
    auto sealed = storage::encrypt_content(text);
    EXPECT_TRUE(sealed.ok()) << sealed.error();
    // A failed encryption stores an empty blob; the test has already failed at this point.
    raw = sealed.ok() ? *sealed : storage::Blob();
  }
  auto done = pool_.execute(
      "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, created_at) "
      "VALUES (?, ?, ?, 1, COALESCE(?, datetime('now')))",
      {id, node, raw, storage::sql_opt(created_at)});
  EXPECT_TRUE(done.ok()) << done.error();
  return id;
}

void ExtractionStoreTest::set_settings(const std::optional<std::string>& gemma_model,
                                       const std::optional<std::string>& user_name) {
  // The one settings row has id 'singleton'. On conflict both columns are overwritten, so a
  // nullopt argument sets its column to NULL rather than keeping the old value.
  auto done = pool_.execute(
      "INSERT INTO zelva_settings (id, gemma_model, active_user_name) VALUES ('singleton', ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET gemma_model = excluded.gemma_model, "
      "active_user_name = excluded.active_user_name",
      {storage::sql_opt(gemma_model), storage::sql_opt(user_name)});
  EXPECT_TRUE(done.ok()) << done.error();
}

std::optional<std::string> ExtractionStoreTest::text_of(const std::string& sql, const std::vector<SqlValue>& params) {
  auto rows = pool_.query(sql, params);
  EXPECT_TRUE(rows.ok()) << rows.error();
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return storage::as_text(rows->rows[0][0]);
}

std::optional<std::int64_t> ExtractionStoreTest::int_of(const std::string& sql, const std::vector<SqlValue>& params) {
  auto rows = pool_.query(sql, params);
  EXPECT_TRUE(rows.ok()) << rows.error();
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return storage::as_int(rows->rows[0][0]);
}

std::string ExtractionStoreTest::status_of(const std::string& patra_id) {
  // "(none)" stands for a missing row or a NULL status.
  return text_of("SELECT extraction_status FROM zelva_patra WHERE id = ?", {patra_id}).value_or("(none)");
}

std::string ExtractionStoreTest::opened_text(const std::string& patra_id) {
  auto rows = pool_.query("SELECT raw_text FROM zelva_patra WHERE id = ?", {patra_id});
  EXPECT_TRUE(rows.ok() && !rows->empty());
  if (!rows.ok() || rows->empty()) return {};
  // Reads the cell as a blob and opens it with the content cipher, so this helper is meant for
  // sealed items.
  auto opened = storage::open_content(storage::as_blob(rows->rows[0][0]).value_or(storage::Blob()));
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? *opened : std::string();
}

// The counter gives each call its own folder, so one test can hold several machines. GiB figures
// are written in kB by multiplying by 1024 × 1024 (12 GiB gives 12582912 kB), and MemFree is
// always 1024 kB.
std::filesystem::path ExtractionStoreTest::machine(double total_gb, double available_gb) {
  const auto root = home_.home() / ("machine" + std::to_string(machines_++));
  std::filesystem::create_directories(root / "proc");
  std::ofstream(root / "proc" / "meminfo") << fmt::format(
      "MemTotal:       {} kB\nMemFree:         1024 kB\nMemAvailable:   {} kB\n",
      static_cast<std::uint64_t>(total_gb * 1024 * 1024), static_cast<std::uint64_t>(available_gb * 1024 * 1024));
  return root;
}

std::vector<float> ExtractionStoreTest::embedding_of(const std::string& text) const {
  // Computes the 768-component vector locally without asking the fake server, so calling it leaves
  // the fake's request counts unchanged.
  return zelva::testing::fake_embedding(text, 768);
}

}  // namespace zelva::ai::testing
