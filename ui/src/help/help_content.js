// The help page's fixed content: examples, the command reference, the MCP
// blocks, the privacy table and the FAQ.
import { LOCAL_SERVER_PORT } from '../config.js';

export const MCP_URL = `http://127.0.0.1:${LOCAL_SERVER_PORT}/mcp`;

export const QUICK_START = [
  ['list suryas', 'Lists the 8 root spheres in the active Zelva + their child counts'],
  ['summary "Work"', 'Shows everything inside the Work SURYA (depth-1 children)'],
  ['add "Shipped V1.0 of ZELVA today" to "Day Job"', 'Saves a fact under the Day Job sub-sphere'],
  ['find "v1" in "Work"', 'Case-insensitive search inside the Work subtree'],
  ['help', 'Lists every ZelvaLang command'],
];

export const REFERENCE = [
  ['help', 'List all commands', 'help'],
  ['list zelvas', 'Show your Zelvas on this machine', 'list zelvas'],
  ['list suryas', '8 root spheres + counts', 'list suryas'],
  ['list children of "X"', 'Drill into one node', 'list children of "Work"'],
  ['summary "X"', 'Direct children + content previews', 'summary "Knowledge"'],
  ['add "..." to "X"', 'Save a fact under any node', 'add "Read Sapiens" to "Books"'],
  ['find "..." in "X"', 'Case-insensitive substring search inside a subtree', 'find "tesla" in "Investments"'],
  ['create zelva "X"', 'New Zelva with default Personal template (8 SURYAs + 64 sub-spheres)', 'create zelva "Company"'],
  ['create zelva "X" with template empty', 'New Zelva with no SURYAs (build it yourself)', 'create zelva "Research" with template empty'],
  ['create zelva "X" with template minimal', 'New Zelva with 8 SURYAs but no sub-spheres', 'create zelva "Notes" with template minimal'],
  ['open zelva "X"', 'Switch the active Zelva', 'open zelva "Company"'],
  ['create surya "X"', 'Add a new root sphere (max 8 per Nabha)', 'create surya "Hobbies"'],
  ['create graha "Y" under "X"', 'Add a child node under any existing parent', 'create graha "Q1 plan" under "Work"'],
  ['rename "X" to "Y"', 'Rename a node by name', 'rename "Day Job" to "9-to-5"'],
  ['delete "X"', 'Delete a node and its descendants. Default SURYAs refuse — rename them instead.', 'delete "Old project"'],
];

function rpcCall(id, method, params) {
  const body = params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params };
  return `curl -s -X POST ${MCP_URL} \\\n  -H 'Content-Type: application/json' \\\n  -d '${JSON.stringify(body)}' | python3 -m json.tool`;
}

// The assistant configuration: the mcp-remote bridge turns the stdio that a
// desktop assistant speaks into requests to the local server's HTTP endpoint.
export const ASSISTANT_CONFIG = JSON.stringify(
  { mcpServers: { zelva: { command: 'npx', args: ['-y', 'mcp-remote', MCP_URL] } } },
  null,
  2,
);

export const MCP_BLOCKS = [
  { id: 'mcp-smoke', intro: 'Smoke test from the terminal while ZELVA is running:', text: rpcCall(1, 'tools/list') },
  {
    id: 'mcp-ingest',
    intro: 'Save a fact through MCP:',
    text: rpcCall(2, 'tools/call', { name: 'zelva_ingest_patra', arguments: { content: 'Shipped V1.0 today', hint: 'Day Job' } }),
  },
  {
    id: 'mcp-search',
    intro: 'Search across the active Zelva:',
    text: rpcCall(3, 'tools/call', { name: 'zelva_search_memory', arguments: { query: 'v1.0' } }),
  },
  {
    id: 'mcp-config',
    intro: 'Claude Desktop (~/.config/Claude/claude_desktop_config.json) and other assistants that start MCP servers over stdio, through the mcp-remote bridge (needs Node.js):',
    text: ASSISTANT_CONFIG,
  },
  {
    id: 'mcp-url',
    intro: 'Clients that speak MCP over HTTP themselves (Streamable HTTP): give them the address directly:',
    text: MCP_URL,
  },
];

export const PRIVACY = [
  ['Stolen laptop without disk encryption', '✓ Encrypted at rest'],
  ['Backup or cloud-sync leak', '✓ Backup carries encrypted blob'],
  ['Curious roommate browsing files (separate Linux user)', '✓ Different keyring'],
  ['Roommate on the SAME Linux user account', '⚠️ Same keyring — V0.5.1 adds per-Google-sub key derivation'],
  ['Network sniffing / cloud LLM exposure', '✓ No network — always local'],
  ['The 8-sphere structure / column names', '○ Not protected by design — public per the Rosetta Stone'],
];

// The store-file check through the local server's /sql route (developer
// accounts only): the first four bytes of a stored text.
export const MAGIC_CHECK = `curl -s -X POST http://127.0.0.1:${LOCAL_SERVER_PORT}/sql \\
  -H 'Content-Type: application/json' \\
  -d '{"db":"<zelva id>","sql":"SELECT hex(substr(raw_text,1,4)) AS magic FROM zelva_patra LIMIT 1"}'`;

export const FAQ = [
  [
    'Where exactly does my data live?',
    'One encrypted SQLite file per Zelva, at ~/.local/share/com.orvikalabs.zelva/zelvas/<name>.db.',
  ],
  [
    'Why 8 SURYAs and not 7 or 10?',
    'The tree is an 8-octree: at most 8 children per parent and 8 levels deep, so at most 8⁸ = 16,777,216 nodes. Needing more than 8 root spheres is the sign to start a second Zelva.',
  ],
  [
    "What's the difference between SURYA and Graha?",
    'They are the same kind of row. A SURYA is a graha at depth 0 — a root sphere — and a nabha holds at most 8 of them.',
  ],
  [
    'Why no cloud LLM toggles?',
    'ZELVA is always local and has no API costs: the local engine runs the model on your machine, and nothing goes to a cloud model.',
  ],
  [
    "What's the relationship between ZELVA and Pinecone / Weaviate / Chroma?",
    'Those are vector indexes. ZELVA is structured storage with explicit relationships and ordered retrieval; it may hold a vector index inside it (the path embeddings), but the tree and the facts come first.',
  ],
  [
    'Can I export my Zelva?',
    'Copy its .db file. Whoever receives it also needs the encryption key, which stays in your desktop keyring.',
  ],
  [
    "What if Ollama isn't installed?",
    'The Zelva still works: add, find and summary need no model. Path embeddings and auto-routing need the local engine and fail with a clear message without it.',
  ],
  [
    'Is the Solar System icon supposed to be 8 planets or 3?',
    'Three planets around the sun: eight were unreadable at 16 × 16 in the dock.',
  ],
];
