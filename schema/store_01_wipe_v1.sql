-- Removes the tables of the layout that came before this schema. Applied only
-- to a store that still holds zelva_grahas or zelva_ashrus; children first.
DROP TABLE IF EXISTS zelva_ashru;
DROP TABLE IF EXISTS zelva_patra;
DROP TABLE IF EXISTS zelva_graha;
DROP TABLE IF EXISTS zelva_ashrus;
DROP TABLE IF EXISTS zelva_grahas;
