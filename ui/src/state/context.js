// The application's state and actions, shared with every page and dialog
// through one context (see the top of app.jsx for what it holds).
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const AppContext = createContext(null);

export function useApp() {
  return useContext(AppContext);
}
