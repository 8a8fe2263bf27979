// The administration pages in a real headless Chromium, against a real tarnwelld and tarnweb in a
// temporary home: what an administrator does, click by click, and a screenshot of each main page.
//
// TARNWELL_BIN_DIR names the build's program directory; TARNWELL_ARTIFACTS_DIR where screenshots
// go (default: test-artifacts/browser beside that program directory).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const kChromium = process.env.TARNWELL_CHROMIUM || '/usr/bin/chromium';
const kChromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];
const kAdmin = 'admin';
const kAdminPassword = 'Browser-Secret-1';
const kStepTimeout = 60_000;
const binDir = path.resolve(process.env.TARNWELL_BIN_DIR || path.join(import.meta.dirname, '../../build/bin'));

// Why the suite cannot run here, or null. A missing browser or package is a skip, not a failure:
// the machine may simply lack them.
async function missingPrerequisite() {
  if (!fs.existsSync(kChromium)) return `${kChromium} not found (Debian package chromium)`;
  for (const program of ['tarnwelld', 'tarnweb', 'tarnwell-admin', 'tarn']) {
    if (!fs.existsSync(path.join(binDir, program))) return `${program} not built in ${binDir}`;
  }
  try {
    return (await import('playwright-core')).chromium ? null : 'playwright-core has no chromium driver';
  } catch {
    return 'playwright-core is not installed (tests/browser/npm-install.sh installs it)';
  }
}

const skipReason = await missingPrerequisite();
if (skipReason) console.log(`browser tests skipped: ${skipReason}`);

// --- processes and ports ------------------------------------------------------------------------

const children = [];

function startProgram(name, args, env) {
  const child = spawn(path.join(binDir, name), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  child.label = name;
  children.push(child);
  return child;
}

async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode ?? child.signalCode;
  child.kill('SIGTERM');
  const ended = await Promise.race([child.exited, new Promise((r) => setTimeout(r, 10_000, 'timeout'))]);
  if (ended === 'timeout') child.kill('SIGKILL');
  return ended;
}

// A last resort when the runner ends early: nothing this file started may outlive it.
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Polls a condition until it holds or the deadline passes; the program's exit ends it early.
async function waitUntil(what, condition, child, deadlineMs = 15_000) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (await condition()) return;
    if (child && child.exitCode !== null) throw new Error(`${child.label} ended while waiting for ${what}:\n${child.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function runTool(env, name, ...args) {
  const result = spawnSync(path.join(binDir, name), args, { env, encoding: 'utf8', timeout: 20_000 });
  return { status: result.status, out: result.stdout + result.stderr };
}

// A file-protocol client that mounts a datastore and stays connected until closed: the frame is
// the 32-byte little-endian header {type, payload length, handle, status, count, reserved} and
// the mount request carries the name as UTF-16LE with its terminator.
function mountAndStay(port, name) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = Buffer.alloc(0);
    socket.setTimeout(10_000, () => { socket.destroy(); reject(new Error('no mount reply')); });
    socket.once('error', reject);
    socket.once('connect', () => {
      const payload = Buffer.from(`${name}\0`, 'utf16le');
      const header = Buffer.alloc(32);
      header.writeInt32LE(4, 0);
      header.writeUInt32LE(payload.length, 4);
      socket.write(Buffer.concat([header, payload]));
    });
    socket.on('data', function onData(data) {
      received = Buffer.concat([received, data]);
      if (received.length < 32 || received.length < 32 + received.readUInt32LE(4)) return;
      socket.off('data', onData);
      socket.setTimeout(0);
      resolve({ socket, type: received.readInt32LE(0), handle: received.readBigUInt64LE(8), status: received.readInt32LE(16) });
    });
  });
}

// --- the setting -----------------------------------------------------------------------------------

const s = {};  // everything the steps share

before(async () => {
  if (skipReason) return;
  s.home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-browser-'));
  s.shots = process.env.TARNWELL_ARTIFACTS_DIR || path.join(binDir, '..', 'test-artifacts', 'browser');
  fs.mkdirSync(s.shots, { recursive: true });
  fs.mkdirSync(path.join(s.home, 'run'));
  fs.mkdirSync(path.join(s.home, 'shares', 'docs'), { recursive: true });
  fs.cpSync(path.join(binDir, 'html'), path.join(s.home, 'html'), { recursive: true });
  fs.mkdirSync(path.join(s.home, 'html', 'logs'), { recursive: true });
  s.share = path.join(s.home, 'shares', 'docs');

  s.filePort = await freePort();
  s.webPort = await freePort();
  s.env = {
    PATH: process.env.PATH,
    HOME: s.home,
    LANG: 'C.UTF-8',
    TARNWELL_HOME: s.home,
    ROSTERY_DB: path.join(s.home, 'rostery.db'),
    TARNWELL_CONTROL_SOCKET: path.join(s.home, 'run', 'tarnwellsvc'),
    NOTIFY_SOCKET: '',
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name]) s.env[name] = process.env[name];
  }
  const init = runTool(s.env, 'tarnwell-admin', 'init');
  assert.equal(init.status, 0, init.out);
  const config = runTool(s.env, 'tarnwell-admin', 'config', 'set', '--admin', kAdmin, '--password', kAdminPassword,
                         '--address', '127.0.0.1', '--port', String(s.filePort),
                         '--web-address', '127.0.0.1', '--web-port', String(s.webPort));
  assert.equal(config.status, 0, config.out);

  s.daemon = startProgram('tarnwelld', [], s.env);
  await waitUntil('tarnwelld port', () => connects(s.filePort), s.daemon);
  await waitUntil('control socket', () => fs.existsSync(s.env.TARNWELL_CONTROL_SOCKET), s.daemon);
  s.web = startProgram('tarnweb', [], s.env);
  await waitUntil('tarnweb port', () => connects(s.webPort), s.web);
  s.base = `http://127.0.0.1:${s.webPort}`;

  const { chromium } = await import('playwright-core');
  s.profile = path.join(s.home, 'chromium-profile');
  s.browser = await chromium.launchPersistentContext(s.profile, {
    executablePath: kChromium,
    headless: true,
    args: kChromiumArgs,
    viewport: { width: 1280, height: 800 },
    httpCredentials: { username: kAdmin, password: kAdminPassword },
  });
  s.browser.setDefaultTimeout(15_000);
  s.page = s.browser.pages()[0] ?? (await s.browser.newPage());
  // Every removal asks first; the administrator says yes.
  s.page.on('dialog', (dialog) => dialog.accept());
  s.errors = [];
  s.page.on('pageerror', (error) => s.errors.push(String(error)));
});

after(async () => {
  if (skipReason) return;
  s.client?.socket.destroy();
  await s.browser?.close().catch(() => {});
  const webEnd = s.web ? await stopProgram(s.web) : 0;
  const daemonEnd = s.daemon ? await stopProgram(s.daemon) : 0;
  const failed = webEnd !== 0 || daemonEnd !== 0;
  if (failed) console.log(`tarnweb ended with ${webEnd}:\n${s.web?.output}\ntarnwelld ended with ${daemonEnd}:\n${s.daemon?.output}`);
  console.log(`screenshots: ${s.shots}`);
  if (s.home) fs.rmSync(s.home, { recursive: true, force: true });
  assert.equal(webEnd, 0, 'tarnweb did not end cleanly on SIGTERM');
  assert.equal(daemonEnd, 0, 'tarnwelld did not end cleanly on SIGTERM');
});

// --- page helpers ------------------------------------------------------------------------------------

async function open(uri) {
  const response = await s.page.goto(s.base + uri);
  assert.equal(response.status(), 200, `GET ${uri}`);
  return response;
}

async function shot(name) {
  await s.page.screenshot({ path: path.join(s.shots, `${name}.png`), fullPage: true });
}

// Follows a click to the message page and returns its message.
async function messageAfter(click) {
  await click();
  const message = s.page.locator('p.message');
  await message.waitFor();
  return (await message.textContent()).trim();
}

function row(tableId, text) {
  return s.page.locator(`#${tableId} tbody tr`, { hasText: text });
}

async function optionTexts(selector) {
  return s.page.locator(`${selector} option`).allTextContents();
}

// --- the steps, in the order an administrator takes them ------------------------------------------

const step = (name, body) => test(name, { skip: skipReason ?? false, timeout: kStepTimeout }, body);

step('the pages ask for a digest login, and the browser logs in', async () => {
  const refused = await fetch(`${s.base}/tarnwell.shtml`);
  assert.equal(refused.status, 401);
  assert.match(refused.headers.get('www-authenticate') ?? '', /^Digest .*realm="localhost"/);

  await open('/tarnwell.shtml');
  assert.equal(await s.page.title(), 'Tarnwell - Datastores');
  assert.equal(await s.page.locator('nav a.here').textContent(), 'Datastores');
  assert.equal(await row('datastores', '').count(), 0);
});

step('a group and a server-wide IP filter are added', async () => {
  await open('/groups.shtml');
  await s.page.fill('#GroupName', 'staff');
  assert.equal(await messageAfter(() => s.page.click('input[value="Add group"]')), 'The group was added successfully.');
  await open('/groups.shtml');
  await row('groups', 'staff').waitFor();
  await shot('groups');

  await open('/ipfilters.shtml');
  await s.page.fill('#Name', 'office');
  await s.page.fill('#IPAddress', '127.0.0.1');
  assert.equal(await messageAfter(() => s.page.click('input[value="Add filter"]')), 'The IP filter was added successfully.');
  await open('/ipfilters.shtml');
  const rule = row('ipfilters', 'office');
  await rule.waitFor();
  assert.match(await rule.textContent(), /127\.0\.0\.1/);
  await shot('ipfilters');
});

step('a datastore is created with the group, the filter and a folder picked in the browser frame', async () => {
  await open('/tarnwell.shtml');
  // The folder browser: from the home down to the share, then into the form.
  const frame = s.page.frameLocator('iframe.browser');
  await frame.locator('a', { hasText: /\S/ }).first().waitFor();
  const picker = s.page.frames().find((f) => f.url().includes('browse.html'));
  await picker.goto(`${s.base}/browse.html?path=${encodeURIComponent(s.home)}`);
  await frame.locator('a', { hasText: /^shares$/ }).click();
  await frame.locator('a', { hasText: /^docs$/ }).click();
  await s.page.locator('#curPath', { hasText: s.share }).waitFor();
  await s.page.click('button:has-text("Use this folder")');
  assert.equal(await s.page.inputValue('#Path'), s.share);

  await s.page.fill('#Name', 'Team docs');
  await s.page.check('#ChkIP');
  assert.deepEqual(await optionTexts('#addGroups'), ['staff']);
  await s.page.selectOption('#addGroups', 'staff');
  await s.page.locator('.picker').nth(0).locator('button', { hasText: 'Full' }).click();
  assert.deepEqual(await optionTexts('#addFull'), ['staff']);
  assert.deepEqual(await optionTexts('#addRules'), ['office(127.0.0.1)']);
  await s.page.selectOption('#addRules', 'office(127.0.0.1)');
  await s.page.locator('.picker').nth(1).locator('button', { hasText: 'Full' }).click();
  assert.deepEqual(await optionTexts('#addRulesFull'), ['office(127.0.0.1)']);
  await shot('datastore-add-form');
  assert.equal(await messageAfter(() => s.page.click('input[value="Add datastore"]')),
               'The datastore was created successfully.');
});

step('the new datastore is listed', async () => {
  await open('/tarnwell.shtml');
  const listed = row('datastores', 'Team docs');
  await listed.waitFor();
  const cells = (await listed.locator('td').allTextContents()).slice(0, 4);
  assert.deepEqual(cells, ['Team docs', s.share, 'Public', 'Read Write']);
  await shot('datastores');
});

step('the datastore is edited: renamed, read only, its group moved to read access', async () => {
  await open('/tarnwell.shtml');
  await row('datastores', 'Team docs').locator('a', { hasText: 'Edit' }).click();
  await s.page.waitForURL(/editnfs\.html\?id=\d+$/);
  assert.equal(await s.page.inputValue('#Name'), 'Team docs');
  assert.equal(await s.page.inputValue('#Path'), s.share);
  assert.equal(await s.page.isChecked('#ChkIP'), true);
  assert.equal(await s.page.isChecked('#Readonly'), false);
  assert.deepEqual(await optionTexts('#groupFull'), ['staff']);
  assert.deepEqual(await optionTexts('#ruleFull'), ['office(127.0.0.1)']);
  await shot('datastore-edit');

  await s.page.fill('#Name', 'Team share');
  await s.page.check('#Readonly');
  await s.page.selectOption('#groupFull', 'staff');
  await s.page.locator('.picker').nth(0).locator('button', { hasText: '←' }).click();
  await s.page.selectOption('#groupPool', 'staff');
  await s.page.locator('.picker').nth(0).locator('button', { hasText: 'Read' }).click();
  assert.equal(await messageAfter(() => s.page.click('input[value="Save"]')), 'The datastore was modified successfully.');

  await open('/tarnwell.shtml');
  const listed = row('datastores', 'Team share');
  await listed.waitFor();
  assert.deepEqual((await listed.locator('td').allTextContents()).slice(0, 4), ['Team share', s.share, 'Public', 'Readonly']);
  assert.equal(await row('datastores', 'Team docs').count(), 0);
  await listed.locator('a', { hasText: 'Edit' }).click();
  await s.page.locator('#groupRead option').first().waitFor({ state: 'attached' });
  assert.deepEqual(await optionTexts('#groupFull'), []);
  assert.deepEqual(await optionTexts('#groupRead'), ['staff']);
  assert.deepEqual(await optionTexts('#ruleFull'), ['office(127.0.0.1)']);
  assert.equal(await s.page.isChecked('#Readonly'), true);
});

step('a connected tarn client shows in the datastore client list and can be removed', async () => {
  // The command-line client mounts it (and leaves); a client of our own stays connected.
  const mounted = runTool(s.env, 'tarn', '-p', String(s.filePort), 'mount', 'Team share');
  assert.equal(mounted.status, 0, mounted.out);
  s.client = await mountAndStay(s.filePort, 'Team share');
  assert.equal(s.client.type, 132);
  assert.equal(s.client.status, 0);

  await open('/tarnwell.shtml');
  await row('datastores', 'Team share').locator('a', { hasText: 'Team share' }).click();
  await s.page.locator('#clientpanel').waitFor({ state: 'visible' });
  const client = s.page.locator('#clientrows tr', { hasText: '127.0.0.1' }).first();
  await client.waitFor();
  const cells = await client.locator('td').allTextContents();
  assert.equal(cells[1], '127.0.0.1');
  await shot('datastore-clients');

  assert.equal(await messageAfter(() => client.locator('a', { hasText: 'Remove' }).click()),
               'The client was removed successfully.');
  await open('/tarnwell.shtml');
  await row('datastores', 'Team share').locator('a', { hasText: 'Team share' }).click();
  await s.page.locator('#clientrows td.note', { hasText: 'No client uses this datastore now.' }).waitFor();
});

step('a user is added and deleted', async () => {
  await open('/users.shtml');
  await s.page.fill('#UserName', 'alice');
  await s.page.fill('#Password', 'wonderland');
  assert.equal(await messageAfter(() => s.page.click('input[value="Add user"]')), 'The user was added successfully.');
  await open('/users.shtml');
  const alice = row('users', 'alice');
  await alice.waitFor();
  await shot('users');
  assert.equal(await messageAfter(() => alice.locator('a', { hasText: 'Remove' }).click()),
               'The user was deleted successfully.');
  await open('/users.shtml');
  assert.equal(await row('users', 'alice').count(), 0);
});

step('settings are changed, and differing passwords are refused', async () => {
  const newPort = await freePort();
  await open('/settings.shtml');
  assert.equal(await s.page.inputValue('#Port'), String(s.filePort));
  assert.equal(await s.page.inputValue('#ControlPort'), String(s.webPort));
  assert.equal(await s.page.inputValue('#UserName'), kAdmin);
  await shot('settings');
  await s.page.fill('#Port', String(newPort));
  assert.equal(await messageAfter(() => s.page.click('input[value="Save network settings"]')),
               'Settings was saved successfully.');
  await open('/settings.shtml');
  assert.equal(await s.page.inputValue('#Port'), String(newPort));
  const shown = runTool(s.env, 'tarnwell-admin', 'config', 'show');
  assert.match(shown.out, new RegExp(`^port:\\s+${newPort}$`, 'm'));

  await s.page.fill('#Oiaiaqhh6', 'one password');
  await s.page.fill('#Password2', 'another one');
  assert.equal(await messageAfter(() => s.page.click('input[value="Save account"]')),
               'The two passwords differ; nothing was saved.');
  // Still the old password: the next page loads with the browser's credentials.
  await open('/settings.shtml');
});

step('a log file is deleted', async () => {
  const name = 'Server-2026-01-01.log';
  const file = path.join(s.home, 'html', 'logs', name);
  fs.writeFileSync(file, 'a day of the file server\n');
  await open('/logs.shtml');
  const log = row('logs', name);
  await log.waitFor();
  assert.deepEqual((await log.locator('td').allTextContents()).map((t) => t.trim()).slice(0, 2), [name, 'Server']);
  await shot('logs');
  assert.equal(await messageAfter(() => log.locator('a', { hasText: 'Remove' }).click()),
               'The log was deleted successfully.');
  await shot('message');
  assert.equal(fs.existsSync(file), false);
  await open('/logs.shtml');
  assert.equal(await row('logs', name).count(), 0);
});

step('the datastore page fits a phone screen, and no page raised a script error', async () => {
  await s.page.setViewportSize({ width: 390, height: 844 });
  await open('/tarnwell.shtml');
  const overflow = await s.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  await shot('datastores-phone');
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
  assert.deepEqual(s.errors, []);
});
