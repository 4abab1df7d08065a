// The typed confirmation of the wipe: "wipe" in any letter case, with blanks
// around it allowed; anything else deletes nothing.
export function isWipeConfirmed(typed) {
  return typeof typed === 'string' && typed.trim().toLowerCase() === 'wipe';
}

export const WIPE_CONFIRM = {
  title: 'Delete ALL Zelvas?',
  message:
    "This wipes the .db file of every Zelva of yours under your ZELVA data folder; the Zelvas of other accounts stay. Your sign-in stays intact — you'll land back on the empty Dashboard.\n\nThis cannot be undone.",
  okLabel: 'Yes, continue to typed confirmation',
  danger: true,
};

export const WIPE_PROMPT = { title: 'Type "wipe" exactly to confirm', placeholder: 'wipe', defaultValue: '' };

export const WIPE_CANCELLED = { title: 'Cancelled', message: "You must type 'wipe' exactly to proceed." };

// The notice after a wipe that removed `count` stores.
export function wipeCompleteNotice(count) {
  return { title: 'Wipe complete', message: `Removed ${count} Zelva(s). The Dashboard is now empty.` };
}

// The notice after the path-embedding pass answered `reply`.
export function pathEmbeddingNotice(reply) {
  if (reply && reply.error != null && reply.error !== '') {
    return { title: 'Path embeddings failed', message: String(reply.error), kind: 'error' };
  }
  const r = reply ?? {};
  return {
    title: 'Path embeddings computed',
    message: `Computed ${r.computed}, skipped ${r.skipped} (already embedded), failed ${r.failed} of ${r.total} total.`,
  };
}
