-- The node tree: suryas are the nodes of depth 0, grahas the nodes below them.
-- At most eight levels and eight children per node.
CREATE TABLE IF NOT EXISTS zelva_graha (
    id                TEXT PRIMARY KEY,
    nabha_id          TEXT NOT NULL REFERENCES zelva_nabhas(id) ON DELETE CASCADE,
    parent_graha_id   TEXT REFERENCES zelva_graha(id) ON DELETE CASCADE,
    depth             INTEGER NOT NULL CHECK (depth BETWEEN 0 AND 7),
    position          INTEGER NOT NULL CHECK (position BETWEEN 1 AND 8),
    name              TEXT NOT NULL,
    is_default_surya  INTEGER NOT NULL DEFAULT 0,
    embedding         BLOB,
    embedding_model   TEXT,
    embedding_at      TEXT,
    created_at        TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (parent_graha_id, position)
);
-- The pair above admits any number of NULL parents, so top-level positions
-- need their own index.
CREATE UNIQUE INDEX IF NOT EXISTS idx_zelva_taara_position_per_nabha
    ON zelva_graha(nabha_id, position) WHERE parent_graha_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_zelva_graha_nabha ON zelva_graha(nabha_id);
CREATE INDEX IF NOT EXISTS idx_zelva_graha_parent ON zelva_graha(parent_graha_id);
