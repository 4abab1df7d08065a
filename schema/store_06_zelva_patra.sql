-- Text items under a node; raw_text holds the sealed text.
CREATE TABLE IF NOT EXISTS zelva_patra (
    id                 TEXT PRIMARY KEY,
    graha_id           TEXT NOT NULL REFERENCES zelva_graha(id) ON DELETE CASCADE,
    raw_text           BLOB NOT NULL,
    content_tokens     INTEGER NOT NULL DEFAULT 0 CHECK (content_tokens BETWEEN 0 AND 2048),
    extraction_status  TEXT NOT NULL DEFAULT 'pending'
                       CHECK (extraction_status IN ('pending', 'extracted', 'failed', 'offline')),
    extracted_at       TEXT,
    display_name       TEXT,
    created_at         TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_patra_graha ON zelva_patra(graha_id);
CREATE INDEX IF NOT EXISTS idx_patra_pending ON zelva_patra(extraction_status, created_at)
    WHERE extraction_status IN ('pending', 'offline');
