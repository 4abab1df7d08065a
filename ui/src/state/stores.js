// The stores, the active store, its nabhas, the server switches, the flavour
// and the tree's cache, with the refresh rules that keep them current:
// - the user's record replaced or the tree version changed: stores, top-level
//   nodes and switches fetched again (or everything emptied without a user);
// - the active store's record replaced or the tree version changed: nabhas;
// - the active store's record replaced by a store's: the flavour.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { DEFAULT_FLAVOR, isFlavorKey } from './flavors.js';

export const ROOT_KEY = '__root';
const asList = (v) => (Array.isArray(v) ? v : []);

// `account` names the signed-in person (null: nobody); an answer that
// arrives after it changed is dropped.
export function useStores({ user, account, raise, openNotice }) {
  const accountNow = useRef(account);
  accountNow.current = account;
  // Runs `call`; `current` tells whether the person is still the one it was asked for.
  const forAccount = useCallback(async (call) => {
    const asked = accountNow.current;
    const answer = await call();
    return { answer, current: accountNow.current === asked };
  }, []);
  const [stores, setStores] = useState([]);
  const [activeStore, setActiveStore] = useState(null);
  const [nabhas, setNabhas] = useState([]);
  const [serverSwitches, setServerSwitches] = useState(null);
  const [childrenByParent, setChildrenByParent] = useState({});
  const [expanded, setExpanded] = useState(() => new Set());
  const [treeVersion, setTreeVersion] = useState(0);
  const [flavor, setFlavor] = useState(DEFAULT_FLAVOR);
  const fetching = useRef(new Set());
  const flavorNow = useRef(flavor);
  flavorNow.current = flavor;
  const childrenNow = useRef(childrenByParent);
  childrenNow.current = childrenByParent;

  const bumpTree = useCallback(() => setTreeVersion((v) => v + 1), []);

  const refreshStores = useCallback(async () => {
    let list;
    try {
      list = await forAccount(() => invoke('list_zelvas'));
    } catch {
      return;
    }
    if (!list.current) return;
    setStores(asList(list.answer));
    try {
      const active = await forAccount(() => invoke('get_active_zelva_summary'));
      if (active.current) setActiveStore(active.answer && active.answer.id != null ? active.answer : null);
    } catch {
      // the active store stays as it was
    }
  }, [forAccount]);

  const refreshTopLevel = useCallback(async () => {
    const asked = accountNow.current;
    let list = [];
    try {
      list = asList(await invoke('list_children', { parentId: null }));
    } catch {
      list = [];
    }
    if (accountNow.current !== asked) return;
    setChildrenByParent((m) => ({ ...m, [ROOT_KEY]: list }));
  }, []);

  const refreshNabhas = useCallback(async () => {
    const asked = accountNow.current;
    let list = [];
    try {
      list = asList(await invoke('list_nabhas'));
    } catch {
      list = [];
    }
    if (accountNow.current === asked) setNabhas(list);
  }, []);

  useEffect(() => {
    if (user) {
      refreshStores();
      refreshTopLevel();
      const asked = accountNow.current;
      invoke('get_server_toggles').then((t) => { if (accountNow.current === asked) setServerSwitches(t); }, () => {});
    } else {
      setStores([]);
      setActiveStore(null);
      setChildrenByParent({});
      setExpanded(new Set());
      setNabhas([]);
    }
  }, [user, treeVersion, refreshStores, refreshTopLevel]);

  useEffect(() => {
    if (activeStore) refreshNabhas();
    else setNabhas([]);
  }, [activeStore, treeVersion, refreshNabhas]);

  useEffect(() => {
    if (!activeStore) return;
    const asked = accountNow.current;
    invoke('get_ui_flavor').then((key) => {
      if (isFlavorKey(key) && accountNow.current === asked) setFlavor(key);
    }, () => {});
  }, [activeStore]);

  const fetchChildren = useCallback(async (id) => {
    if (fetching.current.has(id) || id in childrenNow.current) return;
    fetching.current.add(id);
    const asked = accountNow.current;
    try {
      const list = asList(await invoke('list_children', { parentId: id }));
      if (accountNow.current !== asked) return;
      // The cache counts as filled at once, before the next render, so a
      // pending effect of the last render does not fetch the same node again.
      childrenNow.current = { ...childrenNow.current, [id]: list };
      setChildrenByParent((m) => ({ ...m, [id]: list }));
    } catch (e) {
      raise(errorText(e));
    } finally {
      fetching.current.delete(id);
    }
  }, [raise]);

  // An expanded node with children but none cached (after the cache was
  // emptied) has them fetched again.
  useEffect(() => {
    for (const list of Object.values(childrenByParent)) {
      for (const node of list) {
        if (node.child_count > 0 && expanded.has(node.id) && !(node.id in childrenByParent)) {
          fetchChildren(node.id);
        }
      }
    }
  }, [childrenByParent, expanded, fetchChildren]);

  const toggleNode = useCallback((id) => {
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const emptyTreeCache = useCallback(() => {
    setExpanded(new Set());
    setChildrenByParent({});
  }, []);

  // Another person signed in, or nobody: nothing of the last one's stores stays.
  const resetStores = useCallback(() => {
    setStores([]);
    setActiveStore(null);
    setNabhas([]);
    setServerSwitches(null);
    setChildrenByParent({});
    childrenNow.current = {};
    setExpanded(new Set());
    setFlavor(DEFAULT_FLAVOR);
  }, []);

  const changeFlavor = useCallback(async (key) => {
    const previous = flavorNow.current;
    setFlavor(key);
    try {
      await invoke('set_ui_flavor', { flavor: key });
    } catch (e) {
      setFlavor(previous);
      openNotice({ title: 'Could not save vibe', message: errorText(e), kind: 'error' });
    }
  }, [openNotice]);

  return useMemo(() => ({
    stores, activeStore, nabhas, serverSwitches, setServerSwitches,
    childrenByParent, setChildrenByParent, expanded, setExpanded, treeVersion, flavor,
    bumpTree, refreshStores, refreshTopLevel, refreshNabhas, toggleNode, emptyTreeCache, changeFlavor, fetchChildren,
    resetStores,
  }), [stores, activeStore, nabhas, serverSwitches, childrenByParent, expanded, treeVersion, flavor,
    bumpTree, refreshStores, refreshTopLevel, refreshNabhas, toggleNode, emptyTreeCache, changeFlavor, fetchChildren,
    resetStores]);
}
