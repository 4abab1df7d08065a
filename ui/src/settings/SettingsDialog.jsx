// The settings dialog; open while app.settingsOpen, closed by app.closeSettings().
export function SettingsDialog() {
  return null;
}
