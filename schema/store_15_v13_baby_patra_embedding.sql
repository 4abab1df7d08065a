-- Embedding of a child item's text.
ALTER TABLE zelva_patra ADD COLUMN text_embedding BLOB;
CREATE INDEX IF NOT EXISTS idx_zelva_patra_embedded ON zelva_patra(parent_patra_id)
    WHERE text_embedding IS NOT NULL;
