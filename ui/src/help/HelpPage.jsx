// The help page: quick start, the ZelvaLang reference, the tree's context
// menu, connecting assistants over MCP, privacy, hardware and the FAQ.
import './help.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../state/context.js';
import {
  FAQ, MAGIC_CHECK, MCP_BLOCKS, MCP_URL, PRIVACY, QUICK_START, REFERENCE,
} from './help_content.js';

export const COPIED_MS = 1200;

// Which example was copied last, reset 1,200 ms after each copy; a failed copy
// to the clipboard shows nothing.
function useCopy() {
  const [copiedId, setCopiedId] = useState(null);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (id, text) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    clearTimeout(timer.current);
    setCopiedId(id);
    timer.current = setTimeout(() => setCopiedId(null), COPIED_MS);
  };
  return { copiedId, copy };
}

export function CopyBlock({ id, text, copiedId, copy }) {
  return (
    <div class="copy-block" data-copy-id={id}>
      <pre><code>{text}</code></pre>
      <button type="button" class="btn copy-button" onClick={() => copy(id, text)}>
        {copiedId === id ? '✓ copied' : 'Copy'}
      </button>
    </div>
  );
}

export function FaqItem({ q, children }) {
  const [open, setOpen] = useState(false);
  return (
    <div class={`faq-item${open ? ' open' : ''}`}>
      <button type="button" class="faq-q" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? '▾ ' : '▸ '}
        {q}
      </button>
      {open && <div class="faq-a">{children}</div>}
    </div>
  );
}

export function HelpPage() {
  const app = useApp();
  const { copiedId, copy } = useCopy();
  return (
    <div class="page help-page">
      <section>
        <h2>Welcome to ZELVA</h2>
        <p>
          ZELVA is structured storage for AI memory. Drop facts in and pull them back in the order they were saved,
          scoped to the right sphere — always local, with no cloud LLMs and no API costs.
        </p>
        <p>
          The eight default SURYAs (Work, Family, Health, Finance, Identity, Social, Logistics, Knowledge) follow the
          kāraka case roles of Pāṇini's grammar.
        </p>
      </section>

      <section>
        <h2>Quick Start — 5 commands to learn the model</h2>
        <p>
          Click any example to copy. Then click the <b>Query</b> tab and paste it into the ZelvaLang editor.
        </p>
        <table class="table">
          <thead><tr><th>Command</th><th>What it does</th></tr></thead>
          <tbody>
            {QUICK_START.map(([cmd, what], i) => (
              <tr key={cmd}>
                <td>
                  <code class="copyable" data-example={i} onClick={() => copy(`quick-${i}`, cmd)}>{cmd}</code>
                  {copiedId === `quick-${i}` && <span class="copied">✓ copied</span>}
                </td>
                <td>{what}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <button type="button" class="btn btn-primary" onClick={() => app.setPage('query')}>Open the Query editor →</button>
      </section>

      <section>
        <h2>ZelvaLang — full reference</h2>
        <table class="table">
          <thead><tr><th>Command</th><th>Purpose</th><th>Example</th></tr></thead>
          <tbody>
            {REFERENCE.map(([cmd, purpose, example]) => (
              <tr key={cmd}><td><code>{cmd}</code></td><td>{purpose}</td><td><code>{example}</code></td></tr>
            ))}
          </tbody>
        </table>
      </section>

      <section>
        <h2>Right-click in the schema tree</h2>
        <p>Every node in the Schema Browser supports right-click for fast actions:</p>
        <ul>
          <li><b>+ New child under "&lt;name&gt;"</b> — creates a sub-node (up to 8 children per parent).</li>
          <li><b>Rename…</b> — changes the display name; default SURYAs can be renamed too.</li>
          <li><b>Delete</b> — removes the node and its whole subtree after a confirmation; default SURYAs refuse.</li>
        </ul>
      </section>

      <section>
        <h2>MCP — Connect Claude Desktop, Cursor, Continue, etc.</h2>
        <p>
          While ZELVA runs, its Model Context Protocol endpoint answers at <code>{MCP_URL}</code> (loopback only).
        </p>
        <p>Two tools, intentionally minimal:</p>
        <ul>
          <li><code>zelva_ingest_patra</code> — save a paragraph; give a <code>hint</code> (the node to file it under), or <code>auto_route: true</code> to let the model route it.</li>
          <li><code>zelva_search_memory</code> — read, in four modes: overview (no arguments), scope summary (<code>scope</code>), query search (<code>query</code>), and query within a scope.</li>
          <li><code>zelva_compute_embeddings</code> — embed every node path; needed before <code>auto_route</code>.</li>
        </ul>
        {MCP_BLOCKS.map((b) => (
          <div key={b.id} class="copy-intro">
            <p>{b.intro}</p>
            <CopyBlock id={b.id} text={b.text} copiedId={copiedId} copy={copy} />
          </div>
        ))}
        <p>
          <i>
            MCP's HTTP transport is still changing between clients: a client that only starts servers over stdio needs a
            thin proxy such as mcp-remote (above). The endpoint speaks JSON-RPC 2.0.
          </i>
        </p>
      </section>

      <section>
        <h2>Privacy & encryption — what's protected</h2>
        <table class="table">
          <thead><tr><th>Threat</th><th>Defended in V1.0?</th></tr></thead>
          <tbody>
            {PRIVACY.map(([threat, answer]) => (
              <tr key={threat}><td>{threat}</td><td>{answer}</td></tr>
            ))}
          </tbody>
        </table>
        <p>
          Every saved text is sealed with AES-256-GCM before it touches disk; the 256-bit key is made at first launch and
          kept in the desktop keyring. For developer accounts:
        </p>
        <CopyBlock id="magic-check" text={MAGIC_CHECK} copiedId={copiedId} copy={copy} />
        <p>
          Should print <code>4B453031</code> (= "KE01" in hex — the encryption magic prefix). Plaintext content never
          touches disk.
        </p>
      </section>

      <section>
        <h2>Hardware & capacity</h2>
        <ul>
          <li><b>64-bit Linux desktop required.</b> (other platforms later)</li>
          <li><b>8 GB RAM minimum.</b> The smallest model tier needs about 4 GB, the next about 8 GB.</li>
          <li><b>Each Zelva capped at 8 GB on disk.</b> At the cap, ZELVA asks you to start a new Zelva.</li>
          <li><b>You can have many Zelvas.</b> Each is one <code>.db</code> file you can hand on by itself.</li>
        </ul>
      </section>

      <section>
        <h2>FAQ</h2>
        {FAQ.map(([q, a]) => (
          <FaqItem key={q} q={q}>{a}</FaqItem>
        ))}
      </section>
    </div>
  );
}
