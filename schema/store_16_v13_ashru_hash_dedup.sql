-- One row per distinct fact; a repeat raises harmonic_weight. Not partial:
-- any number of rows without a key are allowed (NULLs are distinct).
ALTER TABLE zelva_ashru ADD COLUMN hash_key TEXT;
ALTER TABLE zelva_ashru ADD COLUMN harmonic_weight INTEGER NOT NULL DEFAULT 1;
CREATE UNIQUE INDEX IF NOT EXISTS idx_zelva_ashru_hash ON zelva_ashru(hash_key);
