-- Child items cut from a root item by extraction. The reference has no delete
-- action: a root item that child items still point to cannot be deleted alone.
ALTER TABLE zelva_patra ADD COLUMN parent_patra_id TEXT REFERENCES zelva_patra(id);
ALTER TABLE zelva_patra ADD COLUMN is_root INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_zelva_patra_parent ON zelva_patra(parent_patra_id)
    WHERE parent_patra_id IS NOT NULL;
