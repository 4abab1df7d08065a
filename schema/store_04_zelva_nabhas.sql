-- Workspaces of the store.
CREATE TABLE IF NOT EXISTS zelva_nabhas (
    id                    TEXT PRIMARY KEY,
    zelva_id              TEXT NOT NULL REFERENCES zelva_dbs(id) ON DELETE CASCADE,
    owner_user_id         TEXT NOT NULL,
    name                  TEXT NOT NULL,
    template              TEXT NOT NULL DEFAULT 'enterprise'
                          CHECK (template IN ('empty', 'enterprise', 'developer', 'personal')),
    share_with_household  INTEGER NOT NULL DEFAULT 0,
    orphaned_at           TEXT,
    created_at            TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (zelva_id, name)
);
