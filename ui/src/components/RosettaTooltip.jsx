// A label that shows the level's short explanation above it while the pointer
// is over it. The box is placed against the page as a whole (never clipped by
// a scrolled pane), above the label where there is room, else below it, and
// kept inside the window.
import { useContext, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { AppContext } from '../state/context.js';
import { ROSETTA } from '../state/rosetta.js';

const GAP = 6;
const EDGE = 8;

export function RosettaTooltip({ rosettaKey, children }) {
  const [open, setOpen] = useState(false);
  const [at, setAt] = useState(null);
  const label = useRef(null);
  const tip = useRef(null);
  const app = useContext(AppContext);
  const zoom = app?.zoom ?? 1;
  const entry = ROSETTA[rosettaKey];

  // Where the box goes, in the page's own (unscaled) pixels: the page is
  // scaled by the zoom from its top left corner.
  useLayoutEffect(() => {
    if (!open || !tip.current || !label.current) return;
    const l = label.current.getBoundingClientRect();
    const t = tip.current.getBoundingClientRect();
    const width = window.innerWidth;
    const height = window.innerHeight;
    let top = l.top - GAP - t.height;
    if (top < EDGE) top = Math.min(l.bottom + GAP, height - EDGE - t.height);
    const left = Math.max(EDGE, Math.min(l.left, width - EDGE - t.width));
    setAt({ left: left / zoom, top: Math.max(EDGE, top) / zoom });
  }, [open, zoom]);

  return (
    <span ref={label} class="rosetta" onMouseEnter={() => { setAt(null); setOpen(true); }}
      onMouseLeave={() => setOpen(false)}>
      {children}
      {open && entry && (
        <span ref={tip} class="rosetta-tip" role="tooltip"
          style={at ? { left: `${at.left}px`, top: `${at.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' }}>
          <span class="rosetta-title">{entry.title}</span>
          <span class="rosetta-summary">{entry.summary}</span>
          <span class="rosetta-rule" />
          <span class="rosetta-line"><b>RDBMS</b> {entry.rdbms}</span>
          <span class="rosetta-line"><b>GRAPH</b> {entry.graph}</span>
        </span>
      )}
    </span>
  );
}
