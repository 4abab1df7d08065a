-- Only in a store whose name_key is still the column computed by the
-- program's function zelva_caseless_key (which other SQLCipher programs do
-- not know, so they could neither check the file nor add or rename a node):
-- the computed column and its index give way to the plain column above. The
-- keys are written again by the next migration.
DROP INDEX IF EXISTS idx_zelva_graha_name_key;
ALTER TABLE zelva_graha DROP COLUMN name_key;
ALTER TABLE zelva_graha ADD COLUMN name_key TEXT;
CREATE INDEX IF NOT EXISTS idx_zelva_graha_name_key ON zelva_graha(name_key, depth, position);
