-- master.db: users, sign-in history, access keys and the registry of stores.
-- Re-run in full at every start; every statement is harmless the second time.
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS zelva_users (
    id          TEXT PRIMARY KEY,
    google_id   TEXT NOT NULL UNIQUE,
    email       TEXT NOT NULL UNIQUE,
    name        TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS zelva_auth_events (
    id           TEXT PRIMARY KEY,
    user_id      TEXT NOT NULL REFERENCES zelva_users(id) ON DELETE CASCADE,
    action       TEXT NOT NULL CHECK (action IN ('login', 'logout', 'signin_failed')),
    happened_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_master_auth_events_user
    ON zelva_auth_events(user_id, happened_at);

CREATE TABLE IF NOT EXISTS zelva_api_keys (
    id            TEXT PRIMARY KEY,
    user_id       TEXT NOT NULL REFERENCES zelva_users(id) ON DELETE CASCADE,
    token_hash    TEXT NOT NULL UNIQUE,
    description   TEXT,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    last_used_at  TEXT
);

CREATE TABLE IF NOT EXISTS zelva_cloud_keys (
    provider      TEXT PRIMARY KEY CHECK (provider IN ('openai', 'anthropic', 'gemini')),
    keychain_ref  TEXT NOT NULL,
    enabled       INTEGER NOT NULL DEFAULT 1,
    last_used_at  TEXT
);

CREATE TABLE IF NOT EXISTS zelva_registry (
    id              TEXT PRIMARY KEY,
    display_name    TEXT NOT NULL,
    file_name       TEXT NOT NULL UNIQUE,
    owner_user_id   TEXT NOT NULL REFERENCES zelva_users(id) ON DELETE CASCADE,
    is_active       INTEGER NOT NULL DEFAULT 0,
    encrypted       INTEGER NOT NULL DEFAULT 0,
    created_at      TEXT NOT NULL DEFAULT (datetime('now')),
    last_opened_at  TEXT
);
CREATE INDEX IF NOT EXISTS idx_master_registry_owner
    ON zelva_registry(owner_user_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_master_registry_one_active
    ON zelva_registry(is_active) WHERE is_active = 1;
