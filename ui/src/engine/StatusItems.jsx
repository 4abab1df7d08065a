// The status bar's model item and queue item; each draws its own leading "·".
export function ModelItem() {
  return null;
}

export function QueueItem() {
  return null;
}
