// A label that shows the level's short explanation above it while the pointer is over it.
import { useState } from 'preact/hooks';
import { ROSETTA } from '../state/rosetta.js';

export function RosettaTooltip({ rosettaKey, children }) {
  const [open, setOpen] = useState(false);
  const entry = ROSETTA[rosettaKey];
  return (
    <span class="rosetta" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      {children}
      {open && entry && (
        <span class="rosetta-tip" role="tooltip">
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
