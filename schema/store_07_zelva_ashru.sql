-- Facts, one role per column.
CREATE TABLE IF NOT EXISTS zelva_ashru (
    id                    TEXT PRIMARY KEY,
    patra_id              TEXT NOT NULL REFERENCES zelva_patra(id) ON DELETE CASCADE,
    karta_actor           TEXT,
    karma_object          TEXT,
    kriya_verb            TEXT,
    karana_instrument     TEXT,
    sampradana_recipient  TEXT,
    apadana_source        TEXT,
    adhikarana_location   TEXT,
    kala_time             TEXT,
    vakya_type            TEXT NOT NULL CHECK (vakya_type IN
                              ('ASSERTION', 'WARNING', 'OPINION', 'QUESTION', 'COMMITMENT', 'DIRECTIVE')),
    gurut_personal        INTEGER NOT NULL CHECK (gurut_personal BETWEEN 1 AND 10),
    ayush_decay           INTEGER NOT NULL DEFAULT 730,
    created_at            TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_ashru_patra ON zelva_ashru(patra_id);
CREATE INDEX IF NOT EXISTS idx_ashru_karta ON zelva_ashru(karta_actor);
CREATE INDEX IF NOT EXISTS idx_ashru_vakya ON zelva_ashru(vakya_type);
