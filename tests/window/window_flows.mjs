// Runs the window flows (window_flows.cpp) against an independent OpenID
// provider (oauth2-mock-server): starts the provider, writes the settings
// file that names it (the signed-in person is on the developer list), and runs
// the flows program under run_window_test.sh with ZELVA_CONFIG pointing there.
//
// usage: node window_flows.mjs FLOWS RUN_WINDOW_TEST FAKE_BROWSER ARTIFACTS
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { startProviderAndSettings } from '../support/harness_e2e.mjs';

const [flows, runner, browser, artifacts] = process.argv.slice(2);
const { provider, dir, env } = await startProviderAndSettings(
  { email: 'e2e.person@example.com', email_verified: true, name: 'E2E Person' }, 'window-secret-77a1',
  { dev_emails: ['e2e.person@example.com'] });

let code = 1;
try {
  const child = spawn(runner, [flows, artifacts, browser], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  code = await new Promise((resolve) => child.on('exit', (c) => resolve(c ?? 1)));
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
