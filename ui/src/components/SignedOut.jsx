// The signed-out layout: background, the welcome overlay and the sign-in card.
import { useRef } from 'preact/hooks';
import { useFocusTrap } from '../state/focus.js';
import { LAYERS } from '../state/layers.js';
import { singleClick } from '../state/limits.js';

const STEPS = [
  {
    sign: '📂',
    title: 'Structured Storage for AI Memory',
    text: ['ZELVA is a new kind of database — a tree of facts your AI can read, search, and trust. Drop a paragraph in, and Pāṇinian grammar extracts the structured truth from it. All on your computer. Never sent to a cloud.'],
  },
  {
    sign: '🔒',
    title: 'Your data, your hardware',
    text: ['Every ZELVA file is encrypted with AES-256-GCM. The key lives in your desktop keyring — not in our servers, not in our code.',
      'A local Gemma 4B model extracts facts in the background. Zero cloud LLM calls. Zero API bills. Your laptop is the database.'],
  },
  {
    sign: '🚀',
    title: 'Ready when you are',
    text: ['Sign in with Google to get a personal Zelva — a private, encrypted space only you can read. First launch sets up the local AI engine (a one-time download).'],
    small: 'No emails. No marketing list. Just sign-in. Sign out anytime to clear your session.',
  },
];

// The overlay keeps the keyboard while shown (nothing beneath it can be
// reached); Escape is its Skip.
export function WelcomeOverlay({ step, setStep, finish }) {
  const s = STEPS[step];
  const box = useRef(null);
  const forward = useRef(null);
  useFocusTrap(box, { layer: LAYERS.welcome, onEscape: finish, initial: forward });
  return (
    <div class="backdrop layer-welcome">
      <div ref={box} class="modal welcome" role="dialog" aria-modal="true" aria-label="Welcome to ZELVA" tabIndex={-1}>
        <div class="welcome-head">{`Welcome to ZELVA · ${step + 1} of 3`}</div>
        <div class="welcome-sign">{s.sign}</div>
        <h2 class="welcome-title">{s.title}</h2>
        {s.text.map((t) => <p key={t}>{t}</p>)}
        {s.small && <p class="small muted">{s.small}</p>}
        <div class="welcome-foot">
          <button type="button" class="btn btn-ghost" onClick={finish}>Skip</button>
          <div class="dots">
            {STEPS.map((_, i) => <span key={i} class={`dot${i === step ? ' dot-on' : ''}`} />)}
          </div>
          <div class="welcome-nav">
            {step >= 1 && <button type="button" class="btn" onClick={() => setStep(step - 1)}>← Back</button>}
            {step < 2
              ? <button ref={forward} type="button" class="btn btn-primary" onClick={() => { setStep(step + 1); forward.current?.focus(); }}>Next →</button>
              : <button ref={forward} type="button" class="btn btn-primary" onClick={finish}>Get started →</button>}
          </div>
        </div>
      </div>
    </div>
  );
}

// `problem`: why the last session was not restored at start-up (the store
// that did not open, in the program's words), shown above the card's text.
export function SignInCard({ version, signingIn, onSignIn, problem }) {
  return (
    <div class="signin-card">
      <div class="brand brand-large">ZELVA <span class="version-tag">{`v${version} β`}</span></div>
      {typeof problem === 'string' && problem !== '' && (
        <div class="error-box signin-problem" role="alert">
          <div class="signin-problem-title">Your last session could not be restored</div>
          <div>{problem}</div>
        </div>
      )}
      <h1 class="signin-heading">Structured Storage<br /><span class="gradient">for AI Memory.</span></h1>
      <p class="tagline">The grammar that predates algebra.</p>
      <p class="pitch">Drop facts in. Pull them back in the order they were saved, scoped to the right sphere. Always local on your computer — basic ingest + recall is zero-LLM. Smart features (auto-routing, kāraka extraction, prose answers) use a local Gemma model that never touches the cloud. No cloud LLMs ever. Zero API costs.</p>
      <button type="button" class="btn btn-primary btn-big" disabled={signingIn} onClick={singleClick(onSignIn)}>
        {signingIn ? 'Signing in…' : 'Sign in with Google'}
      </button>
      {signingIn && <p class="muted small">⋯ Waiting for browser sign-in… (60s timeout)</p>}
      <p class="signin-foot">64-bit Linux desktop required · This is your personal memory — it never leaves your laptop.</p>
    </div>
  );
}
