-- The signed-in user's display name, for the extraction worker.
ALTER TABLE zelva_settings ADD COLUMN active_user_name TEXT;
