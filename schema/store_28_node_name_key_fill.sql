-- Keys for the nodes that have none (added by another program, or by a store
-- of before): found through the index, so a store whose nodes all have their
-- key reads a single index page here and writes nothing.
UPDATE zelva_graha SET name_key = zelva_caseless_key(name) WHERE name_key IS NULL;
