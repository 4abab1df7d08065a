// Which top-level nodes belong to which nabha.

// The groups of the tree browser: one per nabha, in the order of `nabhas`,
// each with its own top-level nodes and their number; and the nodes that no
// nabha claims. A node names its nabha in `nabha_id`; where the program's
// answer carries none, a store's only nabha holds them all, and with more
// nabhas the nodes are listed once, after the nabhas, whose counts are then
// unknown (null).
export function nabhaGroups(nabhas, top) {
  const list = Array.isArray(nabhas) ? nabhas : [];
  const nodes = Array.isArray(top) ? top : [];
  const named = nodes.length > 0 && nodes.every((n) => typeof n?.nabha_id === 'string');
  if (!named) {
    if (list.length === 1) return { groups: [{ nabha: list[0], nodes, count: nodes.length }], rest: [] };
    return { groups: list.map((nabha) => ({ nabha, nodes: [], count: nodes.length === 0 ? 0 : null })), rest: nodes };
  }
  const ids = new Set(list.map((n) => n.id));
  const groups = list.map((nabha) => {
    const own = nodes.filter((n) => n.nabha_id === nabha.id);
    return { nabha, nodes: own, count: own.length };
  });
  return { groups, rest: nodes.filter((n) => !ids.has(n.nabha_id)) };
}
