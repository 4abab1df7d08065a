// Identifiers of every record, the slug of a store's display name, and the
// "epoch_" time stamp of markers and crash blocks.
//
// An identifier is a kind prefix followed by `new_id`: 32 lowercase
// hexadecimal digits of 16 random bytes. Identifiers are compared as exact
// texts and never parsed back, except that a store's file name is its id
// followed by ".db".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelva::storage {

// Kind prefixes.
inline constexpr std::string_view kNodePrefix = "g_";       // zelva_graha
inline constexpr std::string_view kItemPrefix = "p_";       // zelva_patra
inline constexpr std::string_view kNabhaPrefix = "n_";      // zelva_nabhas
inline constexpr std::string_view kFactPrefix = "a_";       // zelva_ashru
inline constexpr std::string_view kAuthEventPrefix = "e_";  // zelva_auth_events
inline constexpr std::string_view kUserPrefix = "g_";       // zelva_users, before the Google subject
inline constexpr std::string_view kStorePrefix = "z_";      // registry and zelva_dbs

// 16 bytes from the secure random source as 32 lowercase hexadecimal digits.
// The random source failing is fatal: the process aborts after saying why.
std::string new_id();

// `g_`, `p_`, `n_`, `a_`, `e_` followed by a fresh `new_id`.
std::string new_node_id();
std::string new_item_id();
std::string new_nabha_id();
std::string new_fact_id();
std::string new_auth_event_id();

// `g_` followed by the Google account's subject identifier.
std::string user_id_for(std::string_view google_subject);

// The slug of a display name: ASCII letters lower-cased, ASCII digits kept,
// every other code point one "_" (no collapsing), "_" stripped from both ends,
// "zelva" when nothing is left. Cut to kMaxSlugBytes (and stripped again), so
// that a store's file name with SQLite's "-journal" after it fits in a file
// name of 255 bytes.
std::string slug(std::string_view display_name);

// 255 bytes, less "z_", "_", a 32-digit id, ".db" and "-journal".
inline constexpr std::size_t kMaxSlugBytes = 255 - 2 - 1 - 32 - 3 - 8;

// `z_` + slug + "_" + `new_id`.
std::string new_store_id(std::string_view slug_text);
// The id of the store made by converting a single-file installation: `z_personal_` + `new_id`.
std::string new_converted_store_id();
// The store's self-name (zelva_dbs.name): `zelva_` + slug + "_" + a fresh `new_id`.
std::string new_store_self_name(std::string_view slug_text);
// The store's file name: its id followed by ".db".
std::string store_file_name(std::string_view store_id);

// "epoch_" followed by the whole seconds since 1970 by the system clock; 0
// when the clock reads earlier than 1970.
std::string epoch_stamp();
std::string epoch_stamp(std::chrono::system_clock::time_point now);

}  // namespace zelva::storage
