-- What belongs in a node, and its embedding for routing.
ALTER TABLE zelva_graha ADD COLUMN description TEXT;
ALTER TABLE zelva_graha ADD COLUMN desc_embedding BLOB;
