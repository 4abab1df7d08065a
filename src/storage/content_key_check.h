// The content key's check value in master.db: a digest that tells whether a
// key is the one the installation's texts are sealed with, without holding
// the key. Once master.db is installed here, a content key that is missing or
// does not match is refused for sealing (and extraction), and no new key is
// made while sealed texts exist.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::storage {

// Makes `master` the keeper of the check value (start-up, once master.db is
// open). Without it every key is accepted as before (tests of other parts).
void install_content_key_check(DbPool master);

// Forgets the installed master.db and what was read from it. Only for tests.
void reset_content_key_check_for_testing();

// The check value of a content key: hex SHA-256 of a fixed label and the key.
std::string content_key_check_value(const std::array<std::uint8_t, 32>& key);

// Passes when `key` is the recorded key, or when none is recorded yet (the
// key is then recorded). Errors: the "does not match" text naming the
// keyring entry; "read key check: {}".
Status verify_content_key(const std::array<std::uint8_t, 32>& key);

// Passes when a new content key may be made: no check value is recorded and
// no registered store holds a sealed text. Errors: the "is missing" text
// naming the keyring entry; "read key check: {}".
Status may_make_content_key();

// Whether `key` is the recorded key, as far as it is known: kUnknown when no
// check value is recorded (or it cannot be read). Never records anything.
enum class RecordedKey { kThisKey, kAnotherKey, kUnknown };
RecordedKey recorded_content_key_state(const std::array<std::uint8_t, 32>& key);

// The whole check for work that seals texts (extraction): reads the keyring
// entry and verifies it; a missing entry passes only when a new key may be
// made. Errors: those above, and the keyring's.
Status check_content_key();

}  // namespace zelva::storage
