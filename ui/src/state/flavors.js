// The interface flavours: the words for the six levels and a sign. Only these
// words and the emoji change with the flavour; everything else stays.
const row = (flavor, label, emoji, words, plurals) => {
  const f = { flavor, label, emoji };
  words.forEach((w, i) => { f[`l${i + 1}`] = w; });
  plurals.forEach((w, i) => { f[`l${i + 1}Plural`] = w; });
  return f;
};

export const FLAVORS = [
  row('original', 'Original', '🕉', ['ZELVA', 'NABHA', 'SURYA', 'GRAHA', 'PATRA', 'ASHRU'],
      ['ZELVAS', 'NABHAS', 'SURYAs', 'GRAHAs', 'PATRAs', 'ASHRUs']),
  row('cosmic', 'Cosmic', '🌌', ['Universe', 'Galaxy', 'Star System', 'Planet', 'Orbit', 'Photon'],
      ['Universes', 'Galaxies', 'Star Systems', 'Planets', 'Orbits', 'Photons']),
  row('organic', 'Organic', '🌳', ['Forest', 'Grove', 'Tree', 'Branch', 'Leaf', 'Seed'],
      ['Forests', 'Groves', 'Trees', 'Branches', 'Leaves', 'Seeds']),
  row('palace', 'Palace', '🏛', ['Mind', 'Palace', 'Room', 'Drawer', 'Page', 'Memory'],
      ['Minds', 'Palaces', 'Rooms', 'Drawers', 'Pages', 'Memories']),
  row('enterprise', 'Enterprise', '💼', ['Workspace', 'Division', 'Portfolio', 'Project', 'Document', 'Fact'],
      ['Workspaces', 'Divisions', 'Portfolios', 'Projects', 'Documents', 'Facts']),
];

export const DEFAULT_FLAVOR = 'original';

export function flavorOf(key) {
  return FLAVORS.find((f) => f.flavor === key) ?? FLAVORS[0];
}

export function isFlavorKey(key) {
  return FLAVORS.some((f) => f.flavor === key);
}
