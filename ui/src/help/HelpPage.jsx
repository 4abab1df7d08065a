// The help page.
export function HelpPage() {
  return <div class="page"><h2>Help</h2></div>;
}
