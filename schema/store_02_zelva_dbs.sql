-- The store file's description of itself: one row, written at creation.
CREATE TABLE IF NOT EXISTS zelva_dbs (
    id               TEXT PRIMARY KEY,
    primary_user_id  TEXT NOT NULL,
    name             TEXT NOT NULL UNIQUE,
    created_at       TEXT NOT NULL DEFAULT (datetime('now'))
);
