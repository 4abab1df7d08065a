-- Reading at interactive speed: the overview's newest nodes come from an
-- index walked newest first instead of a sort of every node.
CREATE INDEX IF NOT EXISTS idx_zelva_graha_created ON zelva_graha(created_at);
