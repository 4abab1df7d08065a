// The developer console's examples, in the order of its menu.
const SCHEMA = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name";
export const SQL_EXAMPLES = [
  { label: 'List Zelvas', sql: 'SELECT id, display_name, file_name, is_active FROM zelva_registry ORDER BY created_at' },
  { label: 'Schema (master)', sql: SCHEMA },
  { label: 'Schema (active)', sql: SCHEMA },
  { label: 'GRAHA count', sql: 'SELECT COUNT(*) AS n FROM zelva_graha' },
  { label: 'Recent ASHRU', sql: 'SELECT id, karta_actor, kriya_verb, karma_object, created_at FROM zelva_ashru ORDER BY created_at DESC LIMIT 20' },
  { label: 'List users', sql: 'SELECT id, email, name FROM zelva_users' },
];
