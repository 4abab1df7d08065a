-- The worker's start-up back-fill looks for child items stored without a
-- vector: an index of those alone finds them without a read of every item
-- (they are few; every other item leaves it or never enters it).
CREATE INDEX IF NOT EXISTS idx_patra_without_vector ON zelva_patra(extraction_status)
WHERE text_embedding IS NULL AND COALESCE(is_root, 1) = 0;
