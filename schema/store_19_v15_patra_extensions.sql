-- The first two additions repeat columns that migration 11 already made; their
-- "duplicate column" errors are passed over and the columns keep that form.
ALTER TABLE zelva_patra ADD COLUMN is_root INTEGER NOT NULL DEFAULT 1 CHECK (is_root IN (0, 1));
ALTER TABLE zelva_patra ADD COLUMN parent_patra_id TEXT REFERENCES zelva_patra(id) ON DELETE SET NULL;
ALTER TABLE zelva_patra ADD COLUMN physical_graha_path TEXT;
ALTER TABLE zelva_patra ADD COLUMN embedding BLOB;
CREATE INDEX IF NOT EXISTS idx_patra_is_root ON zelva_patra(is_root);
CREATE INDEX IF NOT EXISTS idx_patra_parent ON zelva_patra(parent_patra_id)
    WHERE parent_patra_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_patra_physical_path ON zelva_patra(physical_graha_path);
