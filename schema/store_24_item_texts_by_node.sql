-- A node's item texts read from one index: `find` and `summary` read a
-- node's items in a few index pages instead of one table page per item (each
-- child item's row also holds its embedding, about a page of its own). A
-- reader whose page cache another connection's commit emptied reads those
-- few pages again, not the whole of the node's rows.
CREATE INDEX IF NOT EXISTS idx_patra_graha_text ON zelva_patra(graha_id, raw_text);
