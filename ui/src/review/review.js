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
