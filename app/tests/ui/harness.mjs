// What the browser suite's cases share: a halvik-ui-bridge with a real
// AdminApi over a fresh location file and data folder, chromium through
// playwright-core, screenshots, and the answer of commands that are not
// built yet.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const NOT_READY = '이 기능은 아직 준비되지 않았습니다';
export const VIEWPORT = { width: 1200, height: 820 };

const env = process.env;
export const BRIDGE = env.HALVIK_UI_BRIDGE || path.resolve('build/bin/halvik-ui-bridge');
export const HISTORY_TOOL = env.HALVIK_UI_HISTORY_TOOL || '';
export const DISCORD_PEER = env.HALVIK_UI_DISCORD || '';
export const SHOTS = env.HALVIK_UI_SHOTS || path.join(os.tmpdir(), 'halvik-ui-screenshots');
const CHROMIUM = env.HALVIK_CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (d) => {
      text += String(d);
      const at = text.indexOf('\n');
      if (at >= 0) {
        stream.off('data', onData);
        resolve(text.slice(0, at).trim());
      }
    };
    stream.on('data', onData);
    stream.on('end', () => reject(new Error('ended before its first line: ' + text)));
  });
}

// One bridge process: its own configuration folder and location file, and
// (with `data`) a data folder chosen through the real folder_choose.
export class Bridge {
  static async start({ data = false, finished = false, setup = null, extraEnv = {}, args = [], program = BRIDGE } = {}) {
    const root = tempDir('halvik-ui-');
    const b = new Bridge();
    b.root = root;
    b.location = path.join(root, 'appdata', 'location.json');
    b.dataDir = path.join(root, 'data');
    const childEnv = {
      ...env,
      APPDATA: path.join(root, 'appdata'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
      HOME: root,
      TZ: 'Asia/Seoul',
      ASAN_OPTIONS: 'detect_leaks=0',
      ...extraEnv,
    };
    delete childEnv.HALVIK_DATA_DIR;
    b.proc = spawn(program, ['--location', b.location, ...args], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    b.stderr = '';
    b.proc.stderr.on('data', (d) => {
      b.stderr += String(d);
    });
    b.url = await firstLine(b.proc.stdout);
    b.base = b.url.slice(0, b.url.indexOf('/#'));
    b.token = b.url.slice(b.url.indexOf('token=') + 6);
    if (data) {
      const r = await b.call('folder_choose', { path: b.dataDir });
      if (!r.ok) throw new Error('folder_choose: ' + r.error);
      if (finished) b.writeSetup({ done: true, step: 6 });
      if (setup) b.writeSetup(setup);
    }
    return b;
  }

  // POST /api/{command}: the bridge's {ok, value, error}.
  async call(command, args = {}) {
    const res = await fetch(`${this.base}/api/${command}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-admin-token': this.token },
      body: JSON.stringify(args),
    });
    return res.json();
  }

  async value(command, args = {}) {
    const r = await this.call(command, args);
    if (!r.ok) throw new Error(`${command}: ${r.error}`);
    return r.value;
  }

  writeSetup(progress) {
    fs.mkdirSync(path.join(this.dataDir, 'config'), { recursive: true });
    fs.writeFileSync(path.join(this.dataDir, 'config', 'setup.json'), JSON.stringify(progress));
  }

  readSettings() {
    const p = path.join(this.dataDir, 'config', 'settings.json');
    return fs.existsSync(p) ? JSON.parse(fs.readFileSync(p, 'utf8')) : {};
  }

  async stop() {
    if (this.proc.exitCode === null) {
      const ended = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// Skips the case (and answers false) while `command` answers that it is not
// built yet; the case then runs as soon as the command exists.
export async function needs(t, bridge, command, args = {}) {
  const r = await bridge.call(command, args);
  if (!r.ok && r.error === NOT_READY) {
    t.skip(`${command} is not built yet`);
    return false;
  }
  return true;
}

let browser = null;

export async function launch() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // The browser's own texts (date fields) in Korean, as on a Korean PC.
      env: { ...process.env, LANG: 'ko_KR.UTF-8', LANGUAGE: 'ko' },
      args: ['--no-sandbox', '--disable-gpu', '--lang=ko-KR', '--font-render-hinting=none'],
    });
  }
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// A page on the bridge's address; page errors are collected in `errors`.
export async function openPage(bridge, { init, hash } = {}) {
  const b = await launch();
  const context = await b.newContext({ viewport: VIEWPORT, locale: 'ko-KR', timezoneId: 'Asia/Seoul' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: bridge.base });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e && e.stack ? e.stack : e)));
  if (init) await page.addInitScript(init);
  await page.goto(hash ? bridge.base + '/#' + hash : bridge.url);
  page.closeAll = () => context.close();
  return page;
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  // Wait for the fonts so the Korean text is drawn as a person sees it.
  await page.evaluate(() => document.fonts.ready);
  // Let transitions (the toast's fade) end.
  await page.waitForTimeout(250);
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// Runs SQL on a history database through the helper program.
export function sql(db, text) {
  return new Promise((resolve, reject) => {
    const p = spawn(HISTORY_TOOL, [db], { stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => {
      err += String(d);
    });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('history tool: ' + err))));
    p.stdin.end(text);
  });
}

export const HISTORY_SCHEMA = `
CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY, ts REAL, kind TEXT, channel_id TEXT NOT NULL,
  author_id TEXT, author_name TEXT, to_id TEXT, text TEXT, norm TEXT);
CREATE TABLE IF NOT EXISTS traces (id INTEGER PRIMARY KEY, ts REAL, via TEXT, channel_id TEXT, user_id TEXT,
  question TEXT, answer TEXT, ms INTEGER, steps TEXT);
`;

// The fake Discord peer; `url` is its REST address.
export async function startDiscord() {
  const p = spawn(DISCORD_PEER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = await firstLine(p.stdout);
  return {
    url,
    stop: () =>
      new Promise((r) => {
        p.once('exit', r);
        p.stdin.end();
      }),
  };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Toast text and kind as the page shows it now.
export async function toastNow(page) {
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, shown: t.classList.contains('show'), bad: t.classList.contains('bad') };
  });
}

export async function waitToast(page, text, { bad } = {}) {
  await page.waitForFunction(
    ([want]) => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && t.textContent.includes(want);
    },
    [text],
    { timeout: 10000 },
  );
  const now = await toastNow(page);
  if (bad !== undefined && now.bad !== bad) throw new Error(`toast "${now.text}" bad=${now.bad}, wanted ${bad}`);
  return now;
}
