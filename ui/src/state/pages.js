// The pages' own state, held by App so that it survives switching pages.
// `resetPages()` puts all of it back as it was at the start (another person
// signed in, or nobody).
import { useCallback, useState } from 'preact/hooks';
import { SQL_EXAMPLES } from '../pages/sql_examples.js';

export function usePageState() {
  const [query, setQuery] = useState('list suryas');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState(null);
  const [view, setView] = useState('detail');
  const [inputMode, setInputMode] = useState('zelvalang');
  const [consoleDb, setConsoleDb] = useState('master');
  const [consoleSql, setConsoleSql] = useState(SQL_EXAMPLES[0].sql);
  const [consoleRunning, setConsoleRunning] = useState(false);
  const [consoleResult, setConsoleResult] = useState(null);
  const [consoleError, setConsoleError] = useState(null);
  const [createStoreOpen, setCreateStoreOpen] = useState(false);
  const [storeName, setStoreName] = useState('');
  const [creatingStore, setCreatingStore] = useState(false);
  const [createNabhaOpen, setCreateNabhaOpen] = useState(false);
  const [nabhaName, setNabhaName] = useState('');
  const [nabhaTemplate, setNabhaTemplate] = useState('enterprise');
  const [creatingNabha, setCreatingNabha] = useState(false);
  const [contextMenu, setContextMenu] = useState(null); // { nodeId, nodeName, x, y }
  const resetPages = useCallback(() => {
    setQuery('list suryas');
    setRunning(false);
    setResult(null);
    setView('detail');
    setInputMode('zelvalang');
    setConsoleDb('master');
    setConsoleSql(SQL_EXAMPLES[0].sql);
    setConsoleRunning(false);
    setConsoleResult(null);
    setConsoleError(null);
    setCreateStoreOpen(false);
    setStoreName('');
    setCreatingStore(false);
    setCreateNabhaOpen(false);
    setNabhaName('');
    setNabhaTemplate('enterprise');
    setCreatingNabha(false);
    setContextMenu(null);
  }, []);
  return {
    resetPages,
    query, setQuery, running, setRunning, result, setResult, view, setView, inputMode, setInputMode,
    consoleDb, setConsoleDb, consoleSql, setConsoleSql, consoleRunning, setConsoleRunning,
    consoleResult, setConsoleResult, consoleError, setConsoleError,
    createStoreOpen, setCreateStoreOpen, storeName, setStoreName, creatingStore, setCreatingStore,
    createNabhaOpen, setCreateNabhaOpen, nabhaName, setNabhaName, nabhaTemplate, setNabhaTemplate,
    creatingNabha, setCreatingNabha, contextMenu, setContextMenu,
    openCreateStore: () => setCreateStoreOpen(true),
    openCreateNabha: () => setCreateNabhaOpen(true),
  };
}
