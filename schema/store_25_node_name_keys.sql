-- Nodes found by name through an index instead of a read of every node: the
-- name's caseless key (the same lower-casing the lookups use), written by the
-- program with every node it adds or renames, kept in the index with depth
-- and position, so the matching nodes come shallowest first, then by
-- position, then by rowid. A plain column: the file needs nothing of the
-- program to be read, checked or written. A node another program adds has no
-- key until the store is next opened; the lookups read those few as well.
ALTER TABLE zelva_graha ADD COLUMN name_key TEXT;
CREATE INDEX IF NOT EXISTS idx_zelva_graha_name_key ON zelva_graha(name_key, depth, position);
