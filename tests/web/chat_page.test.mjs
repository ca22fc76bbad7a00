// The demo chat page in a real browser: headless Debian chromium, driven by playwright-core,
// against the shipped relay and demo backend on their fixed ports, with the page served the way
// `make run` serves it. Two pages sign in as alice and bob (who follow each other), see each
// other online, exchange a message that needs escaping, find it in the backend's database;
// a reload keeps the conversation, emoji and CJK text is drawn by fonts that have it, one
// page's close takes it off the other's list, and the other rides out a relay restart. Then a
// relay that requires signed identities refuses a page without a token and takes the page's
// token, from the link or the sign-in form. The sign-in card and the header's URL are checked
// at desktop and phone size.
//
// usage: node chat_page.test.mjs --relay BIN --backend BIN --mint-token BIN --page DIR
//        --seed FILE --out DIR
// Artefacts in --out: chat.png (both pages side by side, desktop size), phone.png (the sign-in
// card and both pages at phone size), the single-page shots, the processes' logs and the
// database. The README shows chat.png and phone.png as tools/web-demo/screenshot.png and
// screenshot-phone.png; copy them there when the page's looks change.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    relay: { type: 'string' },
    backend: { type: 'string' },
    'mint-token': { type: 'string' },
    page: { type: 'string' },
    seed: { type: 'string' },
    out: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
for (const k of ['relay', 'backend', 'mint-token', 'page', 'seed', 'out']) {
  if (!opt[k]) fail(`missing --${k}`);
}

const RELAY_PORT = 8001;
const BACKEND_PORT = 5001;
const PAGE_PORT = 8080;
const ORIGIN = `http://127.0.0.1:${PAGE_PORT}`;
const MESSAGE = '<b>&"é😀';
// Two emoji (one of which DejaVu Sans has in black and white) and two CJK characters.
const WIDE_MESSAGE = '收到 😀👍';
const TAB_MESSAGE = 'from my other tab';
const DESKTOP = { width: 880, height: 560 };
const PHONE = { width: 390, height: 844 };
// The relay's secret when it requires signed identities (at least 32 bytes).
const SECRET = 'page-test-secret-0123456789abcdef0123456789';
const STEP_MS = 15000; // bound of every wait on the page or a process

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (err) {
  fail(`playwright-core is not installed (run scripts/install-deps): ${err.message}`);
}
if (!fs.existsSync(opt.chromium)) fail(`${opt.chromium} is missing (run scripts/install-deps)`);

const out = path.resolve(opt.out);
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const db = path.join(out, 'demo-backend.db');

function fail(text) {
  console.error(`FAIL: ${text}`);
  process.exitCode = 1;
  throw new Error(text);
}

function check(ok, text) {
  if (!ok) fail(text);
  console.log(`ok: ${text}`);
}

// ---- processes ------------------------------------------------------------------------------

const children = new Set();

// Starts a process with its output in out/<name>.log; `exited` settles when it ends.
function start(name, cmd, args, env = {}) {
  const log = fs.openSync(path.join(out, `${name}.log`), 'a');
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  child.label = name;
  child.exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig || code)));
  child.on('error', () => {});
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!done) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

function accepts(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
    sock.setTimeout(1000, () => {
      sock.destroy();
      resolve(false);
    });
  });
}

// The ports are fixed. CTest keeps the other tests that take them from running beside this one;
// a previous run's process may still be on its way out, so wait a little before giving up.
async function waitFree(port) {
  const end = Date.now() + STEP_MS;
  while (await accepts(port)) {
    if (Date.now() > end) fail(`port ${port} is held by another process`);
    await sleep(200);
  }
}

// Waits until `child` accepts connections on `port`; fails if it ends first.
async function waitListening(child, port) {
  const end = Date.now() + STEP_MS;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      fail(`${child.label} ended before listening on ${port}; see ${out}/${child.label}.log`);
    }
    if (await accepts(port)) return;
    if (Date.now() > end) fail(`${child.label} does not listen on ${port} after ${STEP_MS} ms`);
    await sleep(100);
  }
}

function startRelay(env = {}) {
  // The settings `make run` gives the demo: every tab of a user, and receipts for the marks.
  return start('relay', opt.relay, [], {
    TRUSTED_ORIGINS: ORIGIN, DEVICES_PER_USER: '4', RECEIPTS: 'on', STORE_UNDELIVERED: 'on',
    ...env,
  });
}

function mintToken(user) {
  return execFileSync(opt['mint-token'], [user, '--ttl', '600'],
                      { encoding: 'utf8', env: { ...process.env, AUTH_HS256_SECRET: SECRET } })
      .trim();
}

function storedHex(sender, receiver) {
  const sql = `SELECT hex(content) FROM messages WHERE sender='${sender}' AND receiver='${receiver}'`;
  return execFileSync('sqlite3', [db, sql], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
}

// ---- page helpers ---------------------------------------------------------------------------

async function newPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(m.text());
  });
  // The 101 answer's headers, as the browser saw them.
  page.handshakes = [];
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketHandshakeResponseReceived', (e) => page.handshakes.push(e.response));
  page.cdp = cdp;
  return page;
}

// A new page at `query` (the sign-in form, or a link that signs in at once).
async function load(context, name, query = '') {
  const page = await newPage(context);
  const answer = await page.goto(`${ORIGIN}/${query}`);
  check(answer.status() === 200, `${name}: the page loads (${answer.status()})`);
  return page;
}

async function openAs(context, user, token = '') {
  const page = await load(context, user);
  await page.fill('#user-id', user);
  if (token) await page.fill('#token', token);
  await page.click('#login button[type=submit]');
  await waitState(page, 'open');
  check(await page.isHidden('#login') && await page.isVisible('#chat'),
        `${user}: the sign-in form gives way to the chat`);
  return page;
}

async function waitState(page, state) {
  try {
    await page.waitForFunction((s) => document.getElementById('status').dataset.state === s,
                               state, { timeout: STEP_MS });
  } catch (err) {
    const now = await page.evaluate(() => `${document.getElementById('status').dataset.state}: ` +
                                          document.getElementById('status').textContent.trim());
    fail(`the page is not ${state} after ${STEP_MS} ms (${now})`);
  }
}

const onlineItem = (user) => `#friends li.online[data-user="${user}"]`;

// Where the text of `selector` wraps to a new line at a point that is not a space, a slash, a
// hyphen or either side of a query's "?": a word or number cut in two. Each as "before|after".
async function badBreaks(page, selector) {
  return page.$eval(selector, (el) => {
    const chars = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; ++i) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getBoundingClientRect();
        if (rect.width > 0) chars.push({ ch: node.data[i], top: rect.top });
      }
    }
    const bad = [];
    for (let i = 1; i < chars.length; ++i) {
      if (chars[i].top <= chars[i - 1].top + 1) continue;
      if (/[ /?-]/.test(chars[i - 1].ch) || chars[i].ch === '?') continue;
      const text = chars.map((c) => c.ch).join('');
      bad.push(`${text.slice(Math.max(0, i - 8), i)}|${text.slice(i, i + 8)}`);
    }
    return bad;
  });
}

// The state line wraps only between words or a URL's parts, and nothing is wider than the page.
async function checkHeader(page, name) {
  const bad = await badBreaks(page, '#state-detail');
  const detail = await page.textContent('#state-detail');
  check(bad.length === 0,
        `${name}: the header's "${detail}" wraps between its parts (${bad.join(', ')})`);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(wide <= 0, `${name}: nothing sticks out of the page sideways (${wide} px)`);
}

// The sign-in card is as tall as its content, not as the window: its height as laid out against
// its height when told to fit its content.
async function checkLoginCard(page, name) {
  const [shown, natural] = await page.$eval('#login', (card) => {
    const height = card.getBoundingClientRect().height;
    card.style.height = 'max-content';
    const fit = card.getBoundingClientRect().height;
    card.style.height = '';
    return [height, fit];
  });
  check(Math.abs(shown - natural) <= 1,
        `${name}: the sign-in card is as tall as its content (${shown} px, content ${natural} px)`);
}

// The fonts that draw the text of `selector`, as {family: glyphs}.
async function fontsOf(page, selector) {
  const { root } = await page.cdp.send('DOM.getDocument');
  const { nodeId } = await page.cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  await page.cdp.send('CSS.enable');
  const { fonts } = await page.cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return Object.fromEntries(fonts.map((f) => [f.familyName, f.glyphCount]));
}

function glyphsIn(fonts, pattern) {
  return Object.entries(fonts).filter(([f]) => pattern.test(f)).reduce((n, [, g]) => n + g, 0);
}

// Each page's screenshot as <prefix><name>.png, and all of them side by side in `board`.
async function shoot(pages, { width = 1800, height = 600, shot = 880, prefix = '',
                              board: boardFile = 'chat.png' } = {}) {
  const shots = [];
  for (const [name, page] of pages) {
    const file = path.join(out, `${prefix}${name}.png`);
    await page.screenshot({ path: file });
    shots.push([name, fs.readFileSync(file).toString('base64')]);
  }
  // The pages side by side in one picture, laid out by the browser itself.
  const board = await pages[0][1].context().newPage();
  await board.setViewportSize({ width, height });
  const html = shots
      .map(([n, b64]) => `<figure><img src="data:image/png;base64,${b64}"><figcaption>${n}` +
                         `</figcaption></figure>`)
      .join('');
  await board.setContent(
      '<style>body{margin:0;display:flex;gap:20px;padding:10px;background:#9aa3b2;' +
      `font:14px sans-serif}figure{margin:0}img{display:block;width:${shot}px;` +
      'box-shadow:0 2px 8px #0005}figcaption{color:#fff;padding:4px 0}</style>' + html);
  await board.screenshot({ path: path.join(out, boardFile) });
  await board.close();
}

// ---- the test -------------------------------------------------------------------------------

let context;
let profile;
try {
  for (const port of [RELAY_PORT, BACKEND_PORT, PAGE_PORT]) await waitFree(port);

  const backend = start('demo-backend', opt.backend, ['--db', db, '--seed', opt.seed]);
  await waitListening(backend, BACKEND_PORT);
  let relay = startRelay();
  await waitListening(relay, RELAY_PORT);
  // The same static server as `make run`.
  const server = start('page-server', '/usr/bin/python3',
                       ['-m', 'http.server', String(PAGE_PORT), '--bind', '127.0.0.1',
                        '--directory', opt.page]);
  await waitListening(server, PAGE_PORT);

  profile = fs.mkdtempSync(path.join(out, 'profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: opt.chromium,
    headless: true,
    viewport: DESKTOP,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
      '--no-first-run', '--no-default-browser-check', '--no-pings', '--no-proxy-server',
      '--disable-domain-reliability', '--disable-client-side-phishing-detection',
      // Every name fails to resolve: the browser can reach 127.0.0.1 and nothing else.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  // The page needs nothing but its own files and the relay: any other request is refused and
  // counted.
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${ORIGIN}/`) || url.startsWith('data:')) return route.continue();
    foreign.push(url);
    return route.abort();
  });

  // The sign-in form, at desktop and at phone size.
  const signIn = await load(context, 'sign-in');
  await checkLoginCard(signIn, 'desktop');
  await signIn.setViewportSize(PHONE);
  await checkLoginCard(signIn, 'phone');

  const alice = await openAs(context, 'alice');
  const bob = await openAs(context, 'bob');

  for (const [user, page] of [['alice', alice], ['bob', bob]]) {
    const h = page.handshakes.at(-1);
    check(h && h.status === 101, `${user}: the relay answers the handshake with 101`);
    const headers = Object.fromEntries(
        Object.entries(h.headers).map(([k, v]) => [k.toLowerCase(), v]));
    check(headers['access-control-allow-origin'] === ORIGIN,
          `${user}: the 101 trusts the page's origin (${headers['access-control-allow-origin']})`);
  }

  await alice.waitForSelector(onlineItem('bob'), { timeout: STEP_MS });
  await bob.waitForSelector(onlineItem('alice'), { timeout: STEP_MS });
  check(true, 'alice and bob each see the other online');

  await alice.click(`${onlineItem('bob')} button`);
  await alice.fill('#text', MESSAGE);
  await alice.press('#text', 'Enter');

  // bob is looking at nobody's conversation: the message shows as unread first.
  await bob.waitForSelector(`${onlineItem('alice')} .unread`, { timeout: STEP_MS });
  await bob.click(`${onlineItem('alice')} button`);
  const got = await bob.textContent('#messages .msg.theirs .text', { timeout: STEP_MS });
  check(got === MESSAGE, `bob shows the message exactly (${JSON.stringify(got)})`);
  const tags = await bob.$$eval('#messages .text *', (els) => els.length);
  check(tags === 0, 'the message is text, not markup');
  const mine = await alice.textContent('#messages .msg.mine .text');
  check(mine === MESSAGE, 'alice shows her own message');

  const want = Buffer.from(MESSAGE, 'utf8').toString('hex').toUpperCase();
  let stored = [];
  for (const end = Date.now() + STEP_MS; Date.now() < end && !stored.includes(want);) {
    stored = storedHex('alice', 'bob');
    if (!stored.includes(want)) await sleep(100);
  }
  check(stored.includes(want), 'the demo backend stored the message byte for byte');

  await bob.fill('#text', 'hi alice, got it');
  await bob.press('#text', 'Enter');
  await alice.waitForFunction(
      () => document.querySelector('#messages .msg.theirs .text')?.textContent === 'hi alice, got it',
      null, { timeout: STEP_MS });
  check(true, 'alice gets bob\'s answer');

  // A reload keeps the tab's session: still bob, connected again, the conversation as it was.
  await bob.reload();
  check(await bob.textContent('#me') === 'bob' && await bob.isHidden('#login'),
        'after a reload bob is still signed in');
  await waitState(bob, 'open');
  const kept = await bob.$$eval('#messages .msg', (els) => els.map((el) => [
    el.className, el.querySelector('.text').textContent,
    el.querySelector('.text').childElementCount,
  ]));
  check(JSON.stringify(kept) ===
            JSON.stringify([['msg theirs', MESSAGE, 0], ['msg mine', 'hi alice, got it', 0]]),
        `bob's conversation with alice is back after the reload, as text (${
          JSON.stringify(kept)})`);
  await alice.waitForSelector(onlineItem('bob'), { timeout: STEP_MS });
  await bob.waitForSelector(onlineItem('alice'), { timeout: STEP_MS });
  check(true, 'alice and bob see each other online again after the reload');

  await alice.fill('#text', WIDE_MESSAGE);
  await alice.press('#text', 'Enter');
  const wide = '#messages .msg.theirs:nth-child(3) .text';
  await bob.waitForSelector(wide, { timeout: STEP_MS });
  check(await bob.textContent(wide) === WIDE_MESSAGE,
        'bob gets the emoji and CJK message after the reload');
  const fonts = await fontsOf(bob, wide);
  check(glyphsIn(fonts, /emoji/i) === 2 && glyphsIn(fonts, /CJK|WenQuanYi|Hei|Han Sans/i) === 2,
        `both emoji in a colour emoji font, both CJK characters in a CJK font (${
          JSON.stringify(fonts)})`);

  // alice in a second tab: both her tabs show the whole conversation, each message its mark.
  const aliceTab = await openAs(context, 'alice');
  await aliceTab.waitForSelector(onlineItem('bob'), { timeout: STEP_MS });
  await aliceTab.click(`${onlineItem('bob')} button`);
  await aliceTab.fill('#text', TAB_MESSAGE);
  await aliceTab.press('#text', 'Enter');
  const markOf = (page, text) => page.waitForFunction(([t]) => {
    const el = [...document.querySelectorAll('#messages .msg.mine')]
                   .find((m) => m.querySelector('.text').textContent === t);
    return el?.querySelector('.mark')?.textContent;
  }, [text], { timeout: STEP_MS }).then((h) => h.jsonValue());
  const tabMark = await markOf(aliceTab, TAB_MESSAGE);
  check(tabMark === '✓✓ delivered', `the second tab marks its message delivered (${tabMark})`);
  await alice.waitForFunction(() => document.querySelector('#peer-title').textContent.includes('bob'));
  const otherMark = await markOf(alice, TAB_MESSAGE);
  check(otherMark === 'another tab',
        `alice's first tab shows the message from her second tab as hers (${otherMark})`);
  const firstMark = await markOf(alice, MESSAGE);
  check(firstMark === '✓✓ delivered', `alice's first message is marked delivered (${firstMark})`);
  await bob.waitForFunction(([t]) => [...document.querySelectorAll('#messages .msg.theirs .text')]
                                         .some((m) => m.textContent === t),
                            [TAB_MESSAGE], { timeout: STEP_MS });
  check(true, 'bob gets the message from alice\'s second tab');

  await shoot([['alice', alice], ['alice, second tab', aliceTab], ['bob', bob]],
              { width: 2720 });
  console.log(`screenshot: ${path.join(out, 'chat.png')}`);
  await aliceTab.close();
  await sleep(500);
  check(await bob.$(onlineItem('alice')) !== null,
        'closing one of alice\'s tabs leaves her online for bob');

  // Phone size: the header's URL wraps between its parts, also one too long for the line.
  for (const [name, page] of [['alice', alice], ['bob', bob]]) {
    await page.setViewportSize(PHONE);
    await checkHeader(page, `${name} at phone size`);
  }
  const longId = 'dave_of_the_night_shift_team';
  const dave = await load(context, longId, `?user=${longId}`);
  await waitState(dave, 'open');
  await dave.setViewportSize(PHONE);
  await checkHeader(dave, `${longId} at phone size`);
  await dave.close();
  await shoot([['sign-in', signIn], ['alice', alice], ['bob', bob]],
              { width: 1250, height: 900, shot: PHONE.width, prefix: 'phone-',
                board: 'phone.png' });
  console.log(`screenshot: ${path.join(out, 'phone.png')}`);
  for (const page of [alice, bob]) await page.setViewportSize(DESKTOP);
  await signIn.close();

  // The pages sign in one after the other, so bob's list holds alice only through his own
  // friend fetch, and her two unregistrations take every occurrence off it. (Two users who
  // register at the same moment can each land in the other's list three times, once by the
  // registration and twice by the fetch, as friend lists name a mutual friend twice; two
  // unregistrations then leave one behind.)
  await alice.close();
  await bob.waitForSelector(onlineItem('alice'), { state: 'detached', timeout: STEP_MS });
  check(true, 'closing alice\'s page takes her off bob\'s list');
  check(await bob.$('#others li[data-user="alice"]') !== null,
        'bob keeps the conversation with alice under earlier conversations');

  // The relay goes away (a stop signal drains it: every client gets 1001) and comes back: the
  // page says so, backs off and reconnects.
  await stop(relay);
  await waitState(bob, 'reconnecting');
  const state = await bob.textContent('#state');
  const detail = await bob.textContent('#state-detail');
  check(/reconnecting in \d+ s/.test(state) && /code 1001/.test(detail),
        `bob says the relay went away: "${state}", "${detail}"`);
  check(!(await bob.isEnabled('#text')), 'bob cannot send meanwhile');
  relay = startRelay();
  await waitListening(relay, RELAY_PORT);
  await waitState(bob, 'open');
  check(true, 'bob reconnects after the relay restart');
  const alice2 = await openAs(context, 'alice');
  await bob.waitForSelector(onlineItem('alice'), { timeout: STEP_MS });
  await alice2.waitForSelector(onlineItem('bob'), { timeout: STEP_MS });
  check(true, 'alice, back on a new page, and bob see each other online again');
  check(await bob.textContent('#messages .msg.theirs .text') === MESSAGE,
        'bob still shows the conversation');


  // Disconnect ends the tab's session: a reload shows the sign-in form, with nothing kept.
  await alice2.click('#logout');
  await alice2.reload();
  check(await alice2.isVisible('#login') && await alice2.isHidden('#chat') &&
            await alice2.inputValue('#user-id') === '' &&
            await alice2.evaluate(() => sessionStorage.length) === 0,
        'after Disconnect a reload shows the sign-in form and keeps nothing');

  // A relay that requires signed identities.
  await bob.close();
  await stop(relay);
  relay = startRelay({ AUTH_HS256_SECRET: SECRET });
  await waitListening(relay, RELAY_PORT);
  const carolToken = mintToken('carol');
  const noToken = await load(context, 'carol without a token', '?user=carol');
  await waitState(noToken, 'reconnecting');
  const refused = await noToken.textContent('#state-detail');
  check(/refused the upgrade/.test(refused) && !noToken.handshakes.some((h) => h.status === 101),
        `without a token the relay refuses carol and the page says why it may be ("${refused}")`);
  await noToken.close();

  const carol = await load(context, 'carol with a token', `?user=carol&token=${carolToken}`);
  await waitState(carol, 'open');
  const shown = await carol.textContent('#state-detail');
  check(carol.handshakes.at(-1)?.status === 101 && !shown.includes(carolToken),
        `with the token from the link carol gets her 101, the header leaves it out ("${shown}")`);
  await carol.setViewportSize(PHONE);
  await checkHeader(carol, 'carol at phone size');

  const aliceSigned = await openAs(context, 'alice', mintToken('alice'));
  check(aliceSigned.handshakes.at(-1)?.status === 101,
        'with the token from the form alice gets her 101');
  await aliceSigned.waitForSelector(onlineItem('carol'), { timeout: STEP_MS });
  await carol.waitForSelector(onlineItem('alice'), { timeout: STEP_MS });
  check(true, 'signed in with tokens, alice and carol see each other online');
  await aliceSigned.reload();
  await waitState(aliceSigned, 'open');
  check(aliceSigned.handshakes.at(-1)?.status === 101,
        'a reload signs alice in again with her token');

  check(foreign.length === 0, `the page asked for nothing else (${foreign.join(', ')})`);
  const errors = [alice, bob, aliceTab, alice2, carol, aliceSigned, signIn, dave]
                     .flatMap((page) => page.errors)
                     .filter((e) => !/WebSocket/.test(e));
  check(errors.length === 0, `no script errors on the pages (${errors.join('; ')})`);
  console.log('1 passed, 0 failed');
} catch (err) {
  if (!process.exitCode) console.error(`FAIL: ${err.stack || err}`);
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  await Promise.all([...children].map(stop));
}
