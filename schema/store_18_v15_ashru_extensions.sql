-- Tone, tense, negation, free-form attributes, root verb and weight of a fact.
ALTER TABLE zelva_ashru ADD COLUMN bhava TEXT;
ALTER TABLE zelva_ashru ADD COLUMN tense TEXT
    CHECK (tense IS NULL OR tense IN ('past', 'present', 'future', 'conditional'));
ALTER TABLE zelva_ashru ADD COLUMN negated INTEGER NOT NULL DEFAULT 0 CHECK (negated IN (0, 1));
ALTER TABLE zelva_ashru ADD COLUMN attributes TEXT;
ALTER TABLE zelva_ashru ADD COLUMN kriya_dhatu TEXT;
ALTER TABLE zelva_ashru ADD COLUMN gurut REAL NOT NULL DEFAULT 1.0;
CREATE INDEX IF NOT EXISTS idx_ashru_dhatu ON zelva_ashru(kriya_dhatu);
CREATE INDEX IF NOT EXISTS idx_ashru_bhava ON zelva_ashru(bhava);
CREATE INDEX IF NOT EXISTS idx_ashru_gurut ON zelva_ashru(gurut DESC);
