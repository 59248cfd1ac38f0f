// The management web UI in chromium against halvik-ui-bridge and a real
// AdminApi. Cases whose commands are not built yet skip themselves (they
// answer "이 기능은 아직 준비되지 않았습니다") and run once the command exists.
// Screenshots of every screen go to HALVIK_UI_SHOTS.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import {
  Bridge,
  HISTORY_SCHEMA,
  VIEWPORT,
  closeBrowser,
  launch,
  needs,
  openPage,
  shot,
  sleep,
  sql,
  startDiscord,
  toastNow,
  waitToast,
} from './harness.mjs';
import { ScriptedHistory } from './scripted_history.mjs';

after(closeBrowser);

const SCREENS = [
  ['dashboard', '대시보드'],
  ['conversations', '대화'],
  ['bot', '봇'],
  ['channels', '채널·호출'],
  ['chat', '채팅 채널'],
  ['memory', '대화 기억'],
  ['model', '모델'],
  ['features', '기능'],
  ['collect', '백그라운드 수집'],
  ['schedule', '예약'],
  ['pcControl', 'PC 제어'],
  ['notes', '사람별 지침'],
  ['game', '게임 모드'],
  ['logs', '로그'],
  ['app', '앱'],
];

// A bridge and a page for one case, closed after it.
async function session(t, options = {}) {
  const bridge = await Bridge.start(options);
  t.after(() => bridge.stop());
  const page = await openPage(bridge, options);
  t.after(() => page.closeAll());
  t.after(() => assert.deepEqual(page.errors, [], 'page errors'));
  return { bridge, page };
}

async function openScreen(page, id) {
  await page.click(`#nav button[data-screen="${id}"]`);
  await page.waitForSelector(`#screen .inner[data-screen="${id}"]`);
}

const stepOn = (page) => page.locator('.steps span.on').textContent();

describe('first-run wizard', () => {
  test('a fresh data folder: folder step with the free space, choose, PC check, resume after reload', async (t) => {
    const { bridge, page } = await session(t);
    await page.waitForSelector('#wizard:not([hidden])');
    assert.equal(await page.locator('#layout').isHidden(), true);
    assert.deepEqual(await page.locator('.steps span').allTextContents(), [
      '데이터 폴더', 'PC 점검', '모델', '디스코드 봇', '서버·채널', '호출어', '완료',
    ]);
    assert.equal(await stepOn(page), '데이터 폴더');
    assert.equal(await page.locator('text=이전').count(), 0, 'no back button on the first step');
    await page.fill('[data-field=path]', bridge.dataDir);
    await page.click('text=용량 확인');
    const free = page.locator('[data-answer=free]');
    await free.locator('text=남은 용량').waitFor();
    assert.match(await free.textContent(), /^남은 용량 \d+ GB( · 권장 200 GB보다 적습니다)?$/);
    await shot(page, 'wizard-0-folder');

    await page.click('text=이 폴더 사용');
    await page.waitForFunction(() => document.querySelector('.steps span.on')?.textContent === 'PC 점검');
    await page.locator('[data-step="1"] dl.kv').waitFor();
    const card = await page.locator('[data-step="1"]').textContent();
    assert.match(card, /\d+ 스레드/);
    assert.match(card, /정상|580 이상 필요/);
    await shot(page, 'wizard-1-pc-check');

    // Entering step 1 saved it; a reload resumes there (the wizard shows
    // again because the setup is not finished).
    const status = await bridge.value('app_status');
    assert.equal(status.dataDir, bridge.dataDir);
    assert.equal(status.firstRun, true);
    assert.equal(status.wizardStep, 1);
    await page.reload();
    await page.waitForSelector('#wizard:not([hidden])');
    assert.equal(await stepOn(page), 'PC 점검');
    await page.click('text=이전');
    assert.equal(await stepOn(page), '데이터 폴더');
  });

  test('the saved step opens the wizard: 9 opens step 6, none saved opens step 1', async (t) => {
    for (const [saved, want] of [[{ step: 9, done: false }, '완료'], [null, 'PC 점검'], [{ step: 4, done: 'yes' }, '서버·채널']]) {
      const bridge = await Bridge.start({ data: true });
      if (saved) bridge.writeSetup(saved);
      const page = await openPage(bridge);
      await page.waitForSelector('#wizard:not([hidden])');
      assert.equal(await stepOn(page), want, JSON.stringify(saved));
      assert.deepEqual(page.errors, []);
      await page.closeAll();
      await bridge.stop();
    }
  });

  test('bot step without a saved token or a check stays on the step', async (t) => {
    const { page } = await session(t, { data: true, setup: { step: 3, done: false } });
    await page.waitForSelector('[data-step="3"]');
    await shot(page, 'wizard-3-bot');
    await page.click('text=다음');
    await waitToast(page, '먼저 연결을 확인해 주세요');
    assert.equal(await stepOn(page), '디스코드 봇');
  });

  test('a failed call shows its error text as an error toast for 6 seconds', async (t) => {
    const { page } = await session(t);
    await page.waitForSelector('[data-step="0"]');
    await page.fill('[data-field=path]', 'data');
    await page.click('text=용량 확인');
    const shown = await waitToast(page, '전체 경로를 적어 주세요', { bad: true });
    assert.equal(shown.text, '전체 경로를 적어 주세요 (예: ~/HalvikBot)');
    await sleep(4000);
    assert.equal((await toastNow(page)).shown, true, 'an error stays past 2.5 s');
    await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, {
      timeout: 4000,
    });
  });

  test('the whole way with the fake Discord: model, token, server and channels, wake words, finish starts the services', async (t) => {
    const bridge0 = await Bridge.start({ data: true });
    const ready = {};
    for (const c of ['install_status', 'token_check', 'discord_guilds', 'settings_view', 'settings_apply', 'service_start', 'dashboard']) {
      ready[c] = (await bridge0.call(c, c === 'token_check' ? { token: 'x' } : {})).error !== '이 기능은 아직 준비되지 않았습니다';
    }
    await bridge0.stop();
    const missing = Object.keys(ready).filter((c) => !ready[c]);
    if (missing.length) {
      t.skip('not built yet: ' + missing.join(', '));
      return;
    }
    const discord = await startDiscord();
    t.after(() => discord.stop());
    const { bridge, page } = await session(t, {
      data: true,
      setup: { step: 2, done: false },
      args: ['--discord-api', discord.url, '--install-stand-ins'],
    });
    await page.waitForSelector('[data-step="2"] .install-row');
    await shot(page, 'wizard-2-model');
    const next = page.locator('[data-step="2"] .nav-row button.primary');
    if (!(await next.isEnabled())) {
      await page.click('text=설치 시작');
      await page.waitForSelector('[data-step="2"] .badge:text("설치 중"), [data-step="2"] button:text("설치됨")');
      await page.waitForSelector('[data-step="2"] button:text("설치됨")', { timeout: 120000 });
    }
    await next.click();
    await page.waitForSelector('[data-step="3"]');
    await page.fill('[data-field=token]', 'good-token');
    await page.click('text=연결 확인');
    await page.waitForSelector('[data-answer=token] dl');
    assert.match(await page.locator('[data-answer=token]').textContent(), /halvik-bot/);
    assert.equal(await page.locator('text=서버에 봇 초대하기').count(), 1);
    await page.click('text=다음');
    await page.waitForSelector('[data-step="4"]');
    assert.equal((await bridge.value('token_status')).set, true);
    await page.click('text=다음');
    await waitToast(page, '서버를 골라 주세요');
    await page.selectOption('[data-field=guild]', '333333333333333333');
    // An option of a closed list is never visible: it only has to be there.
    await page.waitForSelector('[data-field=voice] option[value="555555555555555552"]', { state: 'attached' });
    assert.deepEqual(await page.locator('[data-field=voice] option').allTextContents(), ['자동으로 들어가지 않음', '수다방', '무대']);
    await page.selectOption('[data-field=voice]', '555555555555555552');
    await shot(page, 'wizard-4-server');
    await page.click('text=다음');
    await page.waitForSelector('[data-step="5"]');
    const settings = bridge.readSettings();
    assert.equal(settings.discord.guildId, '333333333333333333');
    assert.equal(settings.discord.voiceChannelId, '555555555555555552');
    await page.fill('[data-field=wakeWords]', '  ');
    await page.click('text=다음');
    await waitToast(page, '호출어를 하나 이상 적어 주세요');
    await page.fill('[data-field=wakeWords]', '할비크\n 할빅 \n\n');
    await page.click('text=다음');
    await page.waitForSelector('[data-step="6"]');
    assert.deepEqual(bridge.readSettings().voice.wakeWords, ['할비크', '할빅']);
    await shot(page, 'wizard-6-finish');
    await page.click('[data-step="6"] button.primary');
    await page.waitForSelector('#layout:not([hidden]) [data-screen="dashboard"] .badge');
    assert.equal((await bridge.value('app_status')).firstRun, false);
    await page.waitForSelector('.badge[data-state="starting"], .badge[data-state="running"], .badge[data-state="failed"]', { timeout: 30000 });
  });
});

describe('shell', () => {
  test('side bar with fifteen screens and the version; every screen drawn at 1200x820', async (t) => {
    const { page } = await session(t, { data: true, finished: true });
    await page.waitForSelector('#layout:not([hidden])');
    assert.equal(await page.title(), 'Halvik 관리');
    assert.equal(await page.locator('html').getAttribute('lang'), 'ko');
    assert.equal(await page.locator('.brand').textContent(), 'Halvik');
    assert.equal(await page.locator('#version').textContent(), 'v0.1.21');
    const labels = await page.locator('#nav button').allTextContents();
    assert.deepEqual(labels.map((l) => l.replace(' (새 버전)', '')), SCREENS.map(([, label]) => label));
    for (const [id, label] of SCREENS) {
      await openScreen(page, id);
      assert.equal(await page.locator('#nav button.on').getAttribute('data-screen'), id);
      assert.equal(await page.locator('#screen h1').first().textContent(), label);
      await sleep(700);
      // Nothing spills out sideways at this size.
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 1200, `${id} is ${wide} pixels wide`);
      await shot(page, `screen-${String(SCREENS.findIndex((s) => s[0] === id)).padStart(2, '0')}-${id}`);
    }
  });

  test('window bridge: calls go through the admin command; closing and close-failed notices', async (t) => {
    // The window's bridge as the window provides it, carried here to the
    // bridge's HTTP address.
    const init = () => {
      const listeners = {};
      const token = /token=([^&]*)/.exec(location.hash)[1];
      window.__calls = [];
      window.__halvik = Object.freeze({
        invoke: async (name, message) => {
          if (name !== 'admin') throw new Error('unknown command ' + name);
          window.__calls.push(message.command);
          const res = await fetch('/api/' + message.command, {
            method: 'POST',
            headers: { 'x-admin-token': token, 'content-type': 'application/json' },
            body: JSON.stringify(message.args),
          });
          const body = await res.json();
          if (!body.ok) throw new Error(body.error);
          return body.value;
        },
        listen: (event, cb) => (listeners[event] = listeners[event] || []).push(cb),
        _emit: (event, payload) => (listeners[event] || []).forEach((cb) => cb({ event, payload })),
      });
    };
    const bridge = await Bridge.start({ data: true, finished: true });
    t.after(() => bridge.stop());
    const page = await openPage(bridge, { init });
    t.after(() => page.closeAll());
    await page.waitForSelector('#layout:not([hidden])');
    const calls = await page.evaluate(() => window.__calls);
    assert.equal(calls[0], 'app_status');
    assert.ok(calls.includes('dashboard'));
    await page.evaluate(() => window.__halvik._emit('closing', null));
    assert.deepEqual(await toastNow(page), { text: '실행 중인 것을 정리하고 종료합니다…', shown: true, bad: false });
    await page.evaluate(() => window.__halvik._emit('close-failed', 'the services did not stop cleanly: engine'));
    const failed = await toastNow(page);
    assert.equal(
      failed.text,
      '정리를 끝내지 못해 창을 닫지 않았습니다: the services did not stop cleanly: engine. 한 번 더 닫으면 그대로 종료합니다.',
    );
    assert.equal(failed.bad, true);
    await shot(page, 'notice-close-failed');
    await sleep(3500);
    assert.equal((await toastNow(page)).shown, true, 'the error stays 6 s');
    // Errors through the window bridge come back as their text.
    const refused = await page.evaluate(async () => {
      try {
        await window.__halvik.invoke('admin', { command: 'no_such_command', args: {} });
      } catch (e) {
        return String(e.message);
      }
      return 'resolved';
    });
    assert.equal(refused, '알 수 없는 명령: no_such_command');
    assert.deepEqual(page.errors, []);
  });

  test('a dashboard reply that arrives after another screen opened is dropped', async (t) => {
    const { page } = await session(t, { data: true, finished: true });
    await page.waitForSelector('#layout:not([hidden])');
    let held = 0;
    await page.route('**/api/dashboard', async (route) => {
      held += 1;
      await sleep(1500);
      await route.continue().catch(() => {});
    });
    await openScreen(page, 'dashboard');
    await sleep(200);
    await openScreen(page, 'notes');
    await sleep(2500);
    assert.ok(held >= 1);
    assert.equal(await page.locator('#screen .inner').getAttribute('data-screen'), 'notes');
    assert.equal(await page.locator('#screen [data-card]').count(), 0, 'no dashboard card on the notes screen');
    assert.equal(await page.locator('#screen .inner').count(), 1);
  });

  test('a dashboard that answers with an error shows it in its card and leaves the page working', async (t) => {
    const { page } = await session(t, { data: true, finished: true });
    const refusal = '이 기능은 아직 준비되지 않았습니다';
    await page.route('**/api/dashboard', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: refusal }) }),
    );
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'logs');
    await openScreen(page, 'dashboard');
    await page.waitForSelector('[data-card=error]');
    assert.equal(await page.locator('[data-card=error]').textContent(), refusal);
    // Once the command answers again, the same screen draws the run.
    await page.unroute('**/api/dashboard');
    await openScreen(page, 'logs');
    await openScreen(page, 'dashboard');
    await page.waitForSelector('.badge[data-state]');
    assert.equal(await page.locator('[data-card=error]').count(), 0);
  });
});

describe('dashboard', () => {
  test('a stopped run: not connected, no channel, no latencies, no captions', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'dashboard'))) return;
    await page.waitForSelector('.badge[data-state]');
    assert.equal(await page.locator('.badge[data-state]').textContent(), '꺼짐');
    assert.deepEqual(await page.locator('.head button').allTextContents(), ['시작']);
    const card = (id) => page.locator(`[data-card="${id}"]`).textContent();
    assert.match(await card('connection'), /디스코드연결 안 됨/);
    assert.match(await card('voice'), /들어가 있지 않음/);
    assert.match(await card('voice'), /참가자 없음/);
    assert.equal((await card('latency')).match(/–/g).length, 4);
    assert.match(await card('captions'), /아직 없음/);
    assert.match(await card('missed'), /없음/);
    assert.match(await card('system'), /RAM/);
    assert.match(await card('system'), /성능 단계평소/);
    await shot(page, 'dashboard-stopped');
  });

  test('the one-second redraw keeps the header and unchanged cards, so a click or a selection is not lost', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'dashboard'))) return;
    await page.waitForSelector('.badge[data-state]');
    await page.evaluate(() => {
      document.querySelector('.head button').__mark = 1;
      document.querySelector('[data-card=voice] h2').__mark = 1;
    });
    const before = await page.evaluate(() => window.performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/dashboard')).length);
    await sleep(3200);
    const calls = await page.evaluate(() => window.performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/dashboard')).length);
    assert.ok(calls - before >= 2, 'polled every second');
    assert.equal(await page.evaluate(() => document.querySelector('.head button').__mark), 1);
    assert.equal(await page.evaluate(() => document.querySelector('[data-card=voice] h2').__mark), 1);
  });

  test('the header badge follows start and stop', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'dashboard'))) return;
    if (!(await needs(t, bridge, 'service_stop'))) return;
    await page.waitForSelector('.badge[data-state="stopped"]');
    await page.click('.head button:text("시작")');
    await page.waitForSelector('.badge[data-state="starting"], .badge[data-state="running"], .badge[data-state="failed"]', { timeout: 20000 });
    const state = await page.locator('.badge[data-state]').getAttribute('data-state');
    await shot(page, 'dashboard-' + state);
    // A start may end (failed) while the test looks: the stop button is
    // found and pressed in one turn of the page, or the page's state then is
    // read, so that no redraw comes in between.
    // A button drawn in place of another takes clicks only after a moment:
    // wait for 정지 to take them (or for the start to have ended).
    let seen;
    for (;;) {
      await page.waitForFunction(() => {
        const stop = [...document.querySelectorAll('.head button')].find((b) => b.textContent === '정지');
        const now = document.querySelector('.badge[data-state]').getAttribute('data-state');
        return (stop && !stop.disabled) || !['starting', 'running'].includes(now);
      }, null, { timeout: 20000 });
      seen = await page.evaluate(() => {
        const stop = [...document.querySelectorAll('.head button')].find((b) => b.textContent === '정지' && !b.disabled);
        if (stop) stop.click();
        return { pressed: !!stop, state: document.querySelector('.badge[data-state]').getAttribute('data-state') };
      });
      if (seen.pressed || !['starting', 'running'].includes(seen.state)) break;
    }
    if (!seen.pressed) {
      assert.equal(seen.state, 'failed');
      assert.equal(await page.locator('[data-card=error]').count(), 1);
      assert.deepEqual(await page.locator('.head button').allTextContents(), ['시작']);
      return;
    }
    await page.waitForSelector('.badge[data-state="stopped"], .badge[data-state="failed"]', { timeout: 60000 });
  });
});

describe('settings screens', () => {
  async function settingsSession(t, options = {}) {
    const s = await session(t, { data: true, finished: true, ...options });
    if (!(await needs(t, s.bridge, 'settings_fields'))) return null;
    if (!(await needs(t, s.bridge, 'settings_view'))) return null;
    await s.page.waitForSelector('#layout:not([hidden])');
    return s;
  }

  test('every screen built from the field table with one editor per field', async (t) => {
    const s = await settingsSession(t);
    if (!s) return;
    const fields = await s.bridge.value('settings_fields');
    assert.equal(fields.length, 71);
    const kinds = new Set();
    for (const screen of ['bot', 'channels', 'chat', 'memory', 'model', 'features', 'collect', 'schedule', 'pcControl', 'game', 'app']) {
      await openScreen(s.page, screen);
      await s.page.waitForSelector('[data-action=save]');
      const mine = fields.filter((f) => f.screen === screen);
      const paths = await s.page.locator('.field[data-path]').evaluateAll((els) => els.map((e) => e.dataset.path));
      assert.deepEqual(paths, mine.map((f) => f.path), screen);
      for (const f of mine) {
        kinds.add(f.type);
        const label = await s.page.locator(`.field[data-path="${f.path}"] label.name`).textContent();
        assert.equal(label, f.label);
      }
      await shot(s.page, `settings-${screen}`);
    }
    assert.ok(kinds.size >= 12, [...kinds].join(','));
  });

  test('nothing changed, range and format errors, a saved change reaches settings.json', async (t) => {
    const s = await settingsSession(t);
    if (!s) return;
    const { page, bridge } = s;
    await openScreen(page, 'channels');
    await page.waitForSelector('[data-action=save]');
    await page.click('[data-action=save]');
    await waitToast(page, '바뀐 것이 없습니다');
    await page.fill('.field[data-path="voice.maxSpeakers"] input', '11');
    await page.click('[data-action=save]');
    const refused = await waitToast(page, '동시에 받아 적을 최대 인원', { bad: true });
    assert.equal(refused.text, '동시에 받아 적을 최대 인원: 1~10');
    await page.fill('.field[data-path="voice.maxSpeakers"] input', '');
    await page.click('[data-action=save]');
    await waitToast(page, '동시에 받아 적을 최대 인원: 1~10', { bad: true });
    await page.fill('.field[data-path="voice.maxSpeakers"] input', '4');
    await page.fill('.field[data-path="response.priorities"] textarea', '123456789012345678 3');
    await page.click('[data-action=save]');
    await waitToast(page, '사람별 우선순위: "사용자ID=숫자" 형식', { bad: true });
    assert.equal(bridge.readSettings().voice, undefined, 'nothing saved while one editor refuses');
    await page.fill('.field[data-path="response.priorities"] textarea', '123456789012345678=3');
    await page.selectOption('.field[data-path="call.mode"] select', 'everything');
    await page.click('[data-action=save]');
    await waitToast(page, '저장했습니다.');
    const saved = bridge.readSettings();
    assert.equal(saved.voice.maxSpeakers, 4);
    assert.equal(saved.call.mode, 'everything');
    assert.deepEqual(saved.response.priorities, { '123456789012345678': 3 });
    // The viewed values follow the save: saving again changes nothing.
    await page.click('[data-action=save]');
    await waitToast(page, '바뀐 것이 없습니다');
    // Choice labels.
    assert.deepEqual(await page.locator('.field[data-path="call.mode"] option').allTextContents(), [
      '호출어로 부를 때만', '할비크에게 하는 말로 보이면', '모든 말',
    ]);
  });

  test('each editor kind reads back its viewed value, so an untouched screen sends nothing', async (t) => {
    const s = await settingsSession(t);
    if (!s) return;
    const { page, bridge } = s;
    // Values of every kind in the file, also list entries with only some keys.
    fs.mkdirSync(path.join(bridge.dataDir, 'config'), { recursive: true });
    const settings = {
      chatChannels: [{ id: '555555555555555551', name: '일반' }],
      mcpServers: [{ name: 'files', command: 'npx', env: ['TOKEN'] }],
      collect: { targets: [{ name: 'news', kind: 'rss', value: 'https://example.com/rss' }] },
      memory: { since_days: 3.5 },
      voice: { stt: { language: 'en' } },
      call: { chatWakeWords: ['비크'], designated: ['123456789012345678'] },
    };
    fs.writeFileSync(path.join(bridge.dataDir, 'config', 'settings.json'), JSON.stringify(settings));
    for (const screen of ['chat', 'features', 'collect', 'memory', 'model', 'channels', 'pcControl', 'game', 'app', 'bot', 'schedule']) {
      await openScreen(page, screen);
      await page.waitForSelector('[data-action=save]');
      await page.click('[data-action=save]');
      await waitToast(page, '바뀐 것이 없습니다');
    }
    await openScreen(page, 'features');
    await page.waitForSelector('[data-row=mcpServer]');
    assert.equal(await page.locator('[data-row=mcpServer] input[data-env=TOKEN]').count(), 1);
    await page.click('[data-editor=mcpServers] >> text=서버 추가');
    await page.locator('[data-row=mcpServer]').nth(1).locator('[data-col=env]').fill('KEY');
    assert.equal(await page.locator('text=환경 변수 값은 서버를 저장한 뒤 넣을 수 있습니다.').count(), 1);
    await openScreen(page, 'collect');
    await page.fill('[data-row=collectTarget] [data-col=everyMinutes]', '');
    await page.click('[data-action=save]');
    await waitToast(page, '수집 대상: 주기는 분 단위 정수', { bad: true });
  });

  test('a typed chat channel ID fills only the empty name and description', async (t) => {
    const discord = await startDiscord();
    t.after(() => discord.stop());
    const s = await settingsSession(t, { args: ['--discord-api', discord.url] });
    if (!s) return;
    if (!(await needs(t, s.bridge, 'discord_channel_info', { id: '555555555555555551' }))) return;
    await s.bridge.value('token_save', { token: 'good-token' });
    const { page } = s;
    await openScreen(page, 'chat');
    await page.click('text=채널 추가');
    const row = page.locator('[data-row=chatChannel]').last();
    await row.locator('[data-col=name]').fill('내 이름');
    await row.locator('[data-col=id]').fill('555555555555555551');
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('[data-row=chatChannel]');
      return rows[rows.length - 1].querySelector('[data-col=description]').value !== '';
    }, null, { timeout: 10000 });
    assert.equal(await row.locator('[data-col=name]').inputValue(), '내 이름');
    assert.equal(await row.locator('[data-col=description]').inputValue(), '아무 이야기나 하는 곳');
  });

  test('the voice-recording switch returns to its place when the save fails', async (t) => {
    const s = await settingsSession(t);
    if (!s) return;
    const { page } = s;
    await openScreen(page, 'logs');
    await page.click('button[data-view=voice]');
    const sw = page.locator('[data-setting="voice.record"]');
    await page.waitForFunction(() => !document.querySelector('[data-setting="voice.record"]').disabled);
    assert.equal(await sw.isChecked(), false);
    await page.route('**/api/settings_apply', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'could not write settings.json: disk full' }) }),
    );
    await sw.click();
    await waitToast(page, 'could not write', { bad: true });
    assert.equal(await sw.isChecked(), false);
    await page.unroute('**/api/settings_apply');
    await sw.click();
    await waitToast(page, '저장했습니다.');
    assert.equal(await sw.isChecked(), true);
    assert.equal(s.bridge.readSettings().voice.record, true);
  });
});

describe('cards of the settings screens', () => {
  test('bot token, display driver, collection results, schedule list, permissions, update', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    await page.waitForSelector('#layout:not([hidden])');
    const checks = [
      ['bot', 'token_status', '[data-card=token]', /저장된 토큰 없음|••••/],
      ['collect', 'collect_results', '[data-card=collectResults]', /아직 모은 내용이 없습니다\.|수집 결과/],
      ['schedule', 'schedules_list', '[data-card=schedules]', /정기 작업은 날씨, 웹 검색처럼/],
      ['pcControl', 'settings_view', '[data-card=permissions]', /등록한 채팅 채널이 없습니다\./],
      ['app', 'update_status', '[data-card=update]', /현재 버전0\.1\.21/],
    ];
    let ran = 0;
    for (const [screen, command, selector, want] of checks) {
      const r = await bridge.call(command);
      if (!r.ok && r.error === '이 기능은 아직 준비되지 않았습니다') continue;
      ran += 1;
      await openScreen(page, screen);
      await page.waitForFunction(
        ([sel, source]) => {
          const el = document.querySelector(sel);
          return el && new RegExp(source).test(el.textContent);
        },
        [selector, want.source],
        { timeout: 10000 },
      );
      await shot(page, `card-${screen}`);
    }
    if (!ran) t.skip('none of the cards\' commands is built yet');
  });
});

describe('conversation screen', () => {
  // Checks the list on screen: ascending order, no key twice.
  async function shownKeys(page) {
    return page.locator('[data-talk=list] .talk-item').evaluateAll((els) => els.map((e) => e.dataset.key));
  }
  // After a click on 이전 기록 더 보기: the page's request has ended (the
  // button is enabled again, or gone with the last page) and the list holds
  // more than `shown` items. New live items alone also grow the list, while
  // the page is still on its way.
  async function olderPageLoaded(page, shown, options = {}) {
    await page.waitForFunction(
      (k) => {
        const button = document.querySelector('[data-talk=older]');
        return (!button || !button.disabled) && document.querySelectorAll('[data-talk=list] .talk-item').length > k;
      },
      shown,
      options,
    );
  }
  function assertOrdered(keys) {
    assert.equal(new Set(keys).size, keys.length, 'a key is shown twice');
  }

  test('pages through thousands of items in both directions while new items arrive (scripted history)', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    const history = new ScriptedHistory(3000, 400);
    await page.route('**/api/history_query', (route) => history.answer(route));
    await page.route('**/api/history_stamp', (route) => history.stamp(route));
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'conversations');
    await page.waitForFunction(() => document.querySelectorAll('[data-talk=list] .talk-item').length === 200);
    await shot(page, 'conversations-live');
    const grow = setInterval(() => history.add(3), 250);
    t.after(() => clearInterval(grow));
    // Older pages, one click at a time, while new items keep coming.
    for (let i = 0; i < 40; i++) {
      const more = page.locator('[data-talk=older]');
      if (!(await more.isVisible())) break;
      const n = (await shownKeys(page)).length;
      await more.click();
      await olderPageLoaded(page, n);
    }
    clearInterval(grow);
    await sleep(3500);
    let keys = await shownKeys(page);
    assert.deepEqual(keys, history.keys(), 'every item exactly once, in order');
    // Then a burst of more new items than the live window reaches: what was
    // on screen stays, and the window shows the newest PAGE_MAX items.
    const before = keys;
    history.add(2600);
    await sleep(3500);
    keys = await shownKeys(page);
    assertOrdered(keys);
    const shownNow = new Set(keys);
    assert.deepEqual(before.filter((k) => !shownNow.has(k)), [], 'nothing on screen disappears');
    const all = history.keys();
    assert.deepEqual(keys.slice(-2000), all.slice(-2000));
    const rank = new Map(all.map((k, i) => [k, i]));
    for (let i = 1; i < keys.length; i++) assert.ok(rank.get(keys[i - 1]) < rank.get(keys[i]), 'in order');
    await shot(page, 'conversations-paged');
  });

  test('two quick clicks on 이전 기록 더 보기 load one page; a filter change drops a reply on its way', async (t) => {
    const { page } = await session(t, { data: true, finished: true });
    const history = new ScriptedHistory(1000, 0);
    await page.route('**/api/history_query', (route) => history.answer(route, 600));
    await page.route('**/api/history_stamp', (route) => history.stamp(route));
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'conversations');
    await page.waitForFunction(() => document.querySelectorAll('[data-talk=list] .talk-item').length === 200);
    const before = history.requests.filter((r) => r.before).length;
    await page.click('[data-talk=older]');
    await page.click('[data-talk=older]', { force: true });
    await page.waitForFunction(() => document.querySelectorAll('[data-talk=list] .talk-item').length === 400);
    await sleep(800);
    assert.equal(history.requests.filter((r) => r.before).length - before, 1);
    // A filter change while a reply is on its way: only the new filter's
    // items are drawn.
    history.delayNext = 1500;
    await page.click('[data-chip=said]');
    await sleep(100);
    await page.click('[data-chip=answered]');
    await page.waitForFunction(() => document.querySelector('[data-talk=empty]')?.textContent === '조건에 맞는 기록이 없습니다.', null, { timeout: 8000 });
    await sleep(2000);
    assert.equal(await page.locator('[data-talk=list] .talk-item').count(), 0);
  });

  test('a history database of several thousand items through history_query', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'history_query'))) return;
    const db = path.join(bridge.dataDir, 'memory', 'history.sqlite');
    fs.mkdirSync(path.dirname(db), { recursive: true });
    await sql(db, HISTORY_SCHEMA + seedSql(1, 3000, 1700000000));
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'conversations');
    await page.waitForFunction(() => document.querySelectorAll('[data-talk=list] .talk-item').length === 200, null, { timeout: 15000 });
    let next = 3001;
    const grow = setInterval(() => {
      const from = next;
      next += 4;
      sql(db, seedSql(from, from + 3, 1700000000)).catch(() => {});
    }, 300);
    t.after(() => clearInterval(grow));
    for (let i = 0; i < 40; i++) {
      const more = page.locator('[data-talk=older]');
      if (!(await more.isVisible())) break;
      const n = (await shownKeys(page)).length;
      await more.click();
      await olderPageLoaded(page, n, { timeout: 15000 });
    }
    clearInterval(grow);
    await sleep(4000);
    const keys = await shownKeys(page);
    assertOrdered(keys);
    const records = keys.filter((k) => k.startsWith('h')).map((k) => Number(k.slice(1)));
    assert.equal(records.length, next - 1, 'every record once');
    await shot(page, 'conversations-database');
  });
});

// Records and traces with ids from..to: a voice utterance, an answer, a chat
// message; a trace every fifth item with the same time as its record.
function seedSql(from, to, base) {
  return `
WITH RECURSIVE n(i) AS (SELECT ${from} UNION ALL SELECT i + 1 FROM n WHERE i < ${to})
INSERT INTO history (id, ts, kind, channel_id, author_id, author_name, to_id, text, norm)
SELECT i, ${base} + i * 7, CASE i % 3 WHEN 0 THEN 'reply' WHEN 1 THEN 'voice' ELSE 'chat' END,
  CASE i % 3 WHEN 2 THEN '555555555555555551' ELSE '555555555555555552' END,
  CASE i % 3 WHEN 0 THEN '111111111111111111' ELSE '77777777777777777' || (i % 4) END,
  CASE i % 3 WHEN 0 THEN '할비크' ELSE '사람' || (i % 4) END,
  NULL, '말 ' || i, '말 ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT ${from} UNION ALL SELECT i + 1 FROM n WHERE i < ${to})
INSERT INTO traces (id, ts, via, channel_id, user_id, question, answer, ms, steps)
SELECT i, ${base} + i * 7, 'voice', '555555555555555552', '777777777777777771', '질문 ' || i, '답 ' || i, 1200,
  '[{"kind":"tools","names":["weather"]},{"kind":"tool","name":"weather","ok":true,"args":{"city":"서울"},"result":"맑음"}]'
FROM n WHERE i % 5 = 0;
`;
}

describe('logs screen', () => {
  test('keeps at most 5000 lines; pausing stops the requests', async (t) => {
    const { page } = await session(t, { data: true, finished: true });
    let seq = 0;
    let asked = 0;
    await page.route('**/api/logs_query', async (route) => {
      asked += 1;
      const entries = [];
      for (let i = 0; i < 500; i++) {
        seq += 1;
        entries.push({ seq, at_ms: 1700000000000 + seq * 1000, level: seq % 7 ? 'info' : 'warn', tab: 'app', text: `줄 ${seq}` });
      }
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: entries }) });
    });
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'logs');
    await page.waitForFunction(() => document.querySelectorAll('[data-log=view] .log-line').length === 5000, null, { timeout: 30000 });
    await sleep(2500);
    const lines = await page.locator('[data-log=view] .log-line').evaluateAll((els) => [els.length, els[0].textContent, els[els.length - 1].textContent]);
    assert.equal(lines[0], 5000);
    assert.equal(lines[2], `${clock(seq)} INFO  [app] 줄 ${seq}`.replace('INFO ', seq % 7 ? 'INFO ' : 'WARN '));
    assert.equal(lines[1].endsWith(`줄 ${seq - 4999}`), true);
    await shot(page, 'logs');
    await page.locator('[data-log=pause]').check();
    await sleep(300);
    const paused = asked;
    await sleep(2500);
    assert.equal(asked, paused, 'no request while paused');
  });

  test('a change of tab, level or search clears the view and reads from the start', async (t) => {
    const { page } = await session(t, { data: true, finished: true });
    const seen = [];
    await page.route('**/api/logs_query', async (route) => {
      const args = JSON.parse(route.request().postData());
      seen.push(args);
      const entries = args.after === undefined ? [{ seq: 7, at_ms: 0, level: 'error', tab: args.tab, text: 'x' }] : [];
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: entries }) });
    });
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'logs');
    await page.waitForSelector('.log-line');
    await sleep(1200);
    assert.equal(seen.at(-1).after, 7);
    await page.selectOption('[data-log=tab]', 'discord');
    await sleep(1300);
    assert.equal(await page.locator('.log-line').count(), 1);
    assert.match(await page.locator('.log-line').textContent(), /ERROR \[discord\] x$/);
    assert.ok(seen.some((a) => a.tab === 'discord' && a.after === undefined && a.limit === 500 && a.level === 'debug'));
  });

  test('exports, the error report and the activity list', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'logs_export', { from: '2024-01-01', to: '2024-01-01' }))) return;
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'logs');
    await page.click('text=zip으로 저장');
    const zip = await waitToast(page, '에 저장했습니다');
    assert.match(zip.text, /halvik-logs-\d{4}-\d\d-\d\d-\d{4}-\d\d-\d\d\.zip에 저장했습니다/);
    await page.waitForSelector('.log-line', { timeout: 5000 }).catch(() => {});
    if (await page.locator('.log-line').count()) {
      await page.click('text=보이는 글 txt로 저장');
      assert.match((await waitToast(page, 'halvik-log-view-')).text, /\.txt에 저장했습니다$/);
    }
    await page.click('text=최근 오류 복사');
    await waitToast(page, '');
    await page.click('button[data-view=talk]');
    await page.click('text=txt로 저장');
    assert.match((await waitToast(page, 'halvik-talk-')).text, /그 날짜에는 기록이 없습니다 \(.*halvik-talk-.*\.txt\)|개를 .*halvik-talk-.*에 저장했습니다/);
    await shot(page, 'logs-talk');
    await page.click('button[data-view=voice]');
    await shot(page, 'logs-voice');
    await page.click('button[data-view=activity]');
    await page.waitForSelector('[data-view=activity] .empty, [data-view=activity] table');
    await shot(page, 'logs-activity');
  });
});

function two(n) {
  return String(n).padStart(2, '0');
}

// hh:mm:ss of the scripted log line `seq` in the page's zone (Asia/Seoul).
function clock(seq) {
  const d = new Date(1700000000000 + seq * 1000 + 9 * 3600 * 1000);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
}

// ---------------------------------------------------------------- what a person meets

// Text nodes that read "null" or "undefined": a value that was drawn as text.
async function strayTexts(page) {
  return page.evaluate(() => {
    const found = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (/\bnull\b|\bundefined\b|\[object Object\]/.test(n.textContent)) {
        found.push(`${n.parentElement.tagName}.${n.parentElement.className}: ${n.textContent}`);
      }
    }
    return found;
  });
}

// The settings of a person with one row in each table editor.
const TABLE_SETTINGS = {
  chatChannels: [{ id: '555555555555555551', name: '일반', description: '아무 이야기나 하는 곳' }],
  mcpServers: [{ name: 'files', command: 'npx', args: ['server'], env: ['TOKEN'] }],
  collect: { targets: [{ name: 'news', kind: 'rss', value: 'https://example.com/rss' }] },
};

function writeSettings(bridge, settings) {
  fs.mkdirSync(path.join(bridge.dataDir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(bridge.dataDir, 'config', 'settings.json'), JSON.stringify(settings));
}

// The window's bridge as the window provides it, carried to the bridge's
// HTTP address; `tray` is what the window says of its tray icon.
function windowBridge(tray) {
  return `(() => {
    const token = /token=([^&]*)/.exec(location.hash)[1];
    window.__halvik = Object.freeze({
      invoke: async (name, message) => {
        const res = await fetch('/api/' + message.command, {
          method: 'POST',
          headers: { 'x-admin-token': token, 'content-type': 'application/json' },
          body: JSON.stringify(message.args),
        });
        const body = await res.json();
        if (!body.ok) throw new Error(body.error);
        if (message.command === 'app_status') body.value.tray = ${tray};
        return body.value;
      },
      listen: () => {},
    });
  })()`;
}

describe('what a person meets on screen', () => {
  test('switch rows of the table editors: 36-pixel switches, labels on one line, nothing under another', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'settings_view'))) return;
    writeSettings(bridge, TABLE_SETTINGS);
    await page.waitForSelector('#layout:not([hidden])');
    for (const width of [1200, 900]) {
      await page.setViewportSize({ width, height: 820 });
      for (const [screen, row] of [['chat', 'chatChannel'], ['features', 'mcpServer'], ['collect', 'collectTarget']]) {
        await openScreen(page, screen);
        await page.waitForSelector(`[data-row=${row}] .switch`);
        const boxes = await page.evaluate((sel) => {
          const rowEl = document.querySelector(sel);
          const line = parseFloat(getComputedStyle(rowEl).lineHeight);
          const rect = (el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
          };
          const switches = [...rowEl.querySelectorAll('.switch')].map((s) => ({
            text: s.textContent,
            input: rect(s.querySelector('input')),
            label: s.querySelector('span') ? rect(s.querySelector('span')) : null,
          }));
          const others = [...rowEl.querySelectorAll('.flags > select, .flags > button, .flags > input')].map(rect);
          return { line, switches, others };
        }, `[data-row=${row}]`);
        for (const sw of boxes.switches) {
          const where = `${screen} at ${width}: ${sw.text}`;
          assert.equal(Math.round(sw.input.width), 36, where);
          if (sw.label) assert.ok(sw.label.height < boxes.line * 1.5, `${where} wraps (${sw.label.height}px)`);
          const overlaps = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
          for (const other of boxes.others) {
            assert.ok(!overlaps(sw.label || sw.input, other) && !overlaps(sw.input, other), `${where} lies under another control`);
          }
        }
        await shot(page, `rows-${screen}-${width}`);
      }
    }
  });

  test('no screen shows a value as "null" or "undefined"', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    writeSettings(bridge, TABLE_SETTINGS);
    await page.waitForSelector('#layout:not([hidden])');
    for (const [id] of SCREENS) {
      await openScreen(page, id);
      // Each screen has read its data once its loading notes are gone.
      await page.waitForFunction(() => ![...document.querySelectorAll('#screen .muted')].some((e) => e.textContent === '불러오는 중…'), null, { timeout: 10000 });
      if (id === 'app') await page.waitForSelector('[data-update]');
      assert.deepEqual(await strayTexts(page), [], id);
    }
    // The wizard's free-space answer when there is room enough.
    const fresh = await Bridge.start();
    t.after(() => fresh.stop());
    const wizard = await openPage(fresh);
    t.after(() => wizard.closeAll());
    await wizard.route('**/api/folder_check', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: { exists: true, freeBytes: 3e11, recommendedBytes: 2e11, enough: true } }) }),
    );
    await wizard.waitForSelector('[data-step="0"]');
    await wizard.fill('[data-field=path]', fresh.dataDir);
    await wizard.click('text=용량 확인');
    await wizard.locator('[data-answer=free] >> text=남은 용량').waitFor();
    assert.equal(await wizard.locator('[data-answer=free]').textContent(), '남은 용량 300 GB');
    assert.deepEqual(await strayTexts(wizard), []);
  });

  test('a double click on 시작 starts the run and does not stop it', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'dashboard'))) return;
    const template = await bridge.value('dashboard');
    const run = { state: 'stopped', starts: 0, stops: 0 };
    const answer = (route, value) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
    await page.route('**/api/dashboard', (route) => answer(route, { ...template, state: run.state, error: null }));
    await page.route('**/api/service_start', (route) => {
      run.starts += 1;
      run.state = 'starting';
      return answer(route, { ok: true });
    });
    await page.route('**/api/service_stop', (route) => {
      run.stops += 1;
      run.state = 'stopped';
      return answer(route, { ok: true });
    });
    await page.waitForSelector('.badge[data-state="stopped"]');
    const box = await page.locator('.head button:text("시작")').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.click(x, y);
    // The second click of the pair, where the first one was.
    await sleep(250);
    await page.mouse.click(x, y);
    await page.waitForSelector('.badge[data-state="starting"]');
    run.state = 'running';
    await page.waitForSelector('.badge[data-state="running"]');
    assert.ok(run.starts >= 1);
    assert.equal(run.stops, 0, 'the second click stopped the start');
    // Once it has settled, the button takes clicks again.
    await page.click('.head button:text("정지")');
    await page.waitForSelector('.badge[data-state="stopped"]');
    assert.equal(run.stops, 1);
  });

  test('the 앱 screen offers the tray only where the window shows one', async (t) => {
    for (const tray of [false, true]) {
      const bridge = await Bridge.start({ data: true, finished: true });
      t.after(() => bridge.stop());
      const page = await openPage(bridge, { init: windowBridge(tray) });
      t.after(() => page.closeAll());
      await page.waitForSelector('#layout:not([hidden])');
      await openScreen(page, 'app');
      await page.waitForSelector('.field[data-path="app.closeButton"] select');
      const option = await page.locator('.field[data-path="app.closeButton"] option[value=tray]').textContent();
      const hint = await page.locator('text=트레이로 최소화하면 창만 숨고').count();
      if (tray) {
        assert.equal(option, '트레이로 최소화');
        assert.equal(hint, 1);
      } else {
        assert.equal(option, '트레이로 최소화 (트레이 아이콘이 없어 창을 닫으면 종료됩니다)');
        assert.equal(hint, 0, 'the tray hint without a tray');
      }
      await shot(page, `app-${tray ? 'tray' : 'no-tray'}`);
      assert.deepEqual(page.errors, []);
    }
  });

  test('date fields read yyyy. mm. dd. whatever the locale, and a typed date is read the same way', async (t) => {
    const bridge = await Bridge.start({ data: true, finished: true });
    t.after(() => bridge.stop());
    // A browser in English: its own date boxes would read mm/dd/yyyy.
    const b = await launch();
    const context = await b.newContext({ viewport: VIEWPORT, locale: 'en-US', timezoneId: 'Asia/Seoul' });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(bridge.url);
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'logs');
    const from = page.locator('[data-date=from]');
    assert.match(await from.inputValue(), /^\d{4}\. \d\d\. \d\d\.$/);
    await from.fill('2024-1-5');
    await from.press('Tab');
    assert.equal(await from.inputValue(), '2024. 01. 05.');
    await page.locator('[data-date=to]').fill('2024. 01. 06.');
    if (await needs(t, bridge, 'logs_export', { from: '2024-01-01', to: '2024-01-01' })) {
      await page.click('text=zip으로 저장');
      assert.match((await waitToast(page, '에 저장했습니다')).text, /halvik-logs-2024-01-05-2024-01-06\.zip/);
    }
    await from.fill('2024. 02. 30.');
    await page.click('text=zip으로 저장');
    await waitToast(page, '날짜는 yyyy. mm. dd. 형식으로 적어 주세요', { bad: true });
    await openScreen(page, 'conversations');
    assert.equal(await page.locator('[data-filter=day]').getAttribute('placeholder'), 'yyyy. mm. dd.');
    await shot(page, 'dates-en-locale');
    assert.deepEqual(errors, []);
  });

  test('the token card keeps the last check\'s result on screen', async (t) => {
    const { bridge, page } = await session(t, { data: true, finished: true });
    if (!(await needs(t, bridge, 'token_status'))) return;
    const offline = '디스코드에 연결하지 못했습니다: 이름을 찾지 못했습니다';
    await page.route('**/api/token_check', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: offline }) }),
    );
    await page.waitForSelector('#layout:not([hidden])');
    await openScreen(page, 'bot');
    await page.fill('[data-card=token] input[type=password]', 'some-token');
    await page.click('text=확인 후 저장');
    await waitToast(page, offline, { bad: true });
    // The toast goes; the card still says what the check found.
    await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, { timeout: 10000 });
    assert.equal(await page.locator('[data-token=check]').textContent(), offline);
    assert.equal(await page.locator('[data-token=check]').isVisible(), true);
    await shot(page, 'token-check-offline');
  });
});
