// Runs the window flows (window_flows.cpp) against an independent OpenID
// provider (oauth2-mock-server): starts the provider, writes the settings
// file that names it (the first person is on the developer list), and runs
// the flows program under run_window_test.sh with ZELVA_CONFIG pointing there.
//
// usage: node window_flows.mjs FLOWS RUN_WINDOW_TEST FAKE_BROWSER ARTIFACTS
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { startProviderAndSettings } from '../support/harness_e2e.mjs';

const [flows, runner, browser, artifacts] = process.argv.slice(2);
// Two people sign in in turn: the first (a developer) runs the flows, the
// second signs in after the first signed out.
const { provider, dir, env } = await startProviderAndSettings([
  { sub: 'window-person-1', email: 'e2e.person@example.com', email_verified: true, name: 'E2E Person' },
  { sub: 'window-person-2', email: 'second.person@example.com', email_verified: true, name: 'Second Person' },
], 'window-secret-77a1', { dev_emails: ['e2e.person@example.com'] });

let code = 1;
try {
  const child = spawn(runner, [flows, artifacts, browser], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  code = await new Promise((resolve) => child.on('exit', (c) => resolve(c ?? 1)));
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
