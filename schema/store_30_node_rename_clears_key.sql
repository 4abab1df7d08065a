-- A node renamed without its key (by another SQLCipher program, which knows
-- nothing of the key) loses the key it had, which named it by its old name:
-- lookups then look at it by its name, and the next opening writes its key.
-- Plain SQL, so that any SQLCipher program can still check and write the
-- file. The program's own renames write the new key with the new name, or
-- write it again right after when it came out the same.
CREATE TRIGGER IF NOT EXISTS zelva_graha_rename_clears_key AFTER UPDATE OF name ON zelva_graha
WHEN new.name IS NOT old.name AND new.name_key IS old.name_key
BEGIN
  UPDATE zelva_graha SET name_key = NULL WHERE id = new.id;
END;
