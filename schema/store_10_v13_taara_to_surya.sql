-- Stores made before the rename still call the column is_default_taara; in
-- every other store the old column is missing and the error is passed over.
ALTER TABLE zelva_graha RENAME COLUMN is_default_taara TO is_default_surya;
