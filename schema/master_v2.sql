-- master.db, second step: what keeps keys and store files honest.
-- Re-run in full at every start; every statement is harmless the second time.

-- A check value of each key that sealed data depends on (never the key):
-- a key that is missing or does not match is refused instead of being
-- replaced or used.
CREATE TABLE IF NOT EXISTS zelva_key_checks (
    account      TEXT PRIMARY KEY,
    check_value  TEXT NOT NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Store files being made: a row is written before the file and removed once
-- the store is registered, so a file left by an interrupted creation is known
-- as one the registry never held.
CREATE TABLE IF NOT EXISTS zelva_store_creations (
    file_name   TEXT PRIMARY KEY,
    started_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
