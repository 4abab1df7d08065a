// The page's own zoom: Ctrl (or Meta) with + / = raises it by 0.1 up to 2,
// with - / _ lowers it by 0.1 down to 0.6, with 0 sets it to 1.
import { useEffect, useState } from 'preact/hooks';

export const INITIAL_ZOOM = 1.25;
const round2 = (v) => Math.round(v * 100) / 100;

export function nextZoom(zoom, key) {
  if (key === '+' || key === '=') return round2(Math.min(2, zoom + 0.1));
  if (key === '-' || key === '_') return round2(Math.max(0.6, zoom - 0.1));
  if (key === '0') return 1;
  return null;
}

export function useZoom() {
  const [zoom, setZoom] = useState(INITIAL_ZOOM);
  useEffect(() => {
    const onKey = (e) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (nextZoom(1, e.key) === null) return;
      e.preventDefault();
      setZoom((z) => nextZoom(z, e.key));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return zoom;
}
