-- Links of facts to further nodes.
CREATE TABLE IF NOT EXISTS zelva_ashru_logical_graha (
    ashru_id          TEXT NOT NULL REFERENCES zelva_ashru(id) ON DELETE CASCADE,
    logical_graha_id  TEXT NOT NULL REFERENCES zelva_graha(id) ON DELETE CASCADE,
    assigned_at       TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (ashru_id, logical_graha_id)
);
CREATE INDEX IF NOT EXISTS idx_logical_by_graha
    ON zelva_ashru_logical_graha(logical_graha_id, ashru_id);
