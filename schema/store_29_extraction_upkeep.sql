-- Routing looks, for each candidate node, for a root item filed there: one
-- index entry answers that, whatever the number of items in the store (an
-- index on is_root alone made every look read every root item).
CREATE INDEX IF NOT EXISTS idx_patra_graha_root ON zelva_patra(graha_id, is_root);
-- An item whose extraction failed because the model server kept failing for
-- too long is marked, so that the next start takes it up again.
ALTER TABLE zelva_patra ADD COLUMN failed_by_server INTEGER;
-- Failed items are counted for the status bar and looked through at start
-- without a read of every item.
CREATE INDEX IF NOT EXISTS idx_patra_failed ON zelva_patra(created_at) WHERE extraction_status = 'failed';
