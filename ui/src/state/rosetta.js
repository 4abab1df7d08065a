// Short explanations of the six levels (tooltips) and the Rosetta table shown
// on the dashboard and in the settings dialog.
export const ROSETTA = {
  zelva: {
    title: 'ZELVA',
    summary: 'The entire storage unit — one local file on your computer.',
    rdbms: '→ Database (RDBMS)',
    graph: '→ Property Graph',
  },
  nabha: {
    title: 'NABHA',
    summary: "A workspace inside a ZELVA. V1.2 ships with one default 'personal' nabha.",
    rdbms: '→ Schema',
    graph: '→ Labelled Subgraph',
  },
  surya: {
    title: 'SURYA',
    summary: 'Root sphere — depth 0 in the 8-octree. Max 8 per nabha.',
    rdbms: '→ Root Table',
    graph: '→ Top-level Node',
  },
  graha: {
    title: 'GRAHA',
    summary: 'Folder node in the tree. Holds patras (raw text) and nests children.',
    rdbms: '→ Row / Record',
    graph: '→ Node',
  },
  patra: {
    title: 'PATRA',
    summary: 'Raw paragraph saved under a graha. AES-256-GCM encrypted at rest.',
    rdbms: '→ TEXT / BLOB column',
    graph: '→ Node Property',
  },
  ashru: {
    title: 'ASHRU',
    summary: 'Pāṇini-cased structured fact — 10 columns (8 kāraka + vakya_type + gurut).',
    rdbms: '→ Normalized Row',
    graph: '→ Edge / Relationship',
  },
};

export const ROSETTA_TABLE = [
  { k: 'ZELVA', meaning: 'Entire storage unit (one local file)', sql: 'Database', graph: 'Property graph' },
  { k: 'NABHA', meaning: 'Workspace inside a Zelva', sql: 'Schema', graph: 'Labelled subgraph' },
  { k: 'SURYA', meaning: 'Root sphere (depth-0, max 8 per Nabha)', sql: 'Parent table', graph: 'Top-level node' },
  { k: 'GRAHA', meaning: 'Tree node with source content (depth 1-7)', sql: 'Row / record', graph: 'Node' },
  { k: 'ASHRU', meaning: 'V| pipe row extracted from graha content', sql: 'Normalized row', graph: 'Edge / relationship' },
];
