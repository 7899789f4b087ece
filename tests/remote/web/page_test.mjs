// Drives the remote-control web page in the system's Chromium against the
// player's real server. Usage: node page_test.mjs <base URL> <screenshot path>
// Exits 0 when every check passed; prints each failed check.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';

const [base, screenshotPath] = process.argv.slice(2);
// Set by the test command's sound server, whose null sinks are always listed.
const soundServer = Boolean(process.env.ZELVO_SOUND_SERVER);
const userDataDir = await import('node:fs').then((fs) =>
  fs.mkdtempSync((process.env.TMPDIR || '/tmp') + '/zelvo-chromium-'));

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 480, height: 1000 },
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});

const page = context.pages()[0] || (await context.newPage());
const posts = [];
page.on('request', (r) => {
  if (r.method() === 'POST') posts.push(new URL(r.url()).pathname);
});
const text = (selector) => page.locator(selector).textContent();
const waitText = (selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s).textContent === e, [selector, expected],
    { timeout: 60000 });
const waitPost = (path) => page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === path,
  { timeout: 60000 });

let failed = false;
async function check(name, body) {
  try {
    await body();
    console.log('ok - ' + name);
  } catch (e) {
    failed = true;
    console.log('FAILED - ' + name + '\n' + (e && e.stack ? e.stack : e));
  }
}

// The device list the page itself loaded: its options are compared with this
// one reply, not with a later request.
const pageDevices = page.waitForResponse((r) => new URL(r.url()).pathname === '/devices', { timeout: 60000 })
  .then((r) => r.json());
pageDevices.catch(() => {});  // a failure is reported by the check that awaits it
await page.goto(base + '/', { waitUntil: 'load' });

await check('page skeleton', async () => {
  assert.equal(await page.title(), 'Zelvotune');
  assert.equal(await text('h1'), 'Zelvotune');
  assert.equal(await text('#prevBtn'), '\u23EE Prev');
  assert.equal(await text('#stopBtn'), '\u23F9 Stop');
  assert.equal(await text('#nextBtn'), 'Next \u23ED');
  assert.deepEqual(await page.locator('.volume button').allTextContents(), ['\u2212', '+']);
  assert.deepEqual(await page.locator('.eq-slider label').allTextContents(), ['Bass', 'Mids', 'Treble']);
});

await check('station list with names inserted as text', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#stationList .station-item').length === 4,
    null, { timeout: 60000 });
  const buttons = page.locator('#stationList .station-item');
  assert.deepEqual(await buttons.allTextContents(), ['<b>&"', 'Jazz', 'Rock', 'Slow name']);
  assert.equal(await page.locator('#stationList b').count(), 0);
  for (let i = 0; i < 4; i++) {
    assert.equal(await buttons.nth(i).getAttribute('data-index'), String(i));
    assert.equal(await buttons.nth(i).getAttribute('type'), 'button');
  }
});

await check('equaliser loaded from the player', async () => {
  await waitText('#bassValue', '3 dB');
  assert.equal(await page.locator('#bassSlider').inputValue(), '3');
  assert.equal(await text('#midsValue'), '0 dB');
  assert.equal(await text('#trebleValue'), '-2 dB');
  assert.equal(await page.locator('#trebleSlider').inputValue(), '-2');
});

await check('devices listed, none marked as the current one', async () => {
  const reply = await pageDevices;
  // The test sound server always has its two null sinks.
  if (soundServer) {
    const names = reply.devices.map((d) => d.name);
    assert.ok(names.includes('Zelvo_Null_A') && names.includes('Zelvo_Null_B'), 'listed: ' + names.join(', '));
  }
  await page.waitForFunction((n) => document.querySelectorAll('#deviceSelect option').length === n,
    reply.devices.length, { timeout: 60000 });
  const options = page.locator('#deviceSelect option');
  for (let i = 0; i < reply.devices.length; i++) {
    assert.equal(await options.nth(i).getAttribute('value'), String(reply.devices[i].index));
    assert.equal(await options.nth(i).textContent(), reply.devices[i].name);
  }
  // The player is on "No sound" (0), which is not listed.
  assert.equal(reply.current, 0);
  assert.equal(await page.evaluate(() =>
    [...document.querySelectorAll('#deviceSelect option')].some((o) => o.defaultSelected)), false);
});

await check('status before anything plays', async () => {
  await waitText('#volumeLevel', '100');
  assert.equal(await text('#stationName'), 'Not playing');
  assert.equal(await text('#metaInfo'), '-');
  assert.equal(await page.locator('#statusDot').getAttribute('class'), 'status-dot stopped');
});

await check('a station button plays its row and the poll shows it', async () => {
  const sent = waitPost('/play/1');
  await page.locator('#stationList .station-item').nth(1).click();
  await sent;
  await waitText('#stationName', 'Jazz');
  await page.waitForFunction(() => document.getElementById('statusDot').className === 'status-dot playing',
    null, { timeout: 60000 });
  await waitText('#metaInfo', 'Artist - Song');
  await page.waitForFunction(() => {
    const b = document.querySelectorAll('#stationList .station-item');
    return b[1].classList.contains('active') && !b[0].classList.contains('active') &&
      !b[2].classList.contains('active') && !b[3].classList.contains('active');
  }, null, { timeout: 60000 });
});

await check('volume buttons show their own reply', async () => {
  await page.locator('.volume button', { hasText: '\u2212' }).click();
  await waitText('#volumeLevel', '95');
  await page.locator('.volume button', { hasText: '\u2212' }).click();
  await waitText('#volumeLevel', '90');
  await page.locator('.volume button', { hasText: '+' }).click();
  await waitText('#volumeLevel', '95');
});

await check('bass slider sends every step and labels it at once', async () => {
  const before = posts.length;
  const last = waitPost('/eq/bass/5');
  await page.locator('#bassSlider').focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await text('#bassValue'), '5 dB');
  await last;
  assert.deepEqual(posts.slice(before).filter((p) => p.startsWith('/eq/')), ['/eq/bass/4', '/eq/bass/5']);
});

await check('stop, then next plays the first row, whose name shows as text', async () => {
  const stopped = waitPost('/stop');
  await page.locator('#stopBtn').click();
  await stopped;
  await waitText('#stationName', 'Not playing');
  await page.waitForFunction(() => document.querySelectorAll('#stationList .active').length === 0,
    null, { timeout: 60000 });
  const nexted = waitPost('/next');
  await page.locator('#nextBtn').click();
  await nexted;
  await waitText('#stationName', '<b>&"');
  assert.equal(await page.locator('#stationName b').count(), 0);
  await page.waitForFunction(() => document.querySelectorAll('#stationList .station-item')[0]
    .classList.contains('active'), null, { timeout: 60000 });
});

// The last row's name answers only after the open's limit: the player's
// window is busy opening it until the stop.
await check('stop pressed while a station opens stops it at once', async () => {
  const played = waitPost('/play/3');
  await page.locator('#stationList .station-item').nth(3).click();
  await played;
  await waitText('#stationName', 'Slow name');
  assert.equal(await page.locator('#statusDot').getAttribute('class'), 'status-dot stopped');
  const stopReply = page.waitForResponse((r) => new URL(r.url()).pathname === '/stop', { timeout: 60000 });
  const pressed = Date.now();
  await page.locator('#stopBtn').click();
  await stopReply;
  const waited = (Date.now() - pressed) / 1000;
  assert.ok(waited <= 1.5, 'the stop took ' + waited + ' s');
  await waitText('#stationName', 'Not playing');
  // It stays stopped over the next polls.
  await page.waitForTimeout(4500);
  assert.equal(await text('#stationName'), 'Not playing');
  assert.equal(await page.locator('#statusDot').getAttribute('class'), 'status-dot stopped');
});

if (screenshotPath) await page.screenshot({ path: screenshotPath, fullPage: true });

await check('device choice sends its number', async () => {
  const count = await page.locator('#deviceSelect option').count();
  if (count === 0 && !soundServer) return;
  assert.ok(count > 0, 'no device to choose');
  const value = await page.locator('#deviceSelect option').nth(count - 1).getAttribute('value');
  const sent = waitPost('/device/' + value);
  await page.locator('#deviceSelect').selectOption(value);
  await sent;
});

await context.close();
await import('node:fs').then((fs) => fs.rmSync(userDataDir, { recursive: true, force: true }));
console.log(failed ? 'page checks failed' : 'page checks passed');
process.exit(failed ? 1 : 0);
