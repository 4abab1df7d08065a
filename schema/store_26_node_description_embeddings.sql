-- Description embeddings live in a table of their own, so that a read of
-- nodes does not carry a vector of some kilobytes with every node row. A node
-- whose description is not yet embedded has desc_embedded NULL, and the
-- back-fill finds those few through a partial index instead of a read of
-- every node. A node added by anyone starts as NULL, so it is found too.
ALTER TABLE zelva_graha ADD COLUMN desc_embedded INTEGER;
CREATE TABLE IF NOT EXISTS zelva_graha_desc_embeddings (
    graha_id   TEXT PRIMARY KEY REFERENCES zelva_graha(id) ON DELETE CASCADE,
    embedding  BLOB NOT NULL
);
-- Vectors still in the node rows (a store of before) move over once; the
-- index keeps this step from reading every node when it is run again.
CREATE INDEX IF NOT EXISTS idx_zelva_graha_desc_in_row ON zelva_graha(id) WHERE desc_embedding IS NOT NULL;
INSERT OR IGNORE INTO zelva_graha_desc_embeddings (graha_id, embedding)
    SELECT id, desc_embedding FROM zelva_graha WHERE desc_embedding IS NOT NULL;
UPDATE zelva_graha SET desc_embedded = 1, desc_embedding = NULL WHERE desc_embedding IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_zelva_graha_desc_missing ON zelva_graha(id) WHERE desc_embedded IS NULL;
