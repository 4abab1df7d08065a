// The application root. It shows the product name until the pages arrive.
export function App() {
  return (
    <main class="app">
      <h1 class="product-name">ZELVA</h1>
    </main>
  );
}
