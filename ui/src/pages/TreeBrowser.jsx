// The query page's left pane: the store, its nabhas and the node tree.
import { RosettaTooltip } from '../components/RosettaTooltip.jsx';
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';
import { NABHA_TOP_MAX, NODE_NAME_MAX } from '../state/limits.js';
import { ROOT_KEY } from '../state/stores.js';
import { nabhaGroups } from './tree_groups.js';

export function TreeNode({ node, depth, expandedSet, childrenByParent, onToggle, onContextMenu }) {
  const hasChildren = node.child_count > 0;
  const open = expandedSet.has(node.id);
  const cached = childrenByParent[node.id];
  return (
    <div class="tree-node">
      <div class="tree-row" style={{ paddingLeft: `${(depth - 1) * 16 + 8}px` }}
        onClick={() => { if (hasChildren) onToggle(node.id); }}
        onContextMenu={(e) => { e.preventDefault(); onContextMenu(node, e.clientX, e.clientY); }}>
        <span class="twisty">{hasChildren ? (open ? '▾' : '▸') : '·'}</span>
        {depth === 1
          ? <RosettaTooltip rosettaKey="surya"><span>☀</span></RosettaTooltip>
          : <RosettaTooltip rosettaKey="graha"><span>🪐</span></RosettaTooltip>}
        <span class="tree-name" title={node.name}>{node.name}</span>
        {node.child_count > 0 && <span class="tree-count">{node.child_count}</span>}
      </div>
      {open && hasChildren && (cached
        ? cached.map((c) => (
          <TreeNode key={c.id} node={c} depth={depth + 1} expandedSet={expandedSet} childrenByParent={childrenByParent}
            onToggle={onToggle} onContextMenu={onContextMenu} />
        ))
        : <div class="tree-loading" style={{ paddingLeft: `${depth * 16 + 8}px` }}>loading…</div>)}
    </div>
  );
}

export function TreeBrowser() {
  const app = useApp();
  const { fl, activeStore, nabhas, childrenByParent, expanded } = app;
  const top = childrenByParent[ROOT_KEY] ?? [];

  const onToggle = (id) => {
    const opening = !expanded.has(id);
    app.toggleNode(id);
    if (opening && !(id in childrenByParent)) app.fetchChildren(id);
  };
  const onContextMenu = (node, x, y) => app.setContextMenu({ nodeId: node.id, nodeName: node.name, x, y });
  // A refused name keeps the prompt open with the program's reason beside
  // the field (the prompt shows what onSubmit rejects with). A nabha row's
  // "+" makes the node in that nabha (a full nabha offers none); without one
  // the program picks it.
  const promptTopLevel = (title, placeholder, nabhaId = null) => app.openPrompt({
    title, placeholder, defaultValue: '', maxLength: NODE_NAME_MAX,
    onSubmit: async (name) => {
      try {
        await invoke('create_graha_under', { parentId: null, name, nabhaId });
      } catch (e) {
        throw new Error(`Could not create ${fl.l3}: ${errorText(e)}`);
      }
      app.bumpTree();
    },
  });
  const { groups, rest } = nabhaGroups(nabhas, top);
  const treeNode = (node) => (
    <TreeNode key={node.id} node={node} depth={1} expandedSet={expanded} childrenByParent={childrenByParent}
      onToggle={onToggle} onContextMenu={onContextMenu} />
  );

  return (
    <aside class="tree-pane">
      <div class="pane-head">
        <span class="pane-title">Schema browser</span>
        <span class="hint">click ▸ to expand</span>
      </div>
      {activeStore && (
        <div class="tree">
          <div class="tree-row tree-root">
            <span class="tree-title" title={activeStore.display_name}>
              <RosettaTooltip rosettaKey="zelva">{`📂 ${fl.l1} — `}</RosettaTooltip>
              <span class="tree-name">{activeStore.display_name}</span>
            </span>
          </div>
          {nabhas.length === 0 ? (
            <div class="tree-empty">
              <p class="muted">{`No ${fl.l2Plural} yet — create one to enable queries.`}</p>
              <button type="button" class="btn btn-primary btn-small" onClick={app.openCreateNabha}>{`+ Create your first ${fl.l2}`}</button>
            </div>
          ) : (
            <>
              {groups.map(({ nabha: n, nodes, count }) => (
                <div class="tree-group" key={n.id} data-nabha={n.id}>
                  <div class="tree-row tree-nabha">
                    <span class="tree-title" title={n.name}>
                      <RosettaTooltip rosettaKey="nabha">{`🌌 ${fl.l2} — `}</RosettaTooltip>
                      <span class="tree-name">{n.name}</span>
                    </span>
                    {count !== null && <span class="tree-count">{`${count} ${count === 1 ? fl.l3 : fl.l3Plural}`}</span>}
                    {(count === null || count < NABHA_TOP_MAX) && (
                      <button type="button" class="icon-btn" title={`Add ${fl.l3}`}
                        onClick={() => promptTopLevel(`Name your new ${fl.l3}`, `${fl.l3} name`, n.id)}>+</button>
                    )}
                  </div>
                  {nodes.map(treeNode)}
                </div>
              ))}
              <button type="button" class="btn btn-ghost btn-small" title={`Add another ${fl.l2}`} onClick={app.openCreateNabha}>{`+ New ${fl.l2}`}</button>
              {top.length === 0 && (
                <div class="tree-empty">
                  {`empty ${fl.l2} ·`}{' '}
                  <a href="#" class="link" onClick={(e) => { e.preventDefault(); promptTopLevel(`Name your first ${fl.l3}`, `${fl.l3} name (e.g. Work, Family, Health)`); }}>{`+ Create your first ${fl.l3}`}</a>
                </div>
              )}
              {rest.map(treeNode)}
            </>
          )}
        </div>
      )}
    </aside>
  );
}
