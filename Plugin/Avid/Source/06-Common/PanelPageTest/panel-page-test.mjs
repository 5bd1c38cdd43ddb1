// Drives the panel page in Debian's chromium against the real control server, which the C++ test
// runs with a scripted hub. The two talk through this program's standard output, one line each:
//   "step: …"    progress, for the test's log
//   "need: …"    something only the hub can do (queue an alert, change the state, shut down,
//                start again)
//   "result: …"  "passed", or "failed: <reason>" as the last line
//
// Environment: PANEL_URL (the page), PLAYWRIGHT_DIR (where playwright-core is installed),
// CHROMIUM (the browser), SCREENSHOT (where the 360x570 picture goes).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.PLAYWRIGHT_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const kTimeoutMs = 15000;

function say(line) {
  process.stdout.write(`${line}\n`);
}

function check(condition, what) {
  if (!condition) throw new Error(what);
}

// Runs `action` and waits for the settings post it causes to be answered.
async function postedBy(page, action) {
  const answered = page.waitForResponse((response) => new URL(response.url()).pathname === '/set-config',
                                        { timeout: kTimeoutMs });
  await action();
  const response = await answered;
  check(response.status() === 200, `settings answered ${response.status()}`);
}

async function run(context, page, settingsPosts, consoleErrors) {
  const url = new URL(process.env.PANEL_URL);
  await page.goto(url.href);

  say('step: the page shows the state');
  await page.waitForFunction(() => document.getElementById('streamKey').value !== '', null, { timeout: kTimeoutMs });
  check(await page.locator('#status-text').textContent() === 'Not streaming', 'status text');
  check(await page.locator('#start-button').isEnabled(), 'start enabled');
  check(await page.locator('#stop-button').isDisabled(), 'stop disabled');
  check(await page.locator('#streamKey').getAttribute('type') === 'password', 'key masked');
  check(await page.inputValue('#streamKey') === 'live_test_key', 'stream key');
  check(await page.inputValue('#videoBitrate') === '2500', 'video bitrate');
  check(await page.inputValue('#fps') === '25', 'fps');
  check(await page.inputValue('#streamingMode') === 'automatic', 'streaming mode');
  check(await page.inputValue('#audioMonitorDeviceUid') === '~', 'audio monitor');
  const deviceNames = await page.locator('#audioMonitorDeviceUid option').allTextContents();
  check(JSON.stringify(deviceNames) ===
        JSON.stringify(['Off', 'System default', 'Haut-parleurs int\u00e9gr\u00e9s', '<b>Desk</b> speakers']),
        `device names ${JSON.stringify(deviceNames)}`);
  // Text from the plug-in stays text.
  check(await page.locator('#audioMonitorDeviceUid b').count() === 0, 'markup in a device name');
  const displayNames = await page.locator('#videoMonitorDisplayUid option').allTextContents();
  check(JSON.stringify(displayNames) === JSON.stringify(['Off', 'In a window', 'Studio monitor']),
        `display names ${JSON.stringify(displayNames)}`);
  // Only what the plug-in keeps is offered.
  const encoders = await page.locator('#videoEncoder option').allTextContents();
  check(JSON.stringify(encoders) === JSON.stringify(['H.264']), `encoders ${JSON.stringify(encoders)}`);
  const rates = await page.locator('#fps option').evaluateAll((options) => options.map((option) => option.value));
  check(JSON.stringify(rates) === JSON.stringify(['23.976', '24', '25', '29.97', '30', '50', '59.94', '60']),
        `frame rates ${JSON.stringify(rates)}`);
  const versions = await page.locator('#versions').textContent();
  check(versions.includes('1.1.9') && versions.includes('24.2') && versions.includes('6.1.0'), 'versions');
  await page.click('#show-key-button');
  check(await page.locator('#streamKey').getAttribute('type') === 'text', 'key shown');
  await page.click('#show-key-button');

  say('step: a refused Start shows its alert at once');
  // The plug-in queues the alert without a document for the watch.
  await page.click('#start-button');
  await page.waitForSelector('.alert', { timeout: kTimeoutMs });
  check(await page.locator('.alert .alert-title').textContent() === 'Stream Key is Missing', 'refusal title');
  check(await page.locator('#status-text').textContent() === 'Not streaming', 'status after the refusal');
  await page.click('.alert .alert-close');
  check(await page.locator('.alert').count() === 0, 'alert closed');

  say('step: Start posts, and the status follows the watch stream');
  await page.click('#start-button');
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Streaming', null,
                             { timeout: kTimeoutMs });
  check(await page.locator('#stop-button').isEnabled(), 'stop enabled while streaming');
  check(await page.locator('#start-button').isDisabled(), 'start disabled while streaming');
  await page.screenshot({ path: process.env.SCREENSHOT });

  say('step: a changed setting posts that key alone');
  await postedBy(page, async () => {
    await page.fill('#videoBitrate', '4000');
    await page.press('#videoBitrate', 'Tab');
  });
  await postedBy(page, () => page.selectOption('#streamingMode', 'gui'));
  check(JSON.stringify(settingsPosts) === JSON.stringify(['{"videoBitrate":4000}', '{"streamingMode":"gui"}']),
        `settings posts ${JSON.stringify(settingsPosts)}`);
  check(await page.inputValue('#videoBitrate') === '4000', 'bitrate shown after saving');

  say('step: stored values show as the page\'s own choices');
  say('need: stored values');
  await page.waitForFunction(() => document.getElementById('fps').value === '23.976', null, { timeout: kTimeoutMs });
  check(await page.locator('#fps option').count() === 8, 'a stored rate added a choice');
  check(await page.inputValue('#videoEncoder') === 'apple_vt_h264_hw', 'stored encoder');
  check(await page.locator('#videoEncoder option').count() === 1, 'a stored encoder added a choice');

  say('step: an alert shows once');
  say('need: alert');
  await page.waitForSelector('.alert', { timeout: kTimeoutMs });
  check(await page.locator('.alert .alert-title').textContent() === 'Streaming Error', 'alert title');
  check(await page.locator('.alert .alert-message').textContent() === 'An error <i>occurred</i>.', 'alert text');
  say('need: change');
  await page.waitForFunction(() => document.getElementById('plugin-notices').textContent.includes('video output'),
                             null, { timeout: kTimeoutMs });
  check(await page.locator('.alert').count() === 1, 'alert shown more than once');

  say('step: Stop shows its outcome');
  await page.click('#stop-button');
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Not streaming', null,
                             { timeout: kTimeoutMs });

  say('step: the page asks for a web page');
  await page.click('button[data-open-url="support"]');
  await page.waitForTimeout(300);
  // Nothing the page loaded failed, its icon included.
  check(consoleErrors.length === 0, `console errors ${JSON.stringify(consoleErrors)}`);

  say('step: quit opens the quit address');
  // The address the new window asks for; what it then shows does not matter (the panel application
  // closes instead, and here the server has gone).
  const quitUrl = `${url.origin}/quit`;
  const quitRequested = context.waitForEvent('request', {
    predicate: (request) => request.url() === quitUrl,
    timeout: kTimeoutMs,
  });
  const opened = context.waitForEvent('page', { timeout: kTimeoutMs });
  say('need: quit');
  await Promise.all([opened, quitRequested]);
  check(!page.url().endsWith('/quit'), 'the page itself went to the quit address');

  say('step: a page in a browser says the plug-in quit, and follows it when it runs again');
  await page.waitForFunction(() => !document.getElementById('connection-notice').hidden, null,
                             { timeout: kTimeoutMs });
  check((await page.locator('#connection-notice').textContent()).includes('quit'), 'quit notice');
  say('need: restart');
  await page.waitForFunction(() => document.getElementById('connection-notice').hidden, null,
                             { timeout: kTimeoutMs });
  check(await page.locator('#status-text').textContent() === 'Not streaming', 'status after the restart');
}

async function main() {
  const userDataDir = mkdtempSync(path.join(tmpdir(), 'tamsel-panel-chromium-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: process.env.CHROMIUM,
      headless: true,
      viewport: { width: 360, height: 570 },
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
             '--disable-sync', '--no-first-run'],
    });
    const page = context.pages()[0] || await context.newPage();
    const settingsPosts = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/set-config') {
        settingsPosts.push(request.postData());
      }
    });
    page.on('pageerror', (error) => say(`step: page error: ${error.message}`));
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    await run(context, page, settingsPosts, consoleErrors);
    say('result: passed');
  } catch (error) {
    say(`result: failed: ${String(error.message || error).split('\n')[0]}`);
  } finally {
    if (context) await context.close().catch(() => {});
    rmSync(userDataDir, { recursive: true, force: true });
  }
}

await main();
