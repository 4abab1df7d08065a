// The review inbox: one card for the first fact whose pronoun the extraction
// could not resolve, asking who it refers to.
import './review.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';
import { singleClick, useLock } from '../state/limits.js';
import { createdDay, reviewLead, roleText, suggestNames } from './review.js';

// The name field with the known names offered below it as the person types
// (drawn by the page, in its own colours): arrows move through them, Enter or
// a click takes one, Escape hides them.
function NameField({ value, setValue, names, onEnter, field }) {
  const [open, setOpen] = useState(false);
  const [at, setAt] = useState(-1);
  const offers = open ? suggestNames(names, value) : [];
  const take = (name) => {
    setValue(name);
    setOpen(false);
    setAt(-1);
    field.current?.focus();
  };
  return (
    <div class="review-field">
      <input
        ref={field}
        class="field review-name"
        type="text"
        placeholder="Who is it? e.g. Maya"
        autocomplete="off"
        role="combobox"
        aria-expanded={offers.length > 0}
        aria-controls="review-known-names"
        value={value}
        onInput={(e) => { setValue(e.currentTarget.value); setOpen(true); setAt(-1); }}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' && offers.length) { e.preventDefault(); setAt((at + 1) % offers.length); return; }
          if (e.key === 'ArrowUp' && offers.length) { e.preventDefault(); setAt((at - 1 + offers.length) % offers.length); return; }
          if (e.key === 'Escape' && offers.length) { e.preventDefault(); e.stopPropagation(); setOpen(false); return; }
          if (e.key === 'Enter') {
            e.preventDefault();
            if (at >= 0 && at < offers.length) take(offers[at]);
            else onEnter();
          }
        }}
      />
      {offers.length > 0 && (
        <ul class="review-suggestions" id="review-known-names" role="listbox">
          {offers.map((n, i) => (
            <li key={n} role="option" aria-selected={i === at} class={i === at ? 'current' : ''}
              onMouseDown={(e) => { e.preventDefault(); take(n); }}>{n}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ReviewCard({ fact, app }) {
  const [name, setName] = useState('');
  const [resolving, setResolving] = useState(false);
  const field = useRef(null);
  const lock = useLock();
  useEffect(() => {
    field.current?.focus();
  }, []);
  const canResolve = name.trim() !== '' && !resolving;

  // Resolving: on success the field empties and the facts, then the known
  // names, are fetched again; a failure opens a notice.
  const resolve = () => lock(async () => {
    const trimmed = name.trim();
    if (!trimmed || resolving) return;
    setResolving(true);
    try {
      await invoke('resolve_pronoun', { ashruId: fact.ashru_id, name: trimmed });
      setName('');
      await app.refreshUnresolved();
      await app.refreshKnownNames();
    } catch (e) {
      app.openNotice({ title: 'Could not resolve', message: errorText(e), kind: 'error' });
    } finally {
      setResolving(false);
    }
  });

  return (
    <div class="review-card">
      <div class="review-where">
        In <code>{fact.surya_path ? fact.surya_path : '(unrouted)'}</code> · {createdDay(fact.created_at)}
      </div>
      <div class="review-text">{fact.baby_patra_text}</div>
      <div class="review-question">
        <b>{`Who is "${fact.original_pronoun ?? ''}"?`}</b>{' '}
        <small class="review-role">({roleText(fact.unresolved_role)})</small>
      </div>
      <NameField value={name} setValue={setName} names={app.knownNames} field={field}
        onEnter={() => { if (canResolve) resolve(); }} />
      <div class="review-buttons">
        <button type="button" class="btn" onClick={singleClick(() => app.skipUnresolved(fact.ashru_id))}>Skip for now</button>
        <button type="button" class="btn btn-primary" disabled={!canResolve} onClick={singleClick(resolve)}>
          {resolving ? 'Resolving…' : 'Resolve'}
        </button>
      </div>
    </div>
  );
}

export function ReviewPage() {
  const app = useApp();
  const all = app.unresolved;
  const facts = all.filter((f) => !app.skipped.has(f.ashru_id));
  const skipped = all.length - facts.length;
  return (
    <div class="page review-page">
      <h2>Review Inbox</h2>
      {all.length > 0 && <p class="review-lead">{reviewLead(all.length)}</p>}
      {all.length === 0 && <div class="review-empty">✨ Inbox empty — every pronoun is resolved.</div>}
      {facts.length > 0 && (
        <>
          {/* A new card (and an empty field) for each fact. */}
          <ReviewCard key={facts[0].ashru_id} fact={facts[0]} app={app} />
          {facts.length > 1 && <div class="review-more">{`+ ${facts.length - 1} more after this one`}</div>}
        </>
      )}
      {skipped > 0 && (
        <div class="review-more">{`${skipped} skipped for now — back when you open this page again.`}</div>
      )}
    </div>
  );
}
