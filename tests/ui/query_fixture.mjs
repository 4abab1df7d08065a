// What the query page's tests share: a small tree held by the fake back end,
// opening the query page, and a tree row by its name.
export function treeBackend() {
  const nodes = new Map([
    ['g1', { id: 'g1', name: 'Work', parent: null }],
    ['g2', { id: 'g2', name: 'Family', parent: null }],
    ['g3', { id: 'g3', name: '<img src=x onerror=alert(1)>', parent: 'g1' }],
  ]);
  let next = 10;
  const kids = (p) => [...nodes.values()].filter((n) => n.parent === p);
  // As the program answers: every node of the one nabha 'n1', by position.
  return {
    list_children: ({ parentId }) => kids(parentId).map((n, i) => ({
      id: n.id, name: n.name, position: i + 1, child_count: kids(n.id).length, nabha_id: 'n1',
    })),
    create_graha_under: ({ parentId, name }) => {
      if (name === 'Dup') throw new Error('a node named "Dup" already exists');
      const id = `g${next++}`;
      nodes.set(id, { id, name, parent: parentId });
      return { id };
    },
    rename_graha: ({ grahaId, newName }) => { nodes.get(grahaId).name = newName; return null; },
    delete_graha: ({ grahaId }) => {
      if (grahaId === 'g2') throw new Error('the default surya cannot be deleted');
      const drop = (id) => { kids(id).forEach((k) => drop(k.id)); nodes.delete(id); };
      drop(grahaId);
      return null;
    },
  };
}

export async function openQuery(open, opts = {}) {
  const t = await open({ storage: { zelva_welcomed: '1' }, ...opts });
  await t.untilText('Query');
  await t.page.locator('.tab', { hasText: 'Query' }).click();
  await t.untilText('Schema browser');
  return t;
}

export const row = (t, name) => t.page.locator('.tree-node > .tree-row', { hasText: name }).first();
