// The review inbox's texts, as pure functions of the unresolved facts.

// The page's lead sentence for `count` unresolved facts.
export function reviewLead(count) {
  const what = count === 1 ? 'a pronoun' : `${count} pronouns`;
  return `ZELVA couldn't resolve ${what} during ingestion. Tell us who they refer to and we'll wire them up — takes about 2 seconds each.`;
}

// The day part of a stored time stamp: what comes before the first "T".
export function createdDay(createdAt) {
  const text = createdAt == null ? '' : String(createdAt);
  const t = text.indexOf('T');
  return t < 0 ? text : text.slice(0, t);
}

// The unresolved role as shown: every "_" as a blank.
export function roleText(role) {
  return role == null ? '' : String(role).replaceAll('_', ' ');
}

// The known names offered for what is typed: those that contain it (any
// letter case), names that begin with it first, at most 6; none for an empty
// field or when the one match is what is typed.
export function suggestNames(names, typed) {
  const t = String(typed ?? '').trim().toLowerCase();
  if (!t || !Array.isArray(names)) return [];
  const hits = names.filter((n) => typeof n === 'string' && n.toLowerCase().includes(t));
  hits.sort((a, b) => Number(!a.toLowerCase().startsWith(t)) - Number(!b.toLowerCase().startsWith(t)));
  const out = hits.slice(0, 6);
  return out.length === 1 && out[0].toLowerCase() === t ? [] : out;
}
