// The tree's context menu: new child, rename, delete. It takes the keyboard
// while open (Escape closes it). A refused name keeps its prompt open with
// the program's reason beside the field.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';
import { useFocusTrap } from '../state/focus.js';
import { LAYERS } from '../state/layers.js';
import { NODE_NAME_MAX } from '../state/limits.js';

export function ContextMenu() {
  const app = useApp();
  return app.contextMenu ? <Menu app={app} menu={app.contextMenu} /> : null;
}

function Menu({ app, menu }) {
  const box = useRef(null);
  const close = () => app.setContextMenu(null);
  useFocusTrap(box, { layer: LAYERS.menu, onEscape: close });
  // At the pointer, moved in where it would reach past the window's edge.
  const [at, setAt] = useState({ x: menu.x / app.zoom, y: menu.y / app.zoom });
  useLayoutEffect(() => {
    const r = box.current.getBoundingClientRect();
    const x = Math.max(0, Math.min(menu.x, window.innerWidth - r.width - 4));
    const y = Math.max(0, Math.min(menu.y, window.innerHeight - r.height - 4));
    setAt({ x: x / app.zoom, y: y / app.zoom });
  }, [menu.x, menu.y, app.zoom]);
  const { nodeId, nodeName } = menu;
  const afterChange = () => {
    app.setChildrenByParent({});
    app.bumpTree();
  };

  const newChild = () => {
    close();
    app.openPrompt({
      title: `New child under "${nodeName}"`, placeholder: 'Child name', defaultValue: '', maxLength: NODE_NAME_MAX,
      onSubmit: async (name) => {
        await invoke('create_graha_under', { parentId: nodeId, name });
        app.setExpanded((s) => new Set(s).add(nodeId));
        afterChange();
      },
    });
  };
  const rename = () => {
    close();
    app.openPrompt({
      title: `Rename "${nodeName}"`, placeholder: 'New name', defaultValue: nodeName, maxLength: NODE_NAME_MAX,
      onSubmit: async (name) => {
        if (name === nodeName) return;
        await invoke('rename_graha', { grahaId: nodeId, newName: name });
        afterChange();
      },
    });
  };
  const remove = () => {
    close();
    app.openConfirm({
      title: `Delete "${nodeName}"?`,
      message: `This will delete "${nodeName}" and all its descendants. This cannot be undone.`,
      okLabel: 'Delete', danger: true,
      onConfirm: async () => {
        try {
          await invoke('delete_graha', { grahaId: nodeId });
          app.setExpanded((s) => {
            const next = new Set(s);
            next.delete(nodeId);
            return next;
          });
          afterChange();
        } catch (e) {
          app.raise(errorText(e));
        }
      },
    });
  };

  return (
    <>
      <div class="outside layer-menu" onClick={close} onContextMenu={(e) => { e.preventDefault(); close(); }} />
      <div ref={box} class="menu context-menu layer-menu" role="menu" tabIndex={-1}
        style={{ left: `${at.x}px`, top: `${at.y}px` }}>
        <button type="button" class="menu-row menu-name" onClick={newChild}>{`+ New child under "${nodeName}"`}</button>
        <button type="button" class="menu-row" onClick={rename}>Rename…</button>
        <button type="button" class="menu-row danger" onClick={remove}>Delete (cascades to children)</button>
      </div>
    </>
  );
}
