-- master.db, third step: wipes that are finished even when cut short.
-- Re-run in full at every start; every statement is harmless the second time.

-- Store files of a wipe under way: a row is written with the removal of the
-- person's registry rows (one transaction) and removed once its file and side
-- files are gone, so that the next start or that person's next sign-in
-- finishes a wipe that was cut short. A file that no row here or in the
-- registry names is left as it is.
CREATE TABLE IF NOT EXISTS zelva_wipes_under_way (
    file_name      TEXT PRIMARY KEY,
    owner_user_id  TEXT NOT NULL,
    started_at     TEXT NOT NULL DEFAULT (datetime('now'))
);
