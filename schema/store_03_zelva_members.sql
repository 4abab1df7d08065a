-- Users of the store.
CREATE TABLE IF NOT EXISTS zelva_members (
    zelva_id   TEXT NOT NULL REFERENCES zelva_dbs(id) ON DELETE CASCADE,
    user_id    TEXT NOT NULL,
    role       TEXT NOT NULL DEFAULT 'member' CHECK (role IN ('owner', 'member')),
    joined_at  TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (zelva_id, user_id)
);
