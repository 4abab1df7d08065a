-- Built-in nabha templates: their suryas and each surya's sub-spheres.
CREATE TABLE IF NOT EXISTS zelva_template_definitions (
    id              TEXT PRIMARY KEY,
    name            TEXT NOT NULL UNIQUE,
    display_name    TEXT NOT NULL,
    description     TEXT,
    seeds_skeleton  INTEGER NOT NULL DEFAULT 1 CHECK (seeds_skeleton IN (0, 1)),
    is_builtin      INTEGER NOT NULL DEFAULT 1 CHECK (is_builtin IN (0, 1)),
    created_at      TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS zelva_template_suryas (
    template_id  TEXT NOT NULL REFERENCES zelva_template_definitions(id) ON DELETE CASCADE,
    position     INTEGER NOT NULL CHECK (position BETWEEN 1 AND 8),
    name         TEXT NOT NULL,
    PRIMARY KEY (template_id, position),
    UNIQUE (template_id, name)
);
CREATE INDEX IF NOT EXISTS idx_template_suryas_template
    ON zelva_template_suryas(template_id, position);
CREATE TABLE IF NOT EXISTS zelva_template_subspheres (
    template_id     TEXT NOT NULL REFERENCES zelva_template_definitions(id) ON DELETE CASCADE,
    surya_position  INTEGER NOT NULL CHECK (surya_position BETWEEN 1 AND 8),
    position        INTEGER NOT NULL CHECK (position BETWEEN 1 AND 8),
    name            TEXT NOT NULL,
    PRIMARY KEY (template_id, surya_position, position),
    FOREIGN KEY (template_id, surya_position)
        REFERENCES zelva_template_suryas(template_id, position) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_template_subspheres_template
    ON zelva_template_subspheres(template_id, surya_position, position);
