-- Per-call model usage.
CREATE TABLE IF NOT EXISTS zelva_token_usage (
    id           TEXT PRIMARY KEY,
    nabha_id     TEXT NOT NULL REFERENCES zelva_nabhas(id) ON DELETE CASCADE,
    engine       TEXT NOT NULL,
    tokens_in    INTEGER NOT NULL DEFAULT 0,
    tokens_out   INTEGER NOT NULL DEFAULT 0,
    cost_usd     REAL NOT NULL DEFAULT 0,
    happened_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_zelva_token_usage_nabha ON zelva_token_usage(nabha_id, happened_at);
CREATE INDEX IF NOT EXISTS idx_zelva_token_usage_engine ON zelva_token_usage(engine, happened_at);
