// The stacking order of what covers the page, lowest first; the style sheet's
// z-index values are the same numbers. The keyboard goes to the highest open
// layer (state/focus.js).
export const LAYERS = {
  create: 50,
  settings: 50,
  menu: 60,
  confirm: 70,
  prompt: 80,
  notice: 90,
  welcome: 100,
  engine: 110,
  'engine-confirm': 115,
};
