-- Facts whose pronoun waits for the user to name the person.
ALTER TABLE zelva_ashru ADD COLUMN pronoun_unresolved INTEGER NOT NULL DEFAULT 0;
ALTER TABLE zelva_ashru ADD COLUMN original_pronoun TEXT;
ALTER TABLE zelva_ashru ADD COLUMN unresolved_role TEXT;
CREATE INDEX IF NOT EXISTS idx_zelva_ashru_unresolved ON zelva_ashru(pronoun_unresolved)
    WHERE pronoun_unresolved = 1;
