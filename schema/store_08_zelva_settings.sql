-- The store's settings: one row, id 'singleton'.
CREATE TABLE IF NOT EXISTS zelva_settings (
    id                    TEXT PRIMARY KEY DEFAULT 'singleton' CHECK (id = 'singleton'),
    primary_user_id       TEXT,
    default_llm           TEXT NOT NULL DEFAULT 'gemma_local'
                          CHECK (default_llm IN ('gemma_local', 'openai', 'anthropic', 'gemini')),
    fallback_provider     TEXT NOT NULL DEFAULT 'disabled'
                          CHECK (fallback_provider IN
                              ('gemini_flash_lite', 'gpt-4o-mini', 'claude-haiku', 'disabled')),
    telemetry_opt_in      INTEGER NOT NULL DEFAULT 1,
    telemetry_detail      TEXT NOT NULL DEFAULT 'counts_only'
                          CHECK (telemetry_detail IN ('counts_only', 'counts_plus_top_names')),
    gemma_model           TEXT DEFAULT 'gemma3-4b'
                          CHECK (gemma_model IS NULL OR gemma_model IN
                              ('gemma3-1b', 'gemma3-4b', 'gemma3-27b', 'gemma4-e2b', 'gemma4-e4b', 'gemma4-26b')),
    gemma_path            TEXT,
    gemma_disk_gb         REAL,
    gemma_context_size    INTEGER DEFAULT 128000,
    gemma_multimodal      INTEGER NOT NULL DEFAULT 1,
    local_llm_port        INTEGER NOT NULL DEFAULT 11434,
    local_llm_status      TEXT NOT NULL DEFAULT 'unknown'
                          CHECK (local_llm_status IN ('running', 'stopped', 'unknown')),
    local_llm_last_check  TEXT,
    ui_flavor             TEXT NOT NULL DEFAULT 'original'
                          CHECK (ui_flavor IN ('original', 'cosmic', 'organic', 'palace', 'enterprise')),
    created_at            TEXT NOT NULL DEFAULT (datetime('now'))
);
-- Older builds stored model names that are no longer offered.
UPDATE zelva_settings SET gemma_model = 'gemma3-4b' WHERE gemma_model = 'gemma4-e4b';
UPDATE zelva_settings SET gemma_model = 'gemma3-1b' WHERE gemma_model = 'gemma4-e2b';
UPDATE zelva_settings SET gemma_model = 'gemma3-27b' WHERE gemma_model = 'gemma4-26b';
