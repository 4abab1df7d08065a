// The review inbox: one card for the first fact whose pronoun the extraction
// could not resolve, asking who it refers to.
import './review.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';
import { createdDay, reviewLead, roleText } from './review.js';

function ReviewCard({ fact, app }) {
  const [name, setName] = useState('');
  const [resolving, setResolving] = useState(false);
  const field = useRef(null);
  useEffect(() => {
    field.current?.focus();
  }, []);
  const canResolve = name.trim() !== '' && !resolving;

  // Resolving: on success the field empties and the facts, then the known
  // names, are fetched again; a failure opens a notice.
  const resolve = async () => {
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
  };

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
      <input
        ref={field}
        class="field review-name"
        type="text"
        list="review-known-names"
        placeholder="Who is it? e.g. Maya"
        value={name}
        onInput={(e) => setName(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && canResolve) {
            e.preventDefault();
            resolve();
          }
        }}
      />
      <datalist id="review-known-names">
        {app.knownNames.map((n) => (
          <option key={n} value={n} />
        ))}
      </datalist>
      <div class="review-buttons">
        <button type="button" class="btn" onClick={app.skipUnresolved}>Skip for now</button>
        <button type="button" class="btn btn-primary" disabled={!canResolve} onClick={resolve}>
          {resolving ? 'Resolving…' : 'Resolve'}
        </button>
      </div>
    </div>
  );
}

export function ReviewPage() {
  const app = useApp();
  const facts = app.unresolved;
  return (
    <div class="page review-page">
      <h2>Review Inbox</h2>
      <p class="review-lead">{reviewLead(facts.length)}</p>
      {facts.length === 0 ? (
        <div class="review-empty">✨ Inbox empty — every pronoun is resolved.</div>
      ) : (
        <>
          {/* A new card (and an empty field) for each fact. */}
          <ReviewCard key={facts[0].ashru_id} fact={facts[0]} app={app} />
          {facts.length > 1 && <div class="review-more">{`+ ${facts.length - 1} more after this one`}</div>}
        </>
      )}
    </div>
  );
}
