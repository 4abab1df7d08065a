// The tree's context menu: new child, rename, delete.
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';

export function ContextMenu() {
  const app = useApp();
  const menu = app.contextMenu;
  if (!menu) return null;
  const close = () => app.setContextMenu(null);
  const { nodeId, nodeName } = menu;
  const afterChange = () => {
    app.setChildrenByParent({});
    app.bumpTree();
  };

  const newChild = () => {
    close();
    app.openPrompt({
      title: `New child under "${nodeName}"`, placeholder: 'Child name', defaultValue: '',
      onSubmit: async (name) => {
        try {
          await invoke('create_graha_under', { parentId: nodeId, name });
          app.setExpanded((s) => new Set(s).add(nodeId));
          afterChange();
        } catch (e) {
          app.raise(errorText(e));
        }
      },
    });
  };
  const rename = () => {
    close();
    app.openPrompt({
      title: `Rename "${nodeName}"`, placeholder: 'New name', defaultValue: nodeName,
      onSubmit: async (name) => {
        if (name === nodeName) return;
        try {
          await invoke('rename_graha', { grahaId: nodeId, newName: name });
          afterChange();
        } catch (e) {
          app.raise(errorText(e));
        }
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
      <div class="menu context-menu layer-menu" style={{ left: `${menu.x / app.zoom}px`, top: `${menu.y / app.zoom}px` }}>
        <button type="button" class="menu-row" onClick={newChild}>{`+ New child under "${nodeName}"`}</button>
        <button type="button" class="menu-row" onClick={rename}>Rename…</button>
        <button type="button" class="menu-row danger" onClick={remove}>Delete (cascades to children)</button>
      </div>
    </>
  );
}
