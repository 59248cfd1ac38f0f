// Halvik management window: the page shell, the call convention, the toast,
// navigation with its timers, the dashboard, the first-run wizard, the
// settings screens with their cards, the notes screen and the logs screen.
// The conversation screen lives in talk.js. The page keeps no state of its
// own beyond the screen on view: everything is read again through the
// administration commands.

import { buildConversations } from './talk.js';

// ---------------------------------------------------------------- helpers

// h('div', {class: 'x', onclick: f}, child, 'text', [more]) builds an element.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k === 'style') el.setAttribute('style', v);
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'value') el.value = v;
      else if (k === 'checked' || k === 'disabled' || k === 'hidden' || k === 'open') el[k] = !!v;
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  append(el, kids);
  return el;
}

// Replaces the children of `el`; null, undefined and false draw nothing.
function fill(el, ...kids) {
  el.replaceChildren();
  append(el, kids);
}

function append(el, kids) {
  for (const kid of kids) {
    if (kid === undefined || kid === null || kid === false) continue;
    if (Array.isArray(kid)) append(el, kid);
    else el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
}

const $ = (id) => document.getElementById(id);

function two(n) {
  return String(n).padStart(2, '0');
}

// Local time of a Unix time in milliseconds as hh:mm:ss.
export function clockTime(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// Today (local) as YYYY-MM-DD.
function today() {
  const d = new Date();
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// A date as the page shows it, yyyy. mm. dd. (the Korean order), from
// YYYY-MM-DD.
export function koreanDate(iso) {
  const [y, m, d] = iso.split('-');
  return `${y}. ${m}. ${d}.`;
}

// A typed date (yyyy. mm. dd., also with - or / between) as YYYY-MM-DD, or
// null when it is no date of the calendar.
export function isoDate(text) {
  const m = /^\s*(\d{4})\s*[.\-/]\s*(\d{1,2})\s*[.\-/]\s*(\d{1,2})\s*\.?\s*$/.exec(String(text));
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return `${m[1]}-${two(mo)}-${two(d)}`;
}

// A date box that reads yyyy. mm. dd. whatever the system's locale (a
// browser's own date box follows the system's, which may have no Korean).
// Its `iso()` is the date as YYYY-MM-DD, null when empty, and throws a
// Refusal when the text is no date.
export function dateField(attrs, iso) {
  const input = h('input', Object.assign({ type: 'text', class: 'date', placeholder: 'yyyy. mm. dd.', inputmode: 'numeric', autocomplete: 'off' }, attrs || {}));
  if (iso) input.value = koreanDate(iso);
  input.addEventListener('change', () => {
    const value = isoDate(input.value);
    if (value) input.value = koreanDate(value);
    input.classList.toggle('invalid', !value && input.value.trim() !== '');
  });
  input.iso = () => {
    if (input.value.trim() === '') return null;
    const value = isoDate(input.value);
    if (!value) throw new Refusal('날짜는 yyyy. mm. dd. 형식으로 적어 주세요');
    return value;
  };
  return input;
}

// Bytes in decimal gigabytes without decimals, followed by " GB".
function gbText(bytes) {
  return `${Math.floor(bytes / 1e9)} GB`;
}

// MiB as GB with one decimal.
function mibGb(mib) {
  return (mib / 1024).toFixed(1);
}

// A JSON text with every object's members in key order, for comparing values.
function canonical(value) {
  return JSON.stringify(value, (key, v) => {
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const out = {};
      for (const k of Object.keys(v).sort()) out[k] = v[k];
      return out;
    }
    return v;
  });
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function lines(text) {
  return String(text)
    .split('\n')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (e) {
    // Fall back to a selection copy where the clipboard interface is refused.
  }
  const area = h('textarea', { style: 'position:fixed;left:-1000px;top:0;opacity:0' });
  area.value = text;
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw '클립보드에 넣지 못했습니다';
}

// ---------------------------------------------------------------- calls

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  if (e instanceof Refusal) return e.text;
  return String(e);
}

function tokenFromFragment() {
  const m = /(?:^|[#&])token=([^&]*)/.exec(location.hash || '');
  return m ? decodeURIComponent(m[1]) : '';
}

// One call convention for every administration command: inside the window
// the window bridge carries {command, args} to the "admin" command; in a
// plain browser the args are posted to /api/{command} with the token from the
// page address's fragment. Resolves with the reply value, rejects with the
// error text.
export async function call(command, args) {
  const a = args === undefined ? {} : args;
  if (window.__halvik) {
    try {
      return await window.__halvik.invoke('admin', { command, args: a });
    } catch (e) {
      throw errorText(e);
    }
  }
  let res;
  try {
    res = await fetch('/api/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-admin-token': tokenFromFragment() },
      body: JSON.stringify(a),
    });
  } catch (e) {
    throw '관리 기능에 연결하지 못했습니다: ' + errorText(e);
  }
  let body;
  try {
    body = await res.json();
  } catch (e) {
    throw `관리 기능이 HTTP ${res.status}로 답했습니다`;
  }
  if (!body || body.ok !== true) throw String(body && body.error != null ? body.error : '실패했습니다');
  return body.value;
}

function listen(event, callback) {
  if (window.__halvik && window.__halvik.listen) window.__halvik.listen(event, callback);
}

// ---------------------------------------------------------------- toast

let toastTimer = null;

// One text at a time; hides after 2.5 s, or after 6 s for an error.
export function toast(text, isError) {
  const el = $('toast');
  el.textContent = text;
  el.className = 'toast show' + (isError ? ' bad' : '');
  el.dataset.kind = isError ? 'error' : 'info';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.className = 'toast';
  }, isError ? 6000 : 2500);
}

export function toastError(e) {
  toast(errorText(e), true);
}

// ---------------------------------------------------------------- navigation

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

const nav = { gen: 0, screen: null, timer: null, tick: null, bound: false };

// True while the screen built under `gen` is the one on view.
export function alive(gen) {
  return gen === nav.gen;
}

function bindNav() {
  if (nav.bound) return;
  nav.bound = true;
  const box = $('nav');
  box.textContent = '';
  for (const [id, label] of SCREENS) {
    box.append(h('button', { 'data-screen': id, text: label, onclick: () => openScreen(id) }));
  }
}

// Opening a screen: a new generation, the old timer stopped, the button
// marked, the screen built and its timer started.
function openScreen(id) {
  nav.gen += 1;
  const gen = nav.gen;
  if (nav.timer) clearInterval(nav.timer);
  nav.timer = null;
  nav.tick = null;
  nav.screen = id;
  for (const b of $('nav').querySelectorAll('button')) {
    b.classList.toggle('on', b.dataset.screen === id);
  }
  const root = $('screen');
  root.textContent = '';
  root.scrollTop = 0;
  const inner = h('div', { class: 'inner', 'data-screen': id });
  root.append(inner);
  const builder = BUILDERS[id] || ((el, g) => buildSettingsScreen(id, el, g));
  const timer = builder(inner, gen);
  if (timer && alive(gen)) {
    nav.tick = timer.tick;
    nav.timer = setInterval(() => {
      if (alive(gen)) timer.tick();
    }, timer.every);
  }
}

// Runs `fn` on a timer tick unless the previous run has not ended yet.
function single(fn) {
  let busy = false;
  const run = async () => {
    if (busy) return;
    busy = true;
    try {
      await fn();
    } finally {
      busy = false;
    }
  };
  return run;
}

// ---------------------------------------------------------------- page start

let wizardShown = false;
// What the window offers: a tray icon only where the window shows one (the
// app status says so); a plain browser has none.
const shell = { tray: false };

async function startPage() {
  let status = null;
  try {
    status = await call('app_status');
  } catch (e) {
    toastError(e);
  }
  if (status) $('version').textContent = 'v' + status.version;
  shell.tray = !!status && status.tray === true;
  if (status && status.firstRun === true && !wizardShown) {
    wizardShown = true;
    showWizard(status);
    return;
  }
  $('wizard').hidden = true;
  $('wizard').textContent = '';
  $('layout').hidden = false;
  bindNav();
  openScreen('dashboard');
  updateCheckAtStart();
}

async function updateCheckAtStart() {
  try {
    const reply = await call('update_check');
    if (reply && reply.latest) {
      const b = $('nav').querySelector('button[data-screen="app"]');
      if (b) b.textContent = '앱 (새 버전)';
      toast(`새 버전 ${reply.latest.version}이 있습니다. 앱 화면에서 설치할 수 있습니다.`);
    }
  } catch (e) {
    // The 앱 screen shows the update state and its error.
  }
}

function bindWindowEvents() {
  listen('closing', () => toast('실행 중인 것을 정리하고 종료합니다…'));
  listen('close-failed', (e) => {
    const text = e && e.payload !== undefined ? e.payload : '';
    toast(
      `정리를 끝내지 못해 창을 닫지 않았습니다: ${text}. 한 번 더 닫으면 그대로 종료합니다.`,
      true,
    );
  });
}

// ---------------------------------------------------------------- dashboard

// How long a button drawn in place of another ignores clicks.
const BUTTON_SETTLE_MS = 700;

const STATE_LABELS = {
  stopped: ['꺼짐', ''],
  starting: ['켜는 중', 'warn'],
  running: ['실행 중', 'ok'],
  stopping: ['끄는 중', 'warn'],
  failed: ['실패', 'bad'],
};
const LLM_LABELS = { off: '꺼짐', starting: '준비 중', ready: '준비', failed: '실패' };
const BROWSER_LABELS = { off: '꺼짐', ready: '준비', failed: '실패', exited: '꺼짐(스스로 끝남)' };
const MISSED_REASONS = {
  busy: '다른 답을 하는 중',
  queue_full: '대기열이 가득 참',
  replaced: '더 새 요청이 대신함',
  interrupted: '끼어들어 멈춤',
  lower_score: '다른 요청이 더 중요함',
  stopped: '정지 명령',
};
const GAME_REASONS = {
  fullscreen: '전체화면',
  borderless: '테두리 없는 창',
  registered: '직접 등록한 게임',
};

function kv(pairs) {
  const dl = h('dl', { class: 'kv' });
  for (const [k, v] of pairs) dl.append(h('dt', null, k), h('dd', null, v));
  return dl;
}

function seconds(ms) {
  return ms === null || ms === undefined ? '–' : `${(ms / 1000).toFixed(2)}초`;
}

function gameText(game) {
  if (!game) return '꺼짐';
  const r = game.reason || {};
  let reason = GAME_REASONS[r.kind];
  if (r.kind === 'launcher') reason = `${r.launcher} 게임 폴더`;
  if (!reason) reason = r.kind || '';
  return `켜짐 (${game.name}, ${reason})`;
}

function stageText(perf) {
  const stage = perf && perf.stage;
  if (stage === 'paused') return '일시정지 (게임 중)';
  if (stage === 'gaming') {
    const room = perf.gameRoomMib;
    return room === null || room === undefined ? '게임 중' : `게임 중 · 게임에 ${mibGb(room)} GB`;
  }
  return '평소';
}

// The dashboard's cards; each is drawn only when its content changed, so the
// one-second redraw leaves alone what a person is reading, selecting or
// hovering.
const DASH_CARDS = [
  {
    id: 'llm',
    data: (d) => (d.llm && d.llm.state === 'starting' ? d.llm : null),
    draw: (llm) => {
      const pct = llm.percent === null || llm.percent === undefined ? '' : ` ${llm.percent}%`;
      return [
        h('h2', null, '대화 모델 준비 중' + pct),
        h(
          'div',
          { class: 'hint' },
          llm.managed
            ? '처음 시작할 때는 대화 모델(약 23GB)을 받느라 오래 걸릴 수 있습니다. 그동안 정지할 수 있습니다.'
            : '설정한 대화 모델 서버의 응답을 기다리고 있습니다.',
        ),
        llm.note ? h('div', { class: 'muted' }, llm.note) : null,
      ];
    },
    cls: 'card warn wide',
  },
  {
    id: 'connection',
    data: (d) => ({
      discord: d.discord,
      discordNote: d.discordNote,
      worker: d.worker,
      llm: d.llm && d.llm.state,
      browser: d.browser,
    }),
    draw: (c) => {
      const w = c.worker;
      const b = c.browser || { state: 'off', note: null };
      const browser = (BROWSER_LABELS[b.state] || b.state) + (b.note ? ` (${b.note})` : '');
      return [
        h('h2', null, '연결'),
        kv([
          ['디스코드', c.discord || '연결 안 됨'],
          [
            '음성 워커',
            w
              ? w.connected
                ? '연결됨'
                : w.problem
                  ? h('span', { class: 'warn-text', 'data-answer': 'worker-problem' }, w.problem)
                  : '연결 안 됨'
              : '–',
          ],
          ['STT / TTS', `${w && w.sttReady ? '준비' : '–'} / ${w && w.ttsReady ? '준비' : '–'}`],
          ['워커 재시작', w ? String(w.restarts) : '–'],
          ['대화 모델', LLM_LABELS[c.llm] || c.llm || '–'],
          ['봇용 크롬', browser],
        ]),
        c.discordNote ? h('div', { class: 'warn-text' }, c.discordNote) : null,
      ];
    },
  },
  {
    id: 'voice',
    data: (d) => ({ channel: d.voiceChannel, members: d.voiceMembers || [] }),
    draw: (v) => [
      h('h2', null, '음성 채널'),
      h('div', null, v.channel ? `채널 ${v.channel}` : '들어가 있지 않음'),
      h(
        'div',
        { class: 'muted' },
        v.members.length ? v.members.map((m) => m.name || m.id).join(', ') : '참가자 없음',
      ),
    ],
  },
  {
    id: 'latency',
    data: (d) => (d.latency && d.latency.median) || {},
    draw: (m) => [
      h('h2', null, '응답 시간 (중앙값)'),
      kv([
        ['말 끝 → 받아 적기', seconds(m.finalMs)],
        ['두뇌', seconds(m.brainMs)],
        ['목소리', seconds(m.voiceMs)],
        ['전체', seconds(m.totalMs)],
      ]),
    ],
  },
  {
    id: 'system',
    data: (d) => ({ system: d.system || {}, game: d.game, performance: d.performance }),
    draw: (s) => {
      const sys = s.system;
      const ram =
        sys.ramUsedMb === null || sys.ramUsedMb === undefined || !sys.ramTotalMb
          ? '–'
          : `${mibGb(sys.ramUsedMb)} / ${mibGb(sys.ramTotalMb)} GB`;
      const pairs = [['RAM', ram]];
      for (const g of sys.gpus || []) {
        const name = String(g.name || '').replace(/^NVIDIA GeForce /, '');
        pairs.push([
          name,
          `${g.usePercent}% · VRAM ${mibGb(g.vramUsedMb)} / ${mibGb(g.vramTotalMb)} GB`,
        ]);
      }
      pairs.push(['게임 모드', gameText(s.game)]);
      pairs.push(['성능 단계', stageText(s.performance)]);
      return [h('h2', null, '시스템'), kv(pairs)];
    },
  },
  {
    id: 'captions',
    data: (d) => d.captions || [],
    draw: (caps) => [
      h('h2', null, '실시간 자막'),
      caps.length
        ? caps.map((c) =>
            h('div', { class: 'caption' + (c.final ? '' : ' partial') }, h('b', null, c.name || c.speaker), c.text),
          )
        : h('div', { class: 'empty' }, '아직 없음'),
    ],
  },
  {
    id: 'missed',
    data: (d) => d.missed || [],
    draw: (missed) => [
      h('h2', null, '놓친 요청'),
      missed.length
        ? h(
            'table',
            { class: 'list' },
            missed.map((m) =>
              h(
                'tr',
                null,
                h('td', { class: 'mono' }, m.speaker),
                h('td', null, MISSED_REASONS[m.reason] || m.reason),
                h('td', { class: 'muted' }, `${m.secondsAgo}초 전`),
              ),
            ),
          )
        : h('div', { class: 'empty' }, '없음'),
    ],
  },
];

// The dashboard's drawing state; exported for the benchmark page hook.
function buildDashboard(root, gen) {
  const head = h('div', { class: 'head' });
  const errorBox = h('div');
  const cards = h('div', { class: 'cards' });
  root.append(head, errorBox, cards);
  const drawn = { headKey: null, cards: new Map() };
  const slots = new Map();
  for (const c of DASH_CARDS) {
    const el = h('section', { class: c.cls || 'card', 'data-card': c.id, hidden: true });
    slots.set(c.id, el);
    cards.append(el);
  }
  head.append(h('h1', null, '대시보드'));

  function drawHead(d) {
    const key = canonical([d.state, d.error || null]);
    if (key === drawn.headKey) return;
    // Buttons drawn in place of others (정지 where 시작 was) take no click for
    // a moment, so the second click of a double click is not taken as a
    // click on the new button.
    const replacing = head.querySelector('button') !== null;
    drawn.headKey = key;
    const [label, tone] = STATE_LABELS[d.state] || [d.state, ''];
    const buttons = [];
    const button = (text, command, primary) =>
      h('button', {
        class: 'btn' + (primary ? ' primary' : ''),
        text,
        onclick: (ev) => serviceClick(ev.currentTarget, command),
      });
    if (d.state === 'running') {
      buttons.push(button('다시 시작', 'service_restart'), button('정지', 'service_stop'));
    } else if (d.state === 'starting') {
      buttons.push(button('정지', 'service_stop'));
    } else {
      buttons.push(button('시작', 'service_start', true));
    }
    head.replaceChildren(
      h('h1', null, '대시보드'),
      h('span', { class: 'badge ' + tone, 'data-state': d.state }, label),
      h('span', { class: 'grow' }),
      ...buttons,
    );
    if (replacing) {
      for (const b of buttons) b.disabled = true;
      setTimeout(() => {
        for (const b of buttons) b.disabled = false;
      }, BUTTON_SETTLE_MS);
    }
    errorBox.replaceChildren();
    if (d.error) errorBox.append(h('div', { class: 'card bad', 'data-card': 'error' }, d.error));
  }

  async function serviceClick(button, command) {
    button.disabled = true;
    try {
      await call(command);
    } catch (e) {
      if (alive(gen)) toastError(e);
    }
    // The redraw replaces the button when the state moved; when the header
    // stays as it is (same state), the button is given back after it.
    if (alive(gen)) await tick();
    button.disabled = false;
  }

  function draw(d) {
    drawHead(d);
    for (const c of DASH_CARDS) {
      const data = c.data(d);
      const el = slots.get(c.id);
      const key = data === null ? null : canonical(data);
      if (drawn.cards.get(c.id) === key) continue;
      drawn.cards.set(c.id, key);
      if (data === null) {
        el.hidden = true;
        el.replaceChildren();
      } else {
        el.hidden = false;
        el.replaceChildren();
        append(el, c.draw(data));
      }
    }
  }

  const tick = single(async () => {
    let d;
    try {
      d = await call('dashboard');
    } catch (e) {
      if (!alive(gen)) return;
      if (drawn.headKey === null) {
        drawn.headKey = 'error';
        errorBox.replaceChildren(h('div', { class: 'card bad', 'data-card': 'error' }, errorText(e)));
      }
      return;
    }
    if (!alive(gen) || !d) return;
    draw(d);
  });
  tick();
  return { tick, every: 1000 };
}

// ---------------------------------------------------------------- wizard

const WIZARD_STEPS = ['데이터 폴더', 'PC 점검', '모델', '디스코드 봇', '서버·채널', '호출어', '완료'];
const NVIDIA_DRIVERS = 'https://www.nvidia.com/Download/index.aspx?lang=ko';
const wiz = { step: 0, gen: 0, timer: null, suggested: '' };

function showWizard(status) {
  wiz.suggested = typeof status.suggestedDir === 'string' ? status.suggestedDir : '';
  $('layout').hidden = true;
  $('wizard').hidden = false;
  let step = 0;
  if (status.dataDir !== null && status.dataDir !== undefined) {
    const saved = Number.isInteger(status.wizardStep) ? status.wizardStep : 0;
    step = Math.min(6, Math.max(1, saved));
  }
  enterStep(step);
}

function enterStep(n) {
  wiz.gen += 1;
  wiz.step = n;
  if (wiz.timer) clearInterval(wiz.timer);
  wiz.timer = null;
  const gen = wiz.gen;
  const live = () => gen === wiz.gen;
  if (n >= 1) call('wizard_step', { step: n }).catch(() => {});
  const root = $('wizard');
  const steps = h(
    'div',
    { class: 'steps' },
    WIZARD_STEPS.map((name, i) => h('span', { class: i === n ? 'on' : i < n ? 'done' : '' }, name)),
  );
  const body = h('div');
  const navRow = h('div', { class: 'nav-row' });
  const card = h('section', { class: 'card', 'data-step': String(n) }, h('h2', null, WIZARD_STEPS[n]), body, navRow);
  root.replaceChildren(h('h1', null, 'Halvik 처음 설정'), steps, card);
  const back = n > 0 ? h('button', { class: 'btn', text: '이전', onclick: () => enterStep(n - 1) }) : null;
  const ctx = { body, navRow, back, live, next: () => enterStep(n + 1) };
  WIZARD_BUILDERS[n](ctx);
}

function forward(ctx, text, onclick, extra) {
  const btn = h('button', { class: 'btn primary', text, onclick });
  ctx.navRow.replaceChildren(...[ctx.back, h('span', { class: 'spacer' }), extra, btn].filter(Boolean));
  return btn;
}

// Runs an async action from a button: disabled meanwhile, errors toasted.
async function busy(button, fn) {
  if (button) button.disabled = true;
  try {
    return await fn();
  } catch (e) {
    toastError(e);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

const WIZARD_BUILDERS = [
  // 0: data folder
  (ctx) => {
    const path = h('input', {
      type: 'text',
      placeholder: '예: ' + (wiz.suggested || '~/HalvikBot'),
      value: wiz.suggested,
      'data-field': 'path',
    });
    const answer = h('div', { class: 'row', 'data-answer': 'free' });
    const check = h('button', { class: 'btn', text: '용량 확인' });
    check.onclick = () =>
      busy(check, async () => {
        const r = await call('folder_check', { path: path.value });
        if (!ctx.live()) return;
        fill(
          answer,
          h('span', null, '남은 용량 ' + gbText(r.freeBytes)),
          r.enough
            ? null
            : h('span', { class: 'warn-text' }, ` · 권장 ${gbText(r.recommendedBytes)}보다 적습니다`),
        );
      });
    ctx.body.append(
      h('p', { class: 'hint' }, '대화 기록, 설정, 대화 모델을 둘 폴더를 골라 주세요.'),
      h('div', { class: 'row' }, path, check),
      answer,
    );
    const go = forward(ctx, '이 폴더 사용', () =>
      busy(go, async () => {
        await call('folder_choose', { path: path.value });
        if (ctx.live()) ctx.next();
      }),
    );
  },
  // 1: PC check
  (ctx) => {
    const box = h('div', null, h('div', { class: 'muted' }, '확인하는 중…'));
    ctx.body.append(box);
    forward(ctx, '다음', ctx.next);
    call('pc_check').then(
      (r) => {
        if (!ctx.live()) return;
        const gpu = (r.gpus || [])[0];
        const pairs = [
          ['그래픽 카드', gpu ? `${gpu.name} (VRAM ${Math.round(gpu.vramTotalMb / 1024)} GB)` : 'NVIDIA GPU를 찾지 못했습니다'],
          [
            '드라이버',
            h(
              'span',
              { class: 'row' },
              r.driver === null || r.driver === undefined ? '찾지 못했습니다' : r.driver,
              r.driverOk
                ? h('span', { class: 'badge ok' }, '정상')
                : h('span', { class: 'badge warn' }, `${r.minDriver} 이상 필요`),
            ),
          ],
          ['RAM', r.ramTotalMb ? `${Math.round(r.ramTotalMb / 1024)} GB` : '–'],
          ['CPU', r.cpuThreads ? `${r.cpuThreads} 스레드` : '–'],
          ['남은 디스크', r.diskFreeBytes === null || r.diskFreeBytes === undefined ? '–' : gbText(r.diskFreeBytes)],
        ];
        box.replaceChildren(kv(pairs));
        if (!r.driverOk) {
          box.append(
            h(
              'p',
              { class: 'warn-text' },
              'NVIDIA 드라이버를 최신으로 올려 주세요: ',
              h('a', { href: NVIDIA_DRIVERS, target: '_blank', rel: 'noopener noreferrer' }, NVIDIA_DRIVERS),
            ),
          );
        }
      },
      (e) => {
        if (!ctx.live()) return;
        box.replaceChildren(h('div', { class: 'error-text' }, errorText(e)));
      },
    );
  },
  // 2: model (runtime install)
  (ctx) => {
    const list = h('div', null, h('div', { class: 'muted' }, '불러오는 중…'));
    const action = h('button', { class: 'btn' });
    ctx.body.append(
      h('p', { class: 'hint' }, '음성 인식, 목소리, 대화 모델을 이 PC에 설치합니다.'),
      list,
    );
    const next = forward(ctx, '다음', ctx.next, action);
    next.disabled = true;
    action.hidden = true;
    let running = false;
    const BADGES = { pending: ['대기', ''], running: ['설치 중', 'warn'], done: ['완료', 'ok'], failed: ['실패', 'bad'] };
    const refresh = async () => {
      let s;
      try {
        s = await call('install_status');
      } catch (e) {
        if (!ctx.live()) return;
        running = false;
        list.replaceChildren(h('div', { class: 'error-text' }, errorText(e)));
        return;
      }
      if (!ctx.live()) return;
      running = !!s.running;
      const steps = s.steps || [];
      list.replaceChildren(
        ...steps.map((st) => {
          const [label, tone] = BADGES[st.state] || [st.state, ''];
          let progress = '';
          if (st.state === 'running' && Array.isArray(st.bytes)) {
            const [got, total] = st.bytes;
            progress = total ? ` ${gbOrMb(got)} / ${gbOrMb(total)}` : ` ${gbOrMb(got)}`;
          }
          return h(
            'div',
            { class: 'install-row', 'data-install': st.id },
            h('div', null, h('b', null, st.label), ' ', h('span', { class: 'muted' }, st.sizeHint)),
            h('span', { class: 'badge ' + tone }, label + progress),
            st.state !== 'done' && st.note ? h('div', { class: 'muted', style: 'grid-column:1/-1' }, st.note) : null,
          );
        }),
      );
      const failed = steps.some((st) => st.state === 'failed');
      action.hidden = false;
      action.disabled = false;
      action.onclick = null;
      if (s.running) {
        action.textContent = '취소';
        action.onclick = () => busy(action, async () => { await call('install_cancel'); refresh(); });
      } else if (s.done) {
        action.textContent = '설치됨';
        action.disabled = true;
      } else {
        action.textContent = failed ? '다시 시도' : '설치 시작';
        action.onclick = () =>
          busy(action, async () => {
            await call('install_start');
            running = true;
            refresh();
          });
      }
      next.disabled = !s.done;
    };
    refresh();
    wiz.timer = setInterval(() => {
      if (ctx.live() && running) refresh();
    }, 1000);
  },
  // 3: Discord bot token
  (ctx) => {
    const stored = h('div', { class: 'hint' });
    const token = h('input', { type: 'password', placeholder: '봇 토큰', autocomplete: 'off', 'data-field': 'token' });
    const result = h('div', { 'data-answer': 'token' });
    const check = h('button', { class: 'btn', text: '연결 확인' });
    let tokenSet = false;
    let checked = null; // the token text of the last successful check
    ctx.body.append(
      stored,
      h('div', { class: 'row' }, token, check),
      result,
    );
    call('token_status').then(
      (s) => {
        if (!ctx.live()) return;
        tokenSet = !!s.set;
        stored.textContent = s.set
          ? `저장된 토큰: ${s.masked} · 새 토큰을 넣고 확인하면 바꿉니다.`
          : '디스코드 Developer Portal에서 만든 봇의 토큰을 넣어 주세요.';
      },
      (e) => {
        if (ctx.live()) stored.replaceChildren(h('span', { class: 'error-text' }, errorText(e)));
      },
    );
    token.oninput = () => {
      if (checked !== null && token.value !== checked) checked = null;
    };
    check.onclick = () =>
      busy(check, async () => {
        const typed = token.value;
        const r = await call('token_check', { token: typed });
        if (!ctx.live()) return;
        checked = typed;
        result.replaceChildren(
          kv([
            ['봇', r.botTag],
            [
              'Message Content',
              r.messageContent
                ? h('span', { class: 'badge ok' }, '켜짐')
                : h('span', { class: 'badge warn' }, '꺼짐: Developer Portal > Bot > Message Content Intent를 켜 주세요'),
            ],
          ]),
          h('p', null, h('a', { href: r.inviteUrl, target: '_blank', rel: 'noopener noreferrer' }, '서버에 봇 초대하기')),
        );
      });
    const go = forward(ctx, '다음', () =>
      busy(go, async () => {
        if (checked === null || token.value !== checked) {
          if (tokenSet) ctx.next();
          else toast('먼저 연결을 확인해 주세요');
          return;
        }
        await call('token_save', { token: checked });
        if (ctx.live()) ctx.next();
      }),
    );
  },
  // 4: server and voice channel
  (ctx) => {
    const guild = h('select', { 'data-field': 'guild' }, h('option', { value: '' }, '서버를 고르세요'));
    const voice = h('select', { 'data-field': 'voice' }, h('option', { value: '' }, '자동으로 들어가지 않음'));
    const msg = h('div');
    ctx.body.append(
      h('div', { class: 'field wide-field' }, h('label', { class: 'name' }, '서버'), guild),
      h('div', { class: 'field wide-field' }, h('label', { class: 'name' }, '자동으로 들어갈 음성 채널'), voice),
      msg,
    );
    let channelsGen = 0;
    const loadVoice = async (wanted) => {
      const mine = ++channelsGen;
      voice.replaceChildren(h('option', { value: '' }, '자동으로 들어가지 않음'));
      if (!guild.value) return;
      try {
        const r = await call('discord_channels', { guildId: guild.value });
        if (!ctx.live() || mine !== channelsGen) return;
        for (const c of r.voice || []) voice.append(h('option', { value: c.id }, c.name));
        if (wanted && [...voice.options].some((o) => o.value === wanted)) voice.value = wanted;
      } catch (e) {
        if (ctx.live()) toastError(e);
      }
    };
    guild.onchange = () => loadVoice(null);
    Promise.all([call('discord_guilds'), call('settings_view').catch(() => null)]).then(
      ([guilds, view]) => {
        if (!ctx.live()) return;
        for (const g of guilds || []) guild.append(h('option', { value: g.id }, g.name));
        const saved = view && view['discord.guildId'];
        if (saved && [...guild.options].some((o) => o.value === saved)) {
          guild.value = saved;
          loadVoice(view['discord.voiceChannelId']);
        }
      },
      (e) => {
        if (ctx.live()) msg.replaceChildren(h('div', { class: 'error-text' }, errorText(e)));
      },
    );
    const go = forward(ctx, '다음', () =>
      busy(go, async () => {
        if (!guild.value) {
          toast('서버를 골라 주세요');
          return;
        }
        await call('settings_apply', {
          changes: { 'discord.guildId': guild.value, 'discord.voiceChannelId': voice.value || null },
        });
        if (ctx.live()) ctx.next();
      }),
    );
  },
  // 5: wake words
  (ctx) => {
    const area = h('textarea', { placeholder: '한 줄에 하나', 'data-field': 'wakeWords' });
    ctx.body.append(h('p', { class: 'hint' }, '할비크를 부를 말을 한 줄에 하나씩 적어 주세요.'), area);
    call('settings_view').then(
      (v) => {
        if (ctx.live() && Array.isArray(v['voice.wakeWords']) && area.value === '') {
          area.value = v['voice.wakeWords'].join('\n');
        }
      },
      (e) => {
        if (ctx.live()) toastError(e);
      },
    );
    const go = forward(ctx, '다음', () =>
      busy(go, async () => {
        const words = lines(area.value);
        if (!words.length) {
          toast('호출어를 하나 이상 적어 주세요');
          return;
        }
        await call('settings_apply', { changes: { 'voice.wakeWords': words } });
        if (ctx.live()) ctx.next();
      }),
    );
  },
  // 6: finish
  (ctx) => {
    ctx.body.append(h('p', null, '설정을 마쳤습니다. 시작을 누르면 봇과 서비스를 켭니다.'));
    const go = forward(ctx, '시작', () =>
      busy(go, async () => {
        await call('wizard_finish');
        if (!ctx.live()) return;
        wiz.gen += 1;
        if (wiz.timer) clearInterval(wiz.timer);
        $('wizard').hidden = true;
        await startPage();
        try {
          await call('service_start');
        } catch (e) {
          toastError(e);
        }
        if (nav.screen === 'dashboard' && nav.tick) nav.tick();
      }),
    );
  },
];

function gbOrMb(bytes) {
  if (bytes === null || bytes === undefined) return '?';
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${(bytes / 1e6).toFixed(0)} MB`;
}

// ---------------------------------------------------------------- settings

const CHOICE_LABELS = {
  auto: '자동',
  ask: '먼저 묻기',
  never: '안 함',
  wakeWord: '호출어로 부를 때만',
  addressed: '할비크에게 하는 말로 보이면',
  everything: '모든 말',
  quit: '완전 종료',
  tray: '트레이로 최소화',
  first: '처음 대화만',
  inOrder: '순서대로',
  latest: '가장 최근 것',
  important: '중요한 것 먼저',
};

// Without a tray the close button always quits, and its choice says so.
const NO_TRAY_LABEL = '트레이로 최소화 (트레이 아이콘이 없어 창을 닫으면 종료됩니다)';

function choiceLabel(f, v) {
  if (f.path === 'app.closeButton' && v === 'tray' && !shell.tray) return NO_TRAY_LABEL;
  return CHOICE_LABELS[v] || v;
}

const SCREEN_TITLES = Object.fromEntries(SCREENS);

let fieldsCache = null;

// The field table, read once per page load.
async function settingFields() {
  if (!fieldsCache) {
    fieldsCache = call('settings_fields').catch((e) => {
      fieldsCache = null;
      throw e;
    });
  }
  return fieldsCache;
}

function errorCard(e) {
  return h('div', { class: 'card bad' }, errorText(e));
}

// Refusal of an editor: thrown by read(), shown as a toast, nothing is sent.
class Refusal {
  constructor(text) {
    this.text = text;
  }
}

function rangeText(f) {
  return `${f.label}: ${f.min}~${f.max}`;
}

function switchBox(checked, label, attrs) {
  const input = h('input', Object.assign({ type: 'checkbox', checked }, attrs || {}));
  return { input, el: h('label', { class: 'switch' }, input, label ? h('span', null, label) : null) };
}

// One editor per field kind: { el, read() } where read() gives the value to
// save or throws a Refusal.
function makeEditor(f, value, ctx) {
  const ph = (p) => ({ placeholder: p });
  switch (f.type) {
    case 'bool': {
      const s = switchBox(value === true);
      return { el: s.el, read: () => s.input.checked };
    }
    case 'int':
    case 'number': {
      const input = h('input', {
        type: 'number',
        min: f.min,
        max: f.max,
        step: f.type === 'int' ? '1' : 'any',
        value: value === null || value === undefined ? '' : String(value),
      });
      return {
        el: input,
        read: () => {
          const t = input.value.trim();
          const n = Number(t);
          if (t === '' || input.validity.badInput || !Number.isFinite(n) || n < f.min || n > f.max) {
            throw new Refusal(rangeText(f));
          }
          if (f.type === 'int' && !Number.isInteger(n)) throw new Refusal(rangeText(f));
          return n;
        },
      };
    }
    case 'nullableNumber': {
      const input = h('input', { type: 'number', step: 'any', value: value === null || value === undefined ? '' : String(value) });
      return {
        el: input,
        read: () => {
          const t = input.value.trim();
          if (t === '' && !input.validity.badInput) return null;
          const n = Number(t);
          if (!Number.isFinite(n) || input.validity.badInput) throw new Refusal(`${f.label}: 숫자`);
          return n;
        },
      };
    }
    case 'text': {
      const attrs = { value: typeof value === 'string' ? value : '' };
      const input = f.max > 100 ? h('textarea', null) : h('input', Object.assign({ type: 'text' }, attrs));
      if (f.max > 100) input.value = attrs.value;
      return { el: input, read: () => input.value.trim() };
    }
    case 'languageCode': {
      const input = h('input', Object.assign({ type: 'text', value: typeof value === 'string' ? value : '' }, ph('자동')));
      return { el: input, read: () => input.value.trim() || null };
    }
    case 'textList': {
      const area = h('textarea', ph(f.nullable ? '비우면 음성 호출어와 같음' : '한 줄에 하나'));
      area.value = Array.isArray(value) ? value.join('\n') : '';
      return {
        el: area,
        read: () => {
          const items = lines(area.value);
          return f.nullable && !items.length ? null : items;
        },
      };
    }
    case 'choice': {
      const sel = h(
        'select',
        null,
        (f.values || []).map((v) => h('option', { value: v }, choiceLabel(f, v))),
      );
      if (typeof value === 'string' && !(f.values || []).includes(value)) sel.append(h('option', { value }, value));
      sel.value = value;
      return { el: sel, read: () => sel.value };
    }
    case 'id': {
      if (f.path === 'discord.guildId' || f.path === 'discord.voiceChannelId') return ctx.picker(f, value);
      const input = h('input', Object.assign({ type: 'text', value: typeof value === 'string' ? value : '' }, ph('디스코드 ID')));
      return { el: input, read: () => input.value.trim() || null };
    }
    case 'idList': {
      const area = h('textarea', ph('디스코드 사용자 ID, 한 줄에 하나'));
      area.value = Array.isArray(value) ? value.join('\n') : '';
      return { el: area, read: () => lines(area.value) };
    }
    case 'idNumberMap': {
      const area = h('textarea', ph('사용자ID=우선순위'));
      area.value = isObject(value) ? Object.entries(value).map(([k, v]) => `${k}=${v}`).join('\n') : '';
      return {
        el: area,
        read: () => {
          const out = {};
          for (const line of lines(area.value)) {
            const at = line.indexOf('=');
            const id = at < 0 ? '' : line.slice(0, at).trim();
            const num = at < 0 ? '' : line.slice(at + 1).trim();
            const n = Number(num);
            if (at < 0 || id === '' || num === '' || !Number.isInteger(n)) {
              throw new Refusal(`${f.label}: "사용자ID=숫자" 형식`);
            }
            out[id] = n;
          }
          return out;
        },
      };
    }
    case 'chatChannels':
      return chatChannelsEditor(f, value, ctx);
    case 'mcpServers':
      return mcpServersEditor(f, value, ctx);
    case 'collectTargets':
      return collectTargetsEditor(f, value);
    default: {
      const pre = h('pre', { class: 'mono' }, JSON.stringify(value, null, 2));
      return { el: pre, read: () => value };
    }
  }
}

// Copies `from` into `to` for the keys that were there before or differ from
// their defaults, so an untouched row reads back exactly as it was viewed.
function setKeepingShape(to, original, key, value, fallback) {
  if (Object.prototype.hasOwnProperty.call(original, key) || canonical(value) !== canonical(fallback)) {
    to[key] = value;
  }
}

const CHAT_FLAGS = [
  ['syncDiscord', '디스코드 반영', true],
  ['read', '읽기', true],
  ['send', '보내기', true],
  ['edit', '수정', true],
  ['react', '반응', true],
  ['delete', '삭제', false],
  ['pin', '고정', false],
];
const SYNC_LABELS = { applied: '반영됨', pending: '잠시 뒤 반영', failed: '반영 못 함' };

function chatChannelsEditor(f, value, ctx) {
  const box = h('div', { 'data-editor': 'chatChannels' });
  const rows = [];
  const list = h('div');
  const syncStates = ctx.syncStates || {};
  const addRow = (entry, isNew) => {
    const original = isObject(entry) ? entry : {};
    const id = h('input', { type: 'text', placeholder: '채널 ID', value: original.id == null ? '' : String(original.id), 'data-col': 'id' });
    const name = h('input', { type: 'text', placeholder: '이름', value: original.name || '', 'data-col': 'name' });
    const desc = h('input', { type: 'text', placeholder: '무엇에 쓰는 채널인지', value: original.description || '', 'data-col': 'description' });
    const flags = {};
    const flagEls = CHAT_FLAGS.map(([key, label, def]) => {
      const s = switchBox(original[key] === undefined ? def : original[key] === true, label, { 'data-col': key });
      flags[key] = s.input;
      return s.el;
    });
    const mode = h(
      'select',
      { 'data-col': 'answer' },
      h('option', { value: 'wakeWord' }, '호출어'),
      h('option', { value: 'everything' }, '모든 글'),
    );
    mode.value = original.answer === 'everything' ? 'everything' : 'wakeWord';
    const st = syncStates[String(original.id)];
    const status = h('span', { class: 'sync-state muted', 'data-col': 'sync' });
    if (st && !isNew) {
      status.textContent = SYNC_LABELS[st.state] || st.state;
      if (st.state === 'failed') {
        status.title = st.reason || '';
        status.className = 'sync-state error-text';
      }
      if (st.state === 'applied') status.className = 'sync-state ok-text';
    }
    const row = { original, isNew, id, name, desc, flags, mode };
    const del = h('button', {
      class: 'btn small danger',
      text: '삭제',
      onclick: () => {
        rows.splice(rows.indexOf(row), 1);
        el.remove();
      },
    });
    // A typed ID fills the empty name and description with the channel's.
    let infoTimer = null;
    id.addEventListener('input', () => {
      clearTimeout(infoTimer);
      const wanted = id.value.trim();
      if (!/^\d{17,20}$/.test(wanted) || (name.value.trim() !== '' && desc.value.trim() !== '')) return;
      infoTimer = setTimeout(async () => {
        try {
          const info = await call('discord_channel_info', { id: wanted });
          if (id.value.trim() !== wanted || !ctx.live()) return;
          if (name.value.trim() === '' && info.name) name.value = info.name;
          if (desc.value.trim() === '' && info.topic) desc.value = info.topic;
        } catch (e) {
          if (id.value.trim() === wanted && ctx.live()) toastError(e);
        }
      }, 400);
    });
    const el = h(
      'div',
      { class: 'subrow', 'data-row': 'chatChannel' },
      h('div', { class: 'grid3' }, id, name, desc),
      h('div', { class: 'flags' }, flagEls, mode, status, h('span', { class: 'spacer' }), del),
    );
    rows.push(row);
    list.append(el);
  };
  (Array.isArray(value) ? value : []).forEach((e) => addRow(e, false));
  box.append(
    list,
    h('button', { class: 'btn', text: '채널 추가', onclick: () => addRow({}, true) }),
  );
  return {
    el: box,
    wide: true,
    read: () =>
      rows.map((r) => {
        const out = clone(r.original);
        out.id = r.id.value.trim();
        if (r.isNew) {
          out.name = r.name.value.trim();
          out.description = r.desc.value.trim();
          for (const [key] of CHAT_FLAGS) out[key] = r.flags[key].checked;
          out.answer = r.mode.value;
          return out;
        }
        setKeepingShape(out, r.original, 'name', r.name.value.trim(), '');
        setKeepingShape(out, r.original, 'description', r.desc.value.trim(), '');
        for (const [key, , def] of CHAT_FLAGS) setKeepingShape(out, r.original, key, r.flags[key].checked, def);
        setKeepingShape(out, r.original, 'answer', r.mode.value, 'wakeWord');
        return out;
      }),
  };
}

function mcpServersEditor(f, value, ctx) {
  const box = h('div', { 'data-editor': 'mcpServers' });
  const list = h('div');
  const rows = [];
  const saved = new Map((Array.isArray(value) ? value : []).filter(isObject).map((s) => [s.name, s]));
  const envStatus = ctx.mcpEnv || {};
  const addRow = (entry, isNew) => {
    const original = isObject(entry) ? entry : {};
    const name = h('input', { type: 'text', placeholder: '이름 (영문, 숫자, - _)', value: original.name || '', 'data-col': 'name' });
    const command = h('input', { type: 'text', placeholder: '명령 (예: npx, uvx)', value: original.command || '', 'data-col': 'command' });
    const args = h('textarea', { placeholder: '인자, 한 줄에 하나', 'data-col': 'args' });
    args.value = Array.isArray(original.args) ? original.args.join('\n') : '';
    const env = h('textarea', { placeholder: '환경 변수 이름, 한 줄에 하나', 'data-col': 'env' });
    env.value = Array.isArray(original.env) ? original.env.join('\n') : '';
    const on = switchBox(original.enabled === undefined ? true : original.enabled === true, '켜기', { 'data-col': 'enabled' });
    const row = { original, isNew, name, command, args, env, on };
    const values = h('div', { class: 'env-values' });
    const savedServer = !isNew && saved.get(original.name);
    const savedEnv = savedServer && Array.isArray(savedServer.env) ? savedServer.env : [];
    if (savedServer && savedEnv.length) {
      for (const envName of savedEnv) {
        const stored = !!(envStatus[original.name] || {})[envName];
        const input = h('input', {
          type: 'password',
          autocomplete: 'off',
          placeholder: stored ? '저장됨 (바꾸려면 입력)' : '값 없음',
          'data-env': envName,
        });
        const saveBtn = h('button', { class: 'btn small', text: '값 저장' });
        const clearBtn = h('button', { class: 'btn small danger', text: '값 지우기', hidden: !stored });
        const setValue = (button, text) =>
          busy(button, async () => {
            const r = await call('mcp_env_set', { server: original.name, name: envName, value: text });
            input.value = '';
            input.placeholder = r.set ? '저장됨 (바꾸려면 입력)' : '값 없음';
            clearBtn.hidden = !r.set;
            toast(r.restartNeeded ? '저장했습니다. 다시 시작하면 적용됩니다.' : '저장했습니다.');
          });
        saveBtn.onclick = () => {
          if (input.value.trim() === '') {
            toast('값을 입력해 주세요');
            return;
          }
          setValue(saveBtn, input.value);
        };
        clearBtn.onclick = () => setValue(clearBtn, '');
        values.append(h('div', { class: 'row' }, h('span', { class: 'mono', style: 'min-width:160px' }, envName), input, saveBtn, clearBtn));
      }
    } else if (lines(env.value).length || isNew) {
      values.append(h('div', { class: 'hint' }, '환경 변수 값은 서버를 저장한 뒤 넣을 수 있습니다.'));
      values.hidden = !lines(env.value).length;
      env.addEventListener('input', () => {
        values.hidden = !lines(env.value).length;
      });
    }
    const del = h('button', {
      class: 'btn small danger',
      text: '서버 삭제',
      onclick: () => {
        rows.splice(rows.indexOf(row), 1);
        el.remove();
      },
    });
    const el = h(
      'div',
      { class: 'subrow', 'data-row': 'mcpServer' },
      h('div', { class: 'grid2' }, name, command, args, env),
      h('div', { class: 'flags' }, on.el, h('span', { class: 'spacer' }), del),
      values,
    );
    rows.push(row);
    list.append(el);
  };
  (Array.isArray(value) ? value : []).forEach((e) => addRow(e, false));
  box.append(
    h('div', { class: 'hint' }, 'MCP 서버는 이 PC에서 프로그램으로 실행됩니다. 믿을 수 있는 서버만 추가해 주세요.'),
    list,
    h('button', { class: 'btn', text: '서버 추가', onclick: () => addRow({}, true) }),
  );
  return {
    el: box,
    wide: true,
    read: () =>
      rows.map((r) => {
        const out = clone(r.original);
        out.name = r.name.value.trim();
        out.command = r.command.value.trim();
        const args = String(r.args.value).split('\n').map((s) => s.trim()).filter((s) => s !== '');
        const env = lines(r.env.value);
        if (r.isNew) {
          Object.assign(out, { args, env, enabled: r.on.input.checked });
          return out;
        }
        setKeepingShape(out, r.original, 'args', args, []);
        setKeepingShape(out, r.original, 'env', env, []);
        setKeepingShape(out, r.original, 'enabled', r.on.input.checked, true);
        return out;
      }),
  };
}

function collectTargetsEditor(f, value) {
  const box = h('div', { 'data-editor': 'collectTargets' });
  const list = h('div');
  const rows = [];
  const addRow = (entry, isNew) => {
    const original = isObject(entry) ? entry : {};
    const name = h('input', { type: 'text', placeholder: '이름 (글자, 숫자, - _)', value: original.name || '', 'data-col': 'name' });
    const kind = h(
      'select',
      { 'data-col': 'kind' },
      h('option', { value: 'site' }, '사이트'),
      h('option', { value: 'search' }, '검색어'),
      h('option', { value: 'rss' }, 'RSS'),
    );
    kind.value = ['site', 'search', 'rss'].includes(original.kind) ? original.kind : 'site';
    const val = h('input', { type: 'text', value: original.value || '', 'data-col': 'value' });
    const placeholder = () => {
      val.placeholder = kind.value === 'search' ? '검색어' : '웹 주소 (https://…)';
    };
    placeholder();
    kind.onchange = placeholder;
    const every = h('input', {
      type: 'number',
      min: 15,
      max: 10080,
      step: 1,
      value: String(original.everyMinutes === undefined ? 60 : original.everyMinutes),
      'data-col': 'everyMinutes',
      style: 'width:110px',
    });
    const on = switchBox(original.enabled === undefined ? true : original.enabled === true, '켜기', { 'data-col': 'enabled' });
    const notify = h(
      'select',
      { 'data-col': 'notify' },
      h('option', { value: 'off' }, '알리지 않음'),
      h('option', { value: 'now' }, '바로'),
      h('option', { value: 'daily' }, '하루 요약'),
    );
    notify.value = ['off', 'now', 'daily'].includes(original.notify) ? original.notify : 'off';
    const row = { original, isNew, name, kind, val, every, on, notify };
    const del = h('button', {
      class: 'btn small danger',
      text: '삭제',
      onclick: () => {
        rows.splice(rows.indexOf(row), 1);
        el.remove();
      },
    });
    const el = h(
      'div',
      { class: 'subrow', 'data-row': 'collectTarget' },
      h('div', { class: 'grid3' }, name, kind, val),
      h('div', { class: 'flags' }, h('span', { class: 'muted' }, '주기(분)'), every, on.el, h('span', { class: 'muted' }, '새 글 알림'), notify, h('span', { class: 'spacer' }), del),
    );
    rows.push(row);
    list.append(el);
  };
  (Array.isArray(value) ? value : []).forEach((e) => addRow(e, false));
  box.append(
    list,
    h('button', { class: 'btn', text: '대상 추가', onclick: () => addRow({}, true) }),
    h('div', { class: 'hint' }, '기본 수집 대상은 없습니다. 모은 내용은 데이터 폴더의 collect 폴더에만 저장됩니다.'),
  );
  return {
    el: box,
    wide: true,
    read: () =>
      rows.map((r) => {
        const out = clone(r.original);
        const t = r.every.value.trim();
        const n = Number(t);
        if (t === '' || !Number.isInteger(n)) throw new Refusal(`${f.label}: 주기는 분 단위 정수`);
        out.name = r.name.value.trim();
        out.kind = r.kind.value;
        out.value = r.val.value.trim();
        if (r.isNew) {
          Object.assign(out, { everyMinutes: n, enabled: r.on.input.checked, notify: r.notify.value });
          return out;
        }
        setKeepingShape(out, r.original, 'everyMinutes', n, 60);
        setKeepingShape(out, r.original, 'enabled', r.on.input.checked, true);
        setKeepingShape(out, r.original, 'notify', r.notify.value, 'off');
        return out;
      }),
  };
}

// The server and voice-channel pickers of the 채널·호출 screen.
function makePickers(ctx, values) {
  const guildSel = h('select', { 'data-picker': 'guild' });
  const voiceSel = h('select', { 'data-picker': 'voice' });
  const savedGuild = values['discord.guildId'] || null;
  const savedVoice = values['discord.voiceChannelId'] || null;
  const fill = (sel, first, items, keep) => {
    sel.replaceChildren(h('option', { value: '' }, first), ...items.map((i) => h('option', { value: i.id }, i.name)));
    if (keep && !items.some((i) => i.id === keep)) sel.append(h('option', { value: keep }, keep));
    sel.value = keep || '';
  };
  fill(guildSel, '선택 안 함', [], savedGuild);
  fill(voiceSel, '자동으로 들어가지 않음', [], savedVoice);
  let voiceGen = 0;
  const loadVoice = async (keep) => {
    const mine = ++voiceGen;
    fill(voiceSel, '자동으로 들어가지 않음', [], keep);
    if (!guildSel.value) return;
    try {
      const r = await call('discord_channels', { guildId: guildSel.value });
      if (!ctx.live() || mine !== voiceGen) return;
      fill(voiceSel, '자동으로 들어가지 않음', r.voice || [], voiceSel.value || keep);
    } catch (e) {
      // The saved IDs stay as they are.
    }
  };
  call('discord_guilds').then(
    (guilds) => {
      if (!ctx.live()) return;
      fill(guildSel, '선택 안 함', guilds || [], guildSel.value || savedGuild);
    },
    () => {},
  );
  if (savedGuild) loadVoice(savedVoice);
  // A new server empties the channel choice.
  guildSel.onchange = () => loadVoice(null);
  return (f) =>
    f.path === 'discord.guildId'
      ? { el: guildSel, read: () => guildSel.value || null }
      : { el: voiceSel, read: () => voiceSel.value || null };
}

const APP_HINT =
  '트레이로 최소화하면 창만 숨고 봇과 서비스는 계속 돕니다. 작업 표시줄 오른쪽의 Halvik 아이콘을 누르면 창이 다시 열리고, 아이콘의 오른쪽 클릭 메뉴에서 완전 종료할 수 있습니다. 저장하면 바로 적용됩니다.';

function buildSettingsScreen(screen, root, gen) {
  const live = () => alive(gen);
  root.append(h('div', { class: 'head' }, h('h1', null, SCREEN_TITLES[screen])));
  const front = h('div');
  const body = h('div', null, h('div', { class: 'muted' }, '불러오는 중…'));
  const after = h('div');
  root.append(front, body, after);
  let timer = null;
  if (screen === 'bot') front.append(botTokenCard(live));
  if (screen === 'app') timer = updateCard(front, live);
  if (screen === 'features') after.append(displayDriverCard(live));
  if (screen === 'collect') after.append(collectResultsCard(live));
  if (screen === 'schedule') after.append(scheduleListCard(live));

  (async () => {
    let fields;
    let values;
    const extra = {};
    try {
      [fields, values] = await Promise.all([settingFields(), call('settings_view')]);
    } catch (e) {
      if (live()) body.replaceChildren(errorCard(e));
      if (screen === 'pcControl' && live()) after.append(permissionsCard(null));
      return;
    }
    const mine = fields.filter((f) => f.screen === screen);
    if (mine.some((f) => f.type === 'chatChannels')) {
      extra.syncStates = await call('channel_sync_status').catch(() => ({}));
    }
    if (mine.some((f) => f.type === 'mcpServers')) {
      extra.mcpEnv = await call('mcp_env_status').catch(() => ({}));
    }
    if (!live()) return;
    const viewed = {};
    const ctx = Object.assign({ live }, extra);
    if (mine.some((f) => f.path === 'discord.guildId' || f.path === 'discord.voiceChannelId')) {
      ctx.picker = makePickers(ctx, values);
    }
    const editors = [];
    const list = h('div', { class: 'fields' });
    for (const f of mine) {
      viewed[f.path] = values[f.path];
      const ed = makeEditor(f, values[f.path], ctx);
      editors.push({ f, ed });
      list.append(
        h(
          'div',
          { class: 'field' + (ed.wide ? ' wide-field' : ''), 'data-path': f.path, 'data-type': f.type },
          h('label', { class: 'name' }, f.label),
          h('div', { class: 'editor' }, ed.el),
        ),
      );
    }
    const save = h('button', { class: 'btn primary', text: '저장', 'data-action': 'save' });
    save.onclick = () => saveScreen(save, editors, viewed, screen, live);
    const children = [h('section', { class: 'card' }, list)];
    if (screen === 'app' && shell.tray) children.push(h('p', { class: 'hint' }, APP_HINT));
    children.push(h('div', { class: 'savebar' }, save));
    body.replaceChildren(...children);
    if (screen === 'pcControl') after.append(permissionsCard(values));
  })();
  return timer;
}

async function saveScreen(button, editors, viewed, screen, live) {
  const changes = {};
  try {
    for (const { f, ed } of editors) {
      const value = ed.read();
      if (canonical(value) !== canonical(viewed[f.path])) changes[f.path] = value;
    }
  } catch (e) {
    if (e instanceof Refusal) {
      toast(e.text, true);
      return;
    }
    throw e;
  }
  const names = Object.keys(changes);
  if (!names.length) {
    toast('바뀐 것이 없습니다');
    return;
  }
  const r = await busy(button, () => call('settings_apply', { changes }));
  if (!r || !live()) return;
  Object.assign(viewed, clone(changes));
  const sync = Array.isArray(r.sync) ? r.sync : [];
  if (sync.length) {
    const applied = sync.filter((s) => s.state === 'applied').length;
    const pending = sync.filter((s) => s.state === 'pending').length;
    const failed = sync.filter((s) => s.state === 'failed');
    let text = `저장했습니다. 디스코드 반영: ${applied}개 반영`;
    if (pending) text += `, ${pending}개 잠시 뒤 반영`;
    if (failed.length) text += `, ${failed.length}개 못 함(${failed[0].reason})`;
    toast(text, failed.length > 0);
    openScreen(screen);
    return;
  }
  toast(r.restartNeeded ? '저장했습니다. 다시 시작하면 적용됩니다.' : '저장했습니다.');
  if (names.includes('mcpServers')) openScreen(screen);
}

// ---- cards of the settings screens

function botTokenCard(live) {
  const shown = h('div', { 'data-token': 'masked' }, '…');
  const input = h('input', { type: 'password', placeholder: '새 봇 토큰', autocomplete: 'off' });
  const button = h('button', { class: 'btn primary', text: '확인 후 저장' });
  const status = async () => {
    try {
      const s = await call('token_status');
      if (live()) shown.textContent = s.set ? s.masked : '저장된 토큰 없음';
    } catch (e) {
      if (live()) shown.replaceChildren(h('span', { class: 'error-text' }, errorText(e)));
    }
  };
  // The last check's outcome stays on the card until the next check.
  const result = h('div', { 'data-token': 'check', style: 'margin-top:8px', hidden: true });
  const showResult = (text, bad) => {
    if (!live()) return;
    result.hidden = false;
    result.className = bad ? 'error-text' : 'ok-text';
    result.textContent = text;
  };
  button.onclick = () =>
    busy(button, async () => {
      const token = input.value;
      try {
        const check = await call('token_check', { token });
        await call('token_save', { token });
        input.value = '';
        await status();
        const text = `${check.botTag} 저장함. Message Content 권한: ${check.messageContent ? '켜짐' : '꺼짐'}`;
        showResult(text, false);
        toast(text);
      } catch (e) {
        showResult(errorText(e), true);
        throw e;
      }
    });
  status();
  return h(
    'section',
    { class: 'card', 'data-card': 'token' },
    h('h2', null, '봇 토큰'),
    shown,
    h('div', { class: 'row', style: 'margin-top:8px' }, input, button),
    result,
  );
}

function displayDriverCard(live) {
  const card = h('section', { class: 'card', 'data-card': 'driver', hidden: true });
  const draw = (s) => {
    if (!s || !s.supported) {
      card.hidden = true;
      return;
    }
    let text = '설치되지 않음';
    if (s.installed) text = '설치됨';
    else if (s.leftover) text = '정리하지 못한 것이 남아 있습니다. 제거를 눌러 주세요';
    else if (s.other) text = '다른 프로그램의 같은 드라이버가 있어 쓰지 않습니다';
    const uninstall = s.action === 'uninstall';
    const button = h('button', { class: 'btn', text: uninstall ? '드라이버 제거' : '드라이버 설치', disabled: !s.action });
    button.onclick = async () => {
      button.disabled = true;
      try {
        const after = await call(uninstall ? 'display_driver_uninstall' : 'display_driver_install');
        if (!live()) return;
        draw(after);
        toast('완료했습니다');
      } catch (e) {
        if (!live()) return;
        toastError(e);
        read();
      }
    };
    card.hidden = false;
    card.replaceChildren(h('h2', null, '가상 모니터 드라이버'), h('div', { class: 'row' }, h('span', null, text), h('span', { class: 'spacer' }), button));
  };
  const read = () =>
    call('display_driver_status').then(
      (s) => live() && draw(s),
      () => {},
    );
  read();
  return card;
}

function collectResultsCard(live) {
  const picker = h('select', null, h('option', { value: '' }, '모든 대상'));
  const list = h('div');
  const load = async () => {
    try {
      const r = await call('collect_results', { target: picker.value || null, limit: 100 });
      if (!live()) return;
      const keep = picker.value;
      picker.replaceChildren(h('option', { value: '' }, '모든 대상'), ...(r.targets || []).map((t) => h('option', { value: t }, t)));
      picker.value = (r.targets || []).includes(keep) ? keep : '';
      const items = r.items || [];
      if (!items.length) {
        list.replaceChildren(h('div', { class: 'empty' }, '아직 모은 내용이 없습니다.'));
        return;
      }
      list.replaceChildren(
        h(
          'table',
          { class: 'list' },
          items.map((it) => {
            const text = String(it.text || '');
            return h(
              'tr',
              null,
              h('td', { class: 'muted', style: 'white-space:nowrap' }, String(it.at || '').slice(0, 16)),
              h('td', null, it.target),
              h(
                'td',
                null,
                h('div', null, h('b', null, it.title || it.url || '')),
                it.url ? h('div', { class: 'muted mono' }, it.url) : null,
                h('div', null, text.length > 200 ? text.slice(0, 200) + '…' : text),
              ),
            );
          }),
        ),
      );
    } catch (e) {
      if (live()) list.replaceChildren(h('div', { class: 'error-text' }, errorText(e)));
    }
  };
  picker.onchange = load;
  load();
  return h(
    'section',
    { class: 'card', 'data-card': 'collectResults' },
    h('div', { class: 'row' }, h('h2', { style: 'margin:0' }, '수집 결과'), h('span', { class: 'spacer' }), picker, h('button', { class: 'btn', text: '새로 고침', onclick: load })),
    h('div', { style: 'margin-top:10px' }, list),
  );
}

const REPEAT_LABELS = { none: '한 번', daily: '매일', weekdays: '평일', weekly: '매주' };

function koreanWhen(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleString('ko-KR', {
    month: 'long',
    day: 'numeric',
    weekday: 'short',
    hour: 'numeric',
    minute: '2-digit',
  });
}

function scheduleListCard(live) {
  const list = h('div');
  const load = async () => {
    try {
      const r = await call('schedules_list');
      if (!live()) return;
      const items = r.items || [];
      if (!items.length) {
        list.replaceChildren(h('div', { class: 'empty' }, '예약이 없습니다.'));
        return;
      }
      list.replaceChildren(
        h(
          'table',
          { class: 'list' },
          items.map((s) => {
            const del = h('button', { class: 'btn small danger', text: '삭제' });
            del.onclick = () =>
              busy(del, async () => {
                await call('schedule_delete', { id: s.id });
                toast('지웠습니다');
                load();
              });
            return h(
              'tr',
              { 'data-schedule': s.id },
              h('td', { style: 'white-space:nowrap' }, s.next === null || s.next === undefined ? '다시 울리지 않음' : koreanWhen(s.next), h('div', { class: 'muted' }, REPEAT_LABELS[s.repeat] || s.repeat)),
              h('td', null, s.name || s.user, h('div', { class: 'muted' }, s.via === 'chat' ? '채팅으로 맡김' : '음성으로 맡김')),
              h('td', null, h('span', { class: 'badge' }, s.kind === 'task' ? '작업' : '알림'), ' ', s.text),
              h(
                'td',
                null,
                s.last ? h('span', { class: s.last.ok ? 'ok-text' : 'error-text' }, s.last.ok ? '지난번: 전함' : '지난번: 전하지 못함', s.last.note ? ` (${s.last.note})` : '') : null,
              ),
              h('td', null, del),
            );
          }),
        ),
      );
    } catch (e) {
      if (live()) list.replaceChildren(h('div', { class: 'error-text' }, errorText(e)));
    }
  };
  load();
  return h(
    'section',
    { class: 'card', 'data-card': 'schedules' },
    h('h2', null, '예약 목록'),
    h('div', { class: 'hint' }, '정기 작업은 날씨, 웹 검색처럼 찾아보는 기능만 씁니다. 보내기, 지우기, PC 조작은 하지 않습니다.'),
    list,
  );
}

function permissionsCard(values) {
  const channels = values && Array.isArray(values.chatChannels) ? values.chatChannels.filter(isObject) : [];
  return h(
    'section',
    { class: 'card', 'data-card': 'permissions' },
    h('h2', null, '늘 안 하는 것'),
    h(
      'div',
      { class: 'hint' },
      '할비크는 누가 시켜도 비밀번호나 결제 정보를 입력하지 않고, 화면 보기에서 뺀 프로그램은 보지 않으며, 위에서 "안 함"으로 둔 일은 하지 않습니다. PC 제어는 등록한 사람만 시킬 수 있습니다.',
    ),
    h('h3', null, '채팅 채널 권한'),
    channels.length
      ? h(
          'table',
          { class: 'list' },
          channels.map((c) =>
            h(
              'tr',
              null,
              h('td', null, c.name || String(c.id)),
              h('td', null, '보내기: ' + (c.send === false ? '안 함' : '허용')),
              h('td', null, '지우기: ' + (c.delete === true ? '다음 말로 허락받고 허용' : '안 함')),
            ),
          ),
        )
      : h('div', { class: 'empty' }, '등록한 채팅 채널이 없습니다.'),
  );
}

const UPDATE_NOTE =
  '설치하면 봇과 서비스를 멈추고 Halvik를 닫은 뒤 새 버전을 설치하고 다시 켭니다. Windows가 관리자 권한을 한 번 묻습니다.';

// The update card of the 앱 screen, refreshed every second.
function updateCard(front, live) {
  const card = h('section', { class: 'card', 'data-card': 'update' }, h('h2', null, '업데이트'), h('div', { class: 'muted' }, '불러오는 중…'));
  const notes = h('section', { class: 'card', 'data-card': 'releaseNotes', hidden: true });
  front.append(card, notes);
  let key = null;
  const draw = (s) => {
    const phase = s.phase;
    const latest = s.latest || null;
    const k = canonical([phase, latest && latest.version, s.error || null, phase === 'downloading' ? s.done : null]);
    if (k === key) return;
    key = k;
    let state;
    switch (phase) {
      case 'idle': state = '아직 확인하지 않았습니다'; break;
      case 'checking': state = '확인하는 중…'; break;
      case 'upToDate': state = '최신 버전입니다'; break;
      case 'available': state = `새 버전 ${latest ? latest.version : ''}이 있습니다`; break;
      case 'downloading':
        state = '받는 중' + (s.total ? ` ${Math.floor((s.done / s.total) * 100)}%` : '');
        break;
      case 'ready': state = `${latest ? latest.version : ''}을 설치할 준비가 됐습니다`; break;
      case 'failed': state = s.error || '실패했습니다'; break;
      default: state = phase;
    }
    const act = (text, command, primary) => {
      const b = h('button', { class: 'btn' + (primary ? ' primary' : ''), text });
      b.onclick = () =>
        busy(b, async () => {
          const r = await call(command);
          if (live() && r && r.phase) draw(Object.assign({}, s, r));
        });
      return b;
    };
    const buttons = [];
    if (phase !== 'checking' && phase !== 'downloading') buttons.push(act('다시 확인', 'update_check'));
    if (phase === 'available' || (phase === 'failed' && latest)) buttons.push(act('받기', 'update_download', true));
    if (phase === 'ready') buttons.push(act('설치하고 다시 시작', 'update_install', true));
    fill(
      card,
      h('h2', null, '업데이트'),
      kv([['현재 버전', s.current], ['상태', h('span', { class: phase === 'failed' ? 'error-text' : '', 'data-update': phase }, state)]]),
      h('div', { class: 'row', style: 'margin-top:10px' }, buttons),
      phase === 'ready' ? h('div', { class: 'hint' }, UPDATE_NOTE) : null,
    );
    if (latest && latest.notes) {
      notes.hidden = false;
      notes.replaceChildren(h('h2', null, `${latest.version} 바뀐 점`), h('div', { style: 'white-space:pre-wrap' }, latest.notes));
    } else {
      notes.hidden = true;
    }
  };
  const tick = single(async () => {
    try {
      const s = await call('update_status');
      if (live()) draw(s);
    } catch (e) {
      const k = 'error:' + errorText(e);
      if (!live() || k === key) return;
      key = k;
      card.replaceChildren(h('h2', null, '업데이트'), h('div', { class: 'error-text' }, errorText(e)));
    }
  });
  tick();
  return { tick, every: 1000 };
}

// ---------------------------------------------------------------- notes

function buildNotes(root, gen) {
  const live = () => alive(gen);
  const list = h('div', null, h('div', { class: 'muted' }, '불러오는 중…'));
  const load = async () => {
    try {
      const r = await call('notes_list');
      if (!live()) return;
      const items = r.items || [];
      if (!items.length) {
        list.replaceChildren(h('div', { class: 'empty' }, '아직 지침이 없습니다.'));
        return;
      }
      list.replaceChildren(
        ...items.map((n) => {
          const area = h('textarea', { maxlength: 300 });
          area.value = n.text;
          const save = h('button', { class: 'btn primary small', text: '저장' });
          const del = h('button', { class: 'btn danger small', text: '삭제' });
          save.onclick = () =>
            busy(save, async () => {
              await call('note_update', { id: n.id, text: area.value });
              toast('저장했습니다');
            });
          del.onclick = () =>
            busy(del, async () => {
              await call('note_delete', { id: n.id });
              toast('지웠습니다');
              load();
            });
          return h(
            'div',
            { class: 'note-item', 'data-note': n.id },
            h('div', { class: 'row' }, h('b', null, n.name || n.user), h('span', { class: 'muted mono' }, n.user)),
            area,
            h('div', { class: 'row' }, save, del),
          );
        }),
      );
    } catch (e) {
      if (live()) list.replaceChildren(errorCard(e));
    }
  };
  root.append(
    h('div', { class: 'head' }, h('h1', null, '사람별 지침'), h('span', { class: 'grow' }), h('button', { class: 'btn', text: '새로 고침', onclick: load })),
    h(
      'p',
      { class: 'hint' },
      '할비크가 사람마다 지켜 달라고 부탁받은 것입니다. 음성이나 채팅으로 부탁하면 생기고, 여기서 고치거나 지울 수 있습니다. 한 사람에 20개, 하나에 300자까지입니다.',
    ),
    h('section', { class: 'card' }, list),
  );
  load();
  return null;
}

// ---------------------------------------------------------------- logs

const LOG_TABS = [
  ['all', '전체'], ['app', '앱'], ['discord', '디스코드'], ['chat', '채팅'], ['conversation', '대화'],
  ['worker', '워커'], ['stt', 'STT'], ['llm', 'LLM'], ['tts', 'TTS'], ['browser', '브라우저'],
  ['capture', '화면 캡처'], ['game', '게임 감지'],
];
const LOG_LEVELS = [['debug', '디버그 이상'], ['info', '정보 이상'], ['warn', '경고 이상'], ['error', '오류만']];
const LOG_MAX = 5000;
const ACTIVITY_KINDS = {
  'chat.send': '채팅 보내기',
  'chat.edit': '채팅 고치기',
  'chat.react': '반응 달기',
  'chat.delete': '채팅 지우기',
  'chat.pin': '고정',
  'chat.unpin': '고정 풀기',
  'schedule.remind': '예약 알림 전달',
  'schedule.task': '정기 작업 전달',
  'collect.notify': '수집 소식 알림',
};

function dateRange() {
  const from = dateField({ 'data-date': 'from' }, today());
  const to = dateField({ 'data-date': 'to' }, today());
  // Both dates as YYYY-MM-DD; a box that is empty or holds no date refuses.
  const dates = () => {
    const a = from.iso();
    const b = to.iso();
    if (!a || !b) throw new Refusal('날짜를 적어 주세요');
    return { from: a, to: b };
  };
  return { from, to, dates, el: [from, h('span', { class: 'muted' }, '~'), to] };
}

function buildLogs(root, gen) {
  const live = () => alive(gen);
  const views = [['log', '로그'], ['talk', '대화'], ['voice', '목소리'], ['activity', '한 일']];
  const switcher = h('div', { class: 'row' });
  const area = h('div', { style: 'margin-top:14px' });
  root.append(h('div', { class: 'head' }, h('h1', null, '로그'), h('span', { class: 'grow' }), switcher), area);
  const logView = makeLogView(live);
  let current = null;
  const show = (id) => {
    current = id;
    for (const b of switcher.children) b.classList.toggle('primary', b.dataset.view === id);
    if (id === 'log') area.replaceChildren(logView.el);
    else if (id === 'talk') area.replaceChildren(talkExportView());
    else if (id === 'voice') area.replaceChildren(voiceView(live));
    else area.replaceChildren(activityView(live));
  };
  for (const [id, label] of views) {
    switcher.append(h('button', { class: 'btn', 'data-view': id, text: label, onclick: () => show(id) }));
  }
  show('log');
  const tick = single(async () => {
    if (current === 'log' && logView.el.isConnected) await logView.tick();
  });
  tick();
  return { tick, every: 1000 };
}

function makeLogView(live) {
  const tab = h('select', { 'data-log': 'tab' }, LOG_TABS.map(([v, l]) => h('option', { value: v }, l)));
  const level = h('select', { 'data-log': 'level' }, LOG_LEVELS.map(([v, l]) => h('option', { value: v }, l)));
  const find = h('input', { type: 'text', placeholder: '찾기', 'data-log': 'find' });
  const pause = switchBox(false, '일시정지', { 'data-log': 'pause' });
  const view = h('div', { class: 'log-view mono', 'data-log': 'view' });
  const state = { after: null, epoch: 0, count: 0 };
  const reset = () => {
    state.epoch += 1;
    state.after = null;
    state.count = 0;
    view.replaceChildren();
  };
  tab.onchange = reset;
  level.onchange = reset;
  let findTimer = null;
  find.oninput = () => {
    clearTimeout(findTimer);
    findTimer = setTimeout(reset, 300);
  };
  const tick = async () => {
    if (pause.input.checked) return;
    const epoch = state.epoch;
    const args = { tab: tab.value, level: level.value, find: find.value, limit: 500 };
    if (state.after !== null) args.after = state.after;
    let entries;
    try {
      entries = await call('logs_query', args);
    } catch (e) {
      return;
    }
    if (!live() || epoch !== state.epoch || !Array.isArray(entries) || !entries.length) return;
    const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 20;
    const frag = document.createDocumentFragment();
    for (const e of entries) {
      const line = `${clockTime(e.at_ms)} ${String(e.level).toUpperCase().padEnd(5)} [${e.tab}] ${e.text}`;
      frag.append(h('div', { class: 'log-line ' + e.level }, line));
      if (state.after === null || e.seq > state.after) state.after = e.seq;
    }
    view.append(frag);
    state.count += entries.length;
    while (state.count > LOG_MAX) {
      view.firstChild.remove();
      state.count -= 1;
    }
    if (atBottom) view.scrollTop = view.scrollHeight;
  };
  const copyErrors = h('button', { class: 'btn', text: '최근 오류 복사' });
  copyErrors.onclick = () =>
    busy(copyErrors, async () => {
      const r = await call('logs_error_report');
      if (!r.report) {
        toast('기록된 오류가 없습니다');
        return;
      }
      await copyText(r.report);
      toast(r.tooLongForDiscord ? '복사했습니다. 디스코드 메시지 한도(2,000자)를 넘으니 파일로 내보내세요.' : '최근 오류를 복사했습니다.');
    });
  const saveText = h('button', { class: 'btn', text: '보이는 글 txt로 저장' });
  saveText.onclick = () =>
    busy(saveText, async () => {
      const shown = [...view.children].map((d) => d.textContent);
      if (!shown.length) {
        toast('화면에 보이는 로그가 없습니다');
        return;
      }
      const r = await call('logs_save_text', { text: shown.join('\n') });
      toast(`${r.path}에 저장했습니다`);
    });
  const range = dateRange();
  const zip = h('button', { class: 'btn', text: 'zip으로 저장' });
  zip.onclick = () =>
    busy(zip, async () => {
      const r = await call('logs_export', range.dates());
      toast(`${r.path}에 저장했습니다` + (r.droppedLines > 0 ? ` (10MB를 넘어 오래된 ${r.droppedLines}줄은 뺐습니다)` : ''));
    });
  const el = h(
    'div',
    null,
    h('div', { class: 'row' }, tab, level, find, pause.el, h('span', { class: 'spacer' }), copyErrors, saveText),
    h('div', { style: 'margin-top:10px' }, view),
    h('div', { class: 'row', style: 'margin-top:10px' }, h('span', { class: 'muted' }, '로그 내보내기'), range.el, zip),
  );
  return { el, tick, view };
}

function talkExportView() {
  const range = dateRange();
  const button = h('button', { class: 'btn primary', text: 'txt로 저장' });
  button.onclick = () =>
    busy(button, async () => {
      const r = await call('history_export', range.dates());
      toast(r.items > 0 ? `${r.items}개를 ${r.path}에 저장했습니다` : `그 날짜에는 기록이 없습니다 (${r.path})`);
    });
  return h(
    'section',
    { class: 'card', 'data-view': 'talk' },
    h('h2', null, '대화 기록 내보내기'),
    h('div', { class: 'hint' }, '고른 날짜의 대화와 할비크 생각을 글 파일로 저장합니다.'),
    h('div', { class: 'row' }, range.el, button),
  );
}

function voiceView(live) {
  const record = switchBox(false, '목소리 녹음 저장', { 'data-setting': 'voice.record', disabled: true });
  call('settings_view').then(
    (v) => {
      if (!live()) return;
      record.input.checked = v['voice.record'] === true;
      record.input.disabled = false;
    },
    (e) => live() && toastError(e),
  );
  record.input.onchange = async () => {
    const want = record.input.checked;
    record.input.disabled = true;
    try {
      const r = await call('settings_apply', { changes: { 'voice.record': want } });
      toast(r.restartNeeded ? '저장했습니다. 봇을 다시 시작하면 적용됩니다.' : '저장했습니다.');
    } catch (e) {
      record.input.checked = !want;
      toastError(e);
    } finally {
      record.input.disabled = false;
    }
  };
  const range = dateRange();
  const button = h('button', { class: 'btn primary', text: 'zip으로 저장' });
  button.onclick = () =>
    busy(button, async () => {
      const r = await call('voice_export', range.dates());
      if (r.files > 0) {
        const mb = (r.bytes / 1e6).toFixed(1);
        toast(`소리 파일 ${r.files}개(${mb}MB)를 ${r.path}에 저장했습니다` + (r.bytes > 1e7 ? '. 디스코드 파일 한도(10MB)를 넘습니다' : ''));
      } else {
        toast(`그 날짜에는 저장된 목소리가 없습니다 (${r.path})`);
      }
    });
  return h(
    'section',
    { class: 'card', 'data-view': 'voice' },
    h('h2', null, '목소리'),
    record.el,
    h('div', { class: 'hint' }, '켜면 사람 말과 할비크 말을 분석용으로 7일 동안 저장합니다. 봇을 다음에 시작할 때부터 적용됩니다.'),
    h('div', { class: 'row' }, range.el, button),
  );
}

function activityView(live) {
  const list = h('div', null, h('div', { class: 'muted' }, '불러오는 중…'));
  const load = async () => {
    try {
      const r = await call('activity_list', { limit: 200 });
      if (!live()) return;
      const items = r.items || [];
      if (!items.length) {
        list.replaceChildren(h('div', { class: 'empty' }, '아직 기록이 없습니다.'));
        return;
      }
      list.replaceChildren(
        h(
          'table',
          { class: 'list' },
          items.map((e) =>
            h(
              'tr',
              null,
              h('td', { style: 'white-space:nowrap', class: 'muted' }, String(e.at || '').slice(0, 19).replace('T', ' ')),
              h('td', null, ACTIVITY_KINDS[e.kind] || e.kind),
              h('td', null, e.target),
              h('td', null, e.by || ''),
              h('td', null, h('span', { class: e.ok ? 'ok-text' : 'error-text' }, e.ok ? '됨' : '실패'), e.note ? ` ${e.note}` : ''),
            ),
          ),
        ),
      );
    } catch (e) {
      if (live()) list.replaceChildren(h('div', { class: 'error-text' }, errorText(e)));
    }
  };
  load();
  return h(
    'section',
    { class: 'card', 'data-view': 'activity' },
    h('div', { class: 'row' }, h('h2', { style: 'margin:0' }, '한 일'), h('span', { class: 'spacer' }), h('button', { class: 'btn', text: '새로 고침', onclick: load })),
    h('div', { style: 'margin-top:10px' }, list),
  );
}

// ---------------------------------------------------------------- start

const BUILDERS = {
  dashboard: buildDashboard,
  conversations: (root, gen) => buildConversations(root, gen, { call, h, toast, toastError, errorText, alive, copyText, clockTime, dateField }),
  notes: buildNotes,
  logs: buildLogs,
};

bindWindowEvents();
startPage();
