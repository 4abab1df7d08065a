-- An item may correct an earlier one; the view shows the items nothing corrects.
ALTER TABLE zelva_patra ADD COLUMN supersedes_patra_id TEXT;
CREATE INDEX IF NOT EXISTS idx_zelva_patra_supersedes ON zelva_patra(supersedes_patra_id);
DROP VIEW IF EXISTS zelva_patra_current;
CREATE VIEW zelva_patra_current AS
    SELECT p.* FROM zelva_patra AS p
    WHERE NOT EXISTS (SELECT 1 FROM zelva_patra AS s WHERE s.supersedes_patra_id = p.id);
