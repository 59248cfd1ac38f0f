// The first run on this system in chromium: a fresh home folder, the
// application's own install task and components (no stand-ins) fetching
// this system's forms from a loopback release host of ours, and the wizard
// walked through every step to "시작". The release host serves uv's Linux
// archive (whose `uv` is the installer's stand-in tool), the engine's shell
// install script (which lays out the fake engine) and the ".sha256" digest
// beside each. A wrong digest stops the install at uv with its Korean note,
// and "다시 시도" resumes there.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import zlib from 'node:zlib';

import { BRIDGE, Bridge, closeBrowser, openPage, shot, startDiscord, tempDir } from './harness.mjs';

after(closeBrowser);

const BIN = process.env.HALVIK_BIN_DIR || path.dirname(BRIDGE);
const UV_ARCHIVE = 'uv-x86_64-unknown-linux-gnu.tar.gz';

// One ustar entry: a 512-byte header and the padded body.
function tarEntry(name, body, mode, type) {
  const h = Buffer.alloc(512);
  h.write(name, 0, 100);
  h.write(mode.toString(8).padStart(7, '0') + '\0', 100);
  h.write('0000000\0', 108);
  h.write('0000000\0', 116);
  h.write(body.length.toString(8).padStart(11, '0') + '\0', 124);
  h.write('00000000000\0', 136);
  h.write(type, 156);
  h.write('ustar\0' + '00', 257);
  h.fill(' ', 148, 156);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
  const pad = Buffer.alloc((512 - (body.length % 512)) % 512);
  return Buffer.concat([h, body, pad]);
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function postDigest(file, digest = sha256(file)) {
  fs.writeFileSync(file + '.sha256', `${digest}  ${path.basename(file)}\n`);
}

// The release host: fake_download_server over a folder laid out as the
// releases are.
async function releaseHost(root) {
  const uv = path.join(root, 'astral-sh/uv/releases/download/0.11.20', UV_ARCHIVE);
  fs.mkdirSync(path.dirname(uv), { recursive: true });
  const tool = fs.readFileSync(path.join(BIN, 'fake_runtime_tool'));
  const tar = Buffer.concat([
    tarEntry('uv-x86_64-unknown-linux-gnu/', Buffer.alloc(0), 0o755, '5'),
    tarEntry('uv-x86_64-unknown-linux-gnu/uv', tool, 0o755, '0'),
    Buffer.alloc(1024),
  ]);
  fs.writeFileSync(uv, zlib.gzipSync(tar));
  const script = path.join(root, 'orvane-ai/orvane/releases/download/v1.0.0/install.sh');
  fs.mkdirSync(path.dirname(script), { recursive: true });
  fs.writeFileSync(
    script,
    'set -e\nbin="$ORVANE_DATA_DIR/terminal/current/bin"\nmkdir -p "$bin"\n' +
      `cp '${path.join(BIN, 'fake_engine')}' "$bin/orvane"\n`,
  );
  postDigest(script);
  const p = spawn(path.join(BIN, 'fake_download_server'), ['--root', root], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    p.stdout.on('data', (d) => {
      text += String(d);
      const m = /port (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    p.on('exit', () => reject(new Error('release host ended: ' + text)));
  });
  return {
    uv,
    base: `http://127.0.0.1:${port}/files`,
    stop: () =>
      new Promise((r) => {
        p.once('exit', r);
        p.stdin.end();
      }),
  };
}

test('first run on Linux: folder under home, the real install from the release host, every step to 시작', async (t) => {
  const work = tempDir('halvik-first-run-');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  // The program with the voice worker's source beside it.
  const app = path.join(work, 'app');
  const src = path.join(app, 'python-src', 'voice_worker');
  fs.mkdirSync(src, { recursive: true });
  for (const f of ['requirements.txt', 'requirements-brain.txt', 'melo_child.py']) fs.writeFileSync(path.join(src, f), '# ' + f + '\n');
  const program = path.join(app, 'halvik-ui-bridge');
  fs.copyFileSync(BRIDGE, program);
  fs.chmodSync(program, 0o755);
  const host = await releaseHost(path.join(work, 'release'));
  t.after(() => host.stop());
  // A wrong digest beside uv's archive first.
  postDigest(host.uv, 'c'.repeat(64));
  const discord = await startDiscord();
  t.after(() => discord.stop());
  const bridge = await Bridge.start({
    program,
    args: ['--discord-api', discord.url],
    extraEnv: { HALVIK_INSTALL_SOURCE: host.base, FAKE_TOOL_LOG: '' },
  });
  t.after(() => bridge.stop());
  const page = await openPage(bridge);
  t.after(() => page.closeAll());

  // 0: the folder, suggested in the fresh home folder.
  await page.waitForSelector('[data-step="0"]');
  const home = bridge.root;
  const suggested = path.join(home, 'HalvikBot');
  assert.equal(await page.inputValue('[data-field=path]'), suggested);
  assert.equal(await page.getAttribute('[data-field=path]', 'placeholder'), '예: ' + suggested);
  const text = await page.locator('#wizard').textContent();
  assert.doesNotMatch(text, /[A-Z]:\\|\.exe|PowerShell|win64/);
  await shot(page, 'first-run-0-folder');
  await page.click('text=이 폴더 사용');
  await page.waitForSelector('[data-step="1"]');
  bridge.dataDir = suggested;
  assert.ok(fs.existsSync(path.join(suggested, 'config')));

  // 1: the PC check.
  await page.click('[data-step="1"] .nav-row button.primary');
  await page.waitForSelector('[data-step="2"] .install-row');

  // 2: the install. The browser row is the system's chromium, done at once.
  assert.match(await page.locator('[data-install=browser] .badge').textContent(), /완료/);
  await shot(page, 'first-run-2-model');
  await page.click('text=설치 시작');
  await page.waitForSelector('[data-install=uv] .badge:text("실패")', { timeout: 60000 });
  const note = await page.locator('[data-install=uv]').textContent();
  assert.match(note, /받은 uv-x86_64-unknown-linux-gnu\.tar\.gz의 체크섬이 게시된 값과 다릅니다/);
  assert.equal(fs.existsSync(path.join(suggested, 'runtime', 'uv')), false, 'nothing unpacked');
  assert.equal(await page.locator('[data-step="2"] .nav-row button.primary').isEnabled(), false);
  await shot(page, 'first-run-2-wrong-digest');
  postDigest(host.uv);
  await page.click('text=다시 시도');
  await page.waitForSelector('[data-step="2"] button:text("설치됨")', { timeout: 120000 });
  const rows = await page.locator('[data-step="2"] .install-row .badge').allTextContents();
  assert.deepEqual(rows, Array(8).fill('완료'));
  assert.equal(bridge.readSettings().voiceWorker.python, path.join(suggested, 'runtime/venvs/worker/bin/python'));
  assert.equal(bridge.readSettings().voiceWorker.cwd, path.join(app, 'python-src'));
  await page.click('[data-step="2"] .nav-row button.primary');

  // 3 to 6: the bot, the server, the wake words, the start.
  await page.waitForSelector('[data-step="3"]');
  await page.fill('[data-field=token]', 'good-token');
  await page.click('text=연결 확인');
  await page.waitForSelector('[data-answer=token] dl');
  await page.click('text=다음');
  await page.waitForSelector('[data-step="4"]');
  await page.selectOption('[data-field=guild]', '333333333333333333');
  await page.click('text=다음');
  await page.waitForSelector('[data-step="5"]');
  await page.fill('[data-field=wakeWords]', '할비크');
  await page.click('text=다음');
  await page.waitForSelector('[data-step="6"]');
  await page.click('[data-step="6"] button.primary');
  await page.waitForSelector('#layout:not([hidden]) [data-screen="dashboard"] .badge');
  assert.equal((await bridge.value('app_status')).firstRun, false);
  await shot(page, 'first-run-dashboard');
  assert.deepEqual(page.errors, []);
});
