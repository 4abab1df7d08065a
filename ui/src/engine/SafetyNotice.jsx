// The notice shown when the back end changes the model.
export function SafetyNotice() {
  return null;
}
