// What the page keeps in the web view's local storage.
export const WELCOMED_KEY = 'zelva_welcomed';
export const CHOSEN_MODEL_KEY = 'zelva_chosen_model';

// The first welcome step: 0 shows the welcome, -1 skips it ("1" stored, or no
// local storage at all).
export function initialWelcomeStep() {
  try {
    return window.localStorage.getItem(WELCOMED_KEY) === '1' ? -1 : 0;
  } catch {
    return -1;
  }
}

export function markWelcomed() {
  try {
    window.localStorage.setItem(WELCOMED_KEY, '1');
  } catch {
    // a failure to write is ignored
  }
}

// The stored model choice, or null.
export function readChosenModel() {
  try {
    return window.localStorage.getItem(CHOSEN_MODEL_KEY);
  } catch {
    return null;
  }
}

export function writeChosenModel(tag) {
  try {
    window.localStorage.setItem(CHOSEN_MODEL_KEY, tag);
  } catch {
    // a failure to write is ignored
  }
}
