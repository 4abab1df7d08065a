/*
 * Seals and embeds a group's source text, files it as a child row of zelva_patra, and files the
 * group's facts in zelva_ashru under a SHA-256 identity, so that a fact seen again raises
 * harmonic_weight instead of adding a row. prepare_baby_patra makes the model call away from any
 * connection; the connection overloads of insert_baby_patra and upsert_ashrus then write inside
 * the caller's transaction, and the pool overloads wrap them. A child whose embedding was refused
 * is counted process-wide and stored with a NULL embedding. backfill_child_embeddings later
 * selects such rows, oldest first, and fills them, keeping per-child and per-pass waits in the
 * caller's ChildRetries from one pass to the next.
 */
#include "ai/fact_storage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "ai/node_routing.h"
#include "platform/text.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"

namespace zelva::ai {
namespace {

using storage::SqlValue;

// The status is fixed to 'extracted', is_root to 0 and extracted_at to the store's current time;
// the six placeholders take, in order, the new id, the node id, the sealed text, the token count,
// the parent id and the embedding.
constexpr std::string_view kInsertBabyPatra =
    "INSERT INTO zelva_patra\n"
    "            (id, graha_id, raw_text, content_tokens, extraction_status,\n"
    "             extracted_at, is_root, parent_patra_id, text_embedding)\n"
    "         VALUES (?, ?, ?, ?, 'extracted', datetime('now'), 0, ?, ?)";

// A new fact starts at weight 1; on a clash of hash_key only the weight grows, and every other
// column keeps its first stored value. The sixteen placeholders match the order of `params` in
// upsert_ashrus.
constexpr std::string_view kUpsertAshru =
    "INSERT INTO zelva_ashru\n"
    "                (id, patra_id,\n"
    "                 karta_actor, karma_object, kriya_verb, karana_instrument,\n"
    "                 sampradana_recipient, apadana_source, adhikarana_location,\n"
    "                 kala_time, vakya_type, gurut_personal,\n"
    "                 pronoun_unresolved, original_pronoun, unresolved_role,\n"
    "                 hash_key, harmonic_weight)\n"
    "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)\n"
    "             ON CONFLICT(hash_key) DO UPDATE SET\n"
    "                 harmonic_weight = harmonic_weight + 1";

// Only current children: none of a corrected item, nor one corrected itself
// (the same rule as the readers', tree/current_item.h).
constexpr std::string_view kChildrenWithoutEmbedding =
    "SELECT p.id, p.raw_text FROM zelva_patra p\n"
    "         WHERE p.text_embedding IS NULL\n"
    "           AND COALESCE(p.is_root, 1) = 0\n"
    "           AND p.extraction_status = 'extracted'\n"
    "           AND NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.id)\n"
    "           AND (p.parent_patra_id IS NULL\n"
    "                OR NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.parent_patra_id))\n"
    "         ORDER BY p.rowid ASC\n"
    "         LIMIT ?";

// The IS NULL guard leaves a child that got its embedding in the meantime as it is.
constexpr std::string_view kStoreChildEmbedding =
    "UPDATE zelva_patra SET text_embedding = ? WHERE id = ? AND text_embedding IS NULL";

// Counts prepared children whose embedding was refused, not those the server left unanswered; it
// is atomic so that any thread may add to it or read it.
std::atomic<std::uint64_t> children_missed{0};

// Errors after which every further request or write would fail the same way.
bool ends_pass(const Error& failure) {
  // Most errors are compared by kind; storage and credentials being unavailable are tested with
  // `is`. Used for a text that cannot be opened as well as for an embedding that failed.
  return failure.kind == ErrorKind::kOffline || failure.kind == ErrorKind::kBusy ||
         failure.kind == ErrorKind::kTimedOut || failure.kind == ErrorKind::kModelMissing ||
         failure.is(ErrorKind::kStorageUnavailable) || failure.is(ErrorKind::kCredentialsUnavailable) ||
         failure.kind == ErrorKind::kOutOfDescriptors || failure.kind == ErrorKind::kStopped;
}

// Lowercase hex of the digest, high nibble first: a byte 0xa3 gives "a3", so a SHA-256 digest of
// `size` 32 gives 64 characters.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// An absent field and an empty one give the same text, and therefore the same hash key.
std::string lower_or_empty(const std::optional<std::string>& value) {
  return value ? platform::to_lower(*value) : std::string();
}

}  // namespace

// Example: " warning " becomes "WARNING"; "fact" or an absent value becomes "ASSERTION".
std::string normalise_vakya_type(const std::optional<std::string>& value) {
  if (value) {
    std::string upper = platform::to_upper(platform::trim(*value));
    if (std::find(VAKYA_TYPES.begin(), VAKYA_TYPES.end(), upper) != VAKYA_TYPES.end()) return upper;
  }
  return "ASSERTION";
}

// Example: 0 gives 1, 42 gives 10, 7 stays 7.
std::int64_t normalise_gurut_personal(std::optional<std::int64_t> value) {
  if (!value) return 5;
  return std::clamp<std::int64_t>(*value, 1, 10);
}

// Example: actor "Dog", verb "Barks", object absent and node "n1" hash the text "dog|barks||n1".
std::string fact_hash_key(const ScrubbedAshru& fact, std::string_view node_id) {
  std::string identity = lower_or_empty(fact.karta_actor);
  identity += '|';
  identity += lower_or_empty(fact.kriya_verb);
  identity += '|';
  identity += lower_or_empty(fact.karma_object);
  identity += '|';
  identity += node_id;
  return sha256_hex(identity);
}

// Estimated from the byte length, so multi-byte characters count by their bytes.
std::int64_t baby_patra_tokens(std::string_view source_text) {
  return stored_tokens(token_estimate(source_text.size()));
}

// A sealing error returns at once through ZELVA_ASSIGN; an embedding the server did not answer
// returns its error, so nothing gets stored; any other embedding error is logged, counted, and
// leaves text_embedding as nullptr, which is stored as NULL.
Result<PreparedBabyPatra> prepare_baby_patra(const std::string& source_text, const ModelServer& server) {
  PreparedBabyPatra prepared;
  ZELVA_ASSIGN(prepared.sealed, storage::encrypt_content(source_text));
  prepared.content_tokens = baby_patra_tokens(source_text);
  if (auto vector = embed_text(source_text, server); vector.ok()) {
    prepared.text_embedding = encode_f32_blob(*vector);
  } else if (went_unanswered(vector.failure())) {
    // A server that is not there or hung: the caller tries the whole text again later.
    return vector.failure();
  } else {
    std::fprintf(stderr, "[ashru_extractor] embed Baby Patra failed (will backfill): %s\n", vector.error().c_str());
    children_missed.fetch_add(1);
  }
  return prepared;
}

std::uint64_t child_embeddings_missed() { return children_missed.load(); }

ChildBackfill backfill_child_embeddings(const storage::DbPool& pool, const ModelServer& server, ChildRetries& retries,
                                        std::chrono::milliseconds budget, const WaitClock& clock) {
  // The budget runs on the real steady clock, while every wait in this pass is measured from the
  // single `now` taken from `clock`.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const SteadyTime now = now_on(clock);
  ChildBackfill done;
  // A pass still in its wait does nothing and reports 0 filled and not complete.
  if (retries.pass.waiting(now)) return done;
  // Remembered children are skipped, yet still returned by the query, so the limit grows by their
  // number. Example: 3 unopenable and 2 refused give a limit of 37, which still reaches 32 others
  // even when those five come first.
  const auto limit =
      kChildBackfillBatch + static_cast<std::int64_t>(retries.unopenable.size() + retries.refused.size());
  auto rows = pool.query(kChildrenWithoutEmbedding, {limit});
  if (!rows.ok()) return done;
  std::size_t refused = 0;
  // A pass that met an error and embedded nothing makes the next ones wait.
  const auto ended_by = [&](bool error) {
    if (done.filled > 0) {
      retries.pass = RetryState();
    } else if (error) {
      retries.pass.failed(now, kFirstPassWait, kLongestPassWait);
    }
    return done;
  };
  // Ids of every returned row, skipped ones included, used at the end to forget refusals of
  // children that no longer lack an embedding.
  std::set<std::string> seen;
  std::size_t waiting = 0;
  for (const auto& row : rows->rows) {
    const std::string id = storage::as_text(row[0]).value_or(std::string());
    seen.insert(id);
    if (retries.unopenable.contains(id)) continue;
    if (auto resting = retries.refused.find(id); resting != retries.refused.end() && resting->second.waiting(now)) {
      continue;
    }
    // Counts only children eligible now; the 33rd ends the pass without making it wait, and
    // `complete` stays false.
    if (++waiting > static_cast<std::size_t>(kChildBackfillBatch)) return ended_by(false);  // more than one batch waits
    if (std::chrono::steady_clock::now() >= deadline) return ended_by(false);
    // Checked before each text is opened, so a stopping worker neither decrypts nor sends anything
    // more.
    if (server.stopped()) return done;  // the store's worker ends: no text is opened or sent
    const storage::Blob raw = storage::as_blob(row[1]).value_or(storage::Blob());
    auto text = storage::open_content(raw);
    if (!text.ok()) {
      if (ends_pass(text.failure())) return ended_by(false);
      // A sealed text that cannot be opened is passed over in every later pass; an unsealed one is
      // read through decrypt_content instead.
      if (storage::is_sealed(raw)) {
        retries.unopenable.insert(id);
        continue;
      }
      text = storage::decrypt_content(raw);  // clear text of an older version
    }
    auto vector = embed_text(*text, server);
    // Returns without ended_by, so a cancelled pass leaves the pass's wait untouched.
    if (vector.is(ErrorKind::kStopped)) return done;  // cancelled as the worker ends: no failure of the server's
    if (!vector.ok()) {
      // A server that cannot serve is named once per run of failing passes; each refused child once.
      if (ends_pass(vector.failure())) {
        // `failures` is 0 only on the first failing pass since the wait was last cleared, which
        // gives one log line per run of such passes.
        if (retries.pass.failures == 0) {
          std::fprintf(stderr, "[ashru_extractor] backfill embedding of %s failed: %s\n", id.c_str(),
                       vector.error().c_str());
        }
        return ended_by(true);
      }
      // Each refusal lengthens this child's own wait; only its first is logged.
      RetryState& child = retries.refused[id];
      child.failed(now, kFirstRefusalWait, kLongestRefusalWait);
      if (child.failures == 1) {
        std::fprintf(stderr, "[ashru_extractor] backfill embedding of %s failed: %s\n", id.c_str(),
                     vector.error().c_str());
      }
      if (++refused >= kRefusalsPerPass) return ended_by(true);
      continue;
    }
    // A failed write ends the pass without making the next one wait.
    if (auto stored = pool.execute(kStoreChildEmbedding, {encode_f32_blob(*vector), id}); !stored.ok()) {
      // The store cannot be written for now: the next pass tries again.
      std::fprintf(stderr, "[ashru_extractor] backfill embedding of %s not stored: %s\n", id.c_str(),
                   stored.error().c_str());
      return ended_by(false);
    }
    // A child filled after earlier refusals loses its refusal record.
    retries.refused.erase(id);
    ++done.filled;
  }
  if (rows->rows.size() < static_cast<std::size_t>(limit)) {
    // Every child without its embedding was seen: the refused ones that are not among them have theirs now (or are
    // gone).
    std::erase_if(retries.refused, [&](const auto& entry) { return !seen.contains(entry.first); });
    // Unopenable children do not count: with 2 unopenable and no refused left, the pass is
    // complete.
    done.complete = retries.refused.empty();
  }
  // A pass that ended here after refusals, having filled none, makes the next passes wait; having
  // filled any clears the wait.
  ended_by(refused > 0);
  return done;
}

Result<std::string> insert_baby_patra(storage::Connection& conn, const std::string& parent_patra_id,
                                      const std::string& node_id, const PreparedBabyPatra& prepared) {
  // The error keeps the execute call's kind, so callers can still tell that the store is
  // unavailable.
  std::string id = storage::new_item_id();
  auto inserted = conn.execute(kInsertBabyPatra, {id, node_id, prepared.sealed, prepared.content_tokens,
                                                  parent_patra_id, prepared.text_embedding});
  if (!inserted.ok()) return Error{"insert baby patra: " + inserted.error(), inserted.error_kind()};
  return id;
}

Result<std::string> insert_baby_patra(const storage::DbPool& pool, const std::string& parent_patra_id,
                                      const std::string& node_id, const std::string& source_text,
                                      const ModelServer& server) {
  // The model call comes before a connection is taken, so none is held during the embedding.
  ZELVA_ASSIGN(const PreparedBabyPatra prepared, prepare_baby_patra(source_text, server));
  return pool.with_connection(
      [&](storage::Connection& conn) { return insert_baby_patra(conn, parent_patra_id, node_id, prepared); });
}

Status upsert_ashrus(storage::Connection& conn, const std::string& baby_patra_id, const std::string& node_id,
                     const std::vector<ScrubbedAshru>& facts) {
  using storage::sql_opt;
  for (const ScrubbedAshru& f : facts) {
    // Each fact gets a fresh fact id; when the hash key clashes this id is dropped and the
    // existing row keeps its own.
    std::vector<SqlValue> params = {
        storage::new_fact_id(),
        baby_patra_id,
        sql_opt(f.karta_actor),
        sql_opt(f.karma_object),
        sql_opt(f.kriya_verb),
        sql_opt(f.karana_instrument),
        sql_opt(f.sampradana_recipient),
        sql_opt(f.apadana_source),
        sql_opt(f.adhikarana_location),
        sql_opt(f.kala_time),
        normalise_vakya_type(f.vakya_type),
        normalise_gurut_personal(f.gurut_personal),
        std::int64_t{f.pronoun_unresolved ? 1 : 0},
        sql_opt(f.original_pronoun),
        sql_opt(f.unresolved_role),
        fact_hash_key(f, node_id),
    };
    auto stored = conn.execute(kUpsertAshru, params);
    if (stored.ok()) continue;
    // A store that cannot be written now would lose this fact for good.
    if (stored.is(ErrorKind::kStorageUnavailable)) return Error{"insert fact: " + stored.error(), stored.error_kind()};
    // One fact refused for a reason of its own does not keep the others out.
    std::fprintf(stderr, "[ashru_extractor] fact under %s not stored: %s\n", baby_patra_id.c_str(),
                 stored.error().c_str());
  }
  // Returns ok even when some facts were logged and skipped.
  return ok();
}

Status upsert_ashrus(const storage::DbPool& pool, const std::string& baby_patra_id, const std::string& node_id,
                     const std::vector<ScrubbedAshru>& facts) {
  // A kStorageUnavailable error from the loop is returned through pool.transaction, which rolls
  // back the facts already written.
  return pool.transaction(
      [&](storage::Connection& conn) -> Status { return upsert_ashrus(conn, baby_patra_id, node_id, facts); });
}

}  // namespace zelva::ai
