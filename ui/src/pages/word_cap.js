// The command-language editor's word cap.
export const WORD_CAP = 1500;

// Words are the runs of non-space characters of the trimmed text.
export function wordCount(text) {
  const t = text.trim();
  return t === '' ? 0 : t.split(/\s+/).length;
}

// Whether an edit from `before` to `after` is taken: within the cap, or
// shorter than before (so deleting always works).
export function editAllowed(before, after) {
  return wordCount(after) <= WORD_CAP || after.length < before.length;
}
