-- Nodes found by name through an index instead of a read of every node: the
-- name's caseless key (the program's function zelva_caseless_key, the same
-- lower-casing the lookups use) kept in the index with depth and position, so
-- the matching nodes come shallowest first, then by position, then by rowid.
ALTER TABLE zelva_graha ADD COLUMN name_key TEXT GENERATED ALWAYS AS (zelva_caseless_key(name)) VIRTUAL;
CREATE INDEX IF NOT EXISTS idx_zelva_graha_name_key ON zelva_graha(name_key, depth, position);
