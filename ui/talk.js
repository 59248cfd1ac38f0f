// The conversation screen ("대화"): filters, a live window of the newest
// items that is re-read while new items arrive, older pages loaded on
// request, and a drawing that keeps the reader's place.
//
// Paging state: `shown` is the live window (every item from the cursor
// `from` on, at most PAGE_MAX items, re-read on each tick); `older` holds the
// pages loaded before it, oldest first; `hasOlder` says whether the store has
// items older than everything loaded. An item moves from the window into the
// older pages, never off the screen.

export const PAGE = 200;
export const PAGE_MAX = 2000;

// Items are ordered by at, then by the key's letter ("h" before "t"), then by
// the number after it.
export function compareItems(a, b) {
  const at = (x) => (typeof x.at === 'number' ? x.at : -Infinity);
  if (at(a) !== at(b)) return at(a) < at(b) ? -1 : 1;
  const la = String(a.key).charAt(0);
  const lb = String(b.key).charAt(0);
  if (la !== lb) return la < lb ? -1 : 1;
  const na = Number(String(a.key).slice(1));
  const nb = Number(String(b.key).slice(1));
  return na === nb ? 0 : na < nb ? -1 : 1;
}

function cursorOf(item) {
  return { at: item.at, key: item.key };
}

function two(n) {
  return String(n).padStart(2, '0');
}

function isoDay(box) {
  try {
    return box.iso();
  } catch (e) {
    return null;
  }
}

function localMidnight(date) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d).getTime() / 1000;
}

function dayOf(at) {
  if (typeof at !== 'number') return '?';
  const d = new Date(at * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function dayLabel(day) {
  if (day === '?') return '날짜 모름';
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString('ko-KR', {
    year: 'numeric',
    month: 'long',
    day: 'numeric',
    weekday: 'short',
  });
}

const SKIP_REASONS = {
  not_allowed: '허용되지 않은 도구라 부르지 않음',
  duplicate: '같은 호출을 되풀이해 부르지 않음',
};

export function buildConversations(root, gen, u) {
  const { call, h, toast, toastError, errorText, alive, copyText, clockTime } = u;
  const live = () => alive(gen);

  // ---- filters
  const chip = (label, on, name) => {
    const b = h('button', { class: 'chip' + (on ? ' on' : ''), text: label, 'data-chip': name });
    b.onclick = () => {
      b.classList.toggle('on');
      newEpoch();
    };
    return b;
  };
  const said = chip('사람 말', true, 'said');
  const answered = chip('할비크 말', true, 'answered');
  const thought = chip('할비크 생각', true, 'thought');
  const session = chip('현재 세션', false, 'session');
  const where = h(
    'select',
    { 'data-filter': 'via' },
    h('option', { value: '' }, '모든 곳'),
    h('option', { value: 'voice' }, '음성'),
    h('option', { value: 'chat' }, '채팅'),
    h('option', { value: 'task' }, '정기 작업'),
  );
  const person = h('select', { 'data-filter': 'person' }, h('option', { value: '' }, '모든 사람'));
  const channel = h('select', { 'data-filter': 'channel' }, h('option', { value: '' }, '모든 채널'));
  const day = u.dateField({ 'data-filter': 'day' });
  const find = h('input', { type: 'text', class: 'find', placeholder: '찾기 (말, 답, 생각)', 'data-filter': 'find' });
  const liveSwitch = h('input', { type: 'checkbox', checked: true, 'data-filter': 'live' });
  const expandAll = h('button', { class: 'btn', text: '생각 모두 펼치기/접기' });
  const refresh = h('button', { class: 'btn', text: '새로 고침' });
  const summary = h('div', { class: 'muted', 'data-talk': 'summary' });
  const moreButton = h('button', { class: 'btn', text: '이전 기록 더 보기', 'data-talk': 'older' });
  const more = h('div', { class: 'talk-more' }, moreButton);
  const list = h('div', { class: 'talk-list', 'data-talk': 'list' });

  for (const el of [where, person, channel, day]) el.onchange = () => newEpoch();
  let findTimer = null;
  find.oninput = () => {
    clearTimeout(findTimer);
    findTimer = setTimeout(() => live() && newEpoch(), 300);
  };
  liveSwitch.onchange = () => {
    if (liveSwitch.checked) liveRead();
  };
  refresh.onclick = () => liveRead();
  moreButton.onclick = () => loadOlder();

  root.append(
    h('div', { class: 'head' }, h('h1', null, '대화')),
    h(
      'div',
      { class: 'talk-filters' },
      h('div', { class: 'row' }, said, answered, thought, session, h('span', { class: 'spacer' }), h('label', { class: 'switch' }, liveSwitch, h('span', null, '실시간')), expandAll, refresh),
      h('div', { class: 'row' }, where, person, channel, day, find),
      summary,
    ),
    list,
  );

  // ---- paging state
  const st = {
    epoch: 0,
    shown: [],
    older: [],
    from: null,
    hasOlder: false,
    missing: false,
    session: undefined, // the session start of the last reply (null: never started)
    loaded: false,
    error: null,
    liveSeq: 0,
    liveBusy: 0,
    olderBusy: false,
    stamp: null,
    stampBusy: false,
    ticks: 0,
    toBottom: true,
    expanded: new Map(), // trace key -> the user's choice
    people: '',
    channels: '',
    channelNames: new Map(),
  };

  const on = (b) => b.classList.contains('on');

  function filterArgs() {
    const args = {
      said: on(said),
      answered: on(answered),
      thought: on(thought),
      via: where.value || null,
      person: person.value || null,
      channel: channel.value || null,
      find: find.value.trim() || null,
      since: null,
      until: null,
      session: on(session),
    };
    // A box that holds no date filters nothing (it is marked as such).
    const chosen = isoDay(day);
    if (chosen) {
      args.since = localMidnight(chosen);
      args.until = args.since + 86400;
    }
    return args;
  }

  // Every filter change: paging emptied, a fresh live read, the view at the
  // bottom; replies of an earlier epoch are dropped.
  function newEpoch() {
    st.epoch += 1;
    st.shown = [];
    st.older = [];
    st.from = null;
    st.hasOlder = false;
    st.missing = false;
    st.session = undefined;
    st.loaded = false;
    st.error = null;
    st.olderBusy = false;
    st.toBottom = true;
    draw();
    liveRead();
  }

  // The view starts over when "현재 세션" is on and the services started
  // again since the shown replies.
  function sessionMoved(reply) {
    return on(session) && st.session !== undefined && reply.session !== st.session;
  }

  function keepPickers(reply) {
    const fill = (sel, first, items, label, key) => {
      const text = JSON.stringify(items);
      if (text === st[key]) return true;
      st[key] = text;
      const keep = sel.value;
      sel.replaceChildren(h('option', { value: '' }, first), ...items.map((i) => h('option', { value: i.id }, label(i))));
      if (items.some((i) => i.id === keep)) {
        sel.value = keep;
        return true;
      }
      sel.value = '';
      return keep === '';
    };
    const people = Array.isArray(reply.people) ? reply.people : [];
    const channels = Array.isArray(reply.channels) ? reply.channels : [];
    st.channelNames = new Map(channels.map((c) => [c.id, c.name || '']));
    const a = fill(person, '모든 사람', people, (p) => p.name || p.id, 'people');
    const b = fill(channel, '모든 채널', channels, (c) => `${c.name || c.id} · ${c.via === 'chat' ? '채팅' : '음성'}`, 'channels');
    // A chosen person or channel that is gone: the filter changed.
    return a && b;
  }

  async function liveRead() {
    const seq = ++st.liveSeq;
    const epoch = st.epoch;
    const usedFrom = st.from;
    const args = filterArgs();
    if (usedFrom) {
      args.from = usedFrom;
      args.limit = PAGE_MAX;
    } else {
      args.limit = PAGE;
    }
    st.liveBusy += 1;
    let reply;
    try {
      reply = await call('history_query', args);
    } catch (e) {
      if (live() && epoch === st.epoch && seq === st.liveSeq) {
        st.error = errorText(e);
        draw();
      }
      return;
    } finally {
      st.liveBusy -= 1;
    }
    if (!live() || epoch !== st.epoch || seq !== st.liveSeq || !reply) return;
    if (sessionMoved(reply)) {
      newEpoch();
      return;
    }
    st.error = null;
    st.loaded = true;
    st.missing = reply.missing === true;
    st.session = reply.session === undefined ? null : reply.session;
    if (!keepPickers(reply)) {
      newEpoch();
      return;
    }
    const items = Array.isArray(reply.items) ? reply.items : [];
    if (!usedFrom) {
      st.shown = items;
      st.hasOlder = reply.more === true;
      st.from = items.length ? cursorOf(items[0]) : null;
    } else {
      if (reply.more === true && items.length) {
        // More new items than the window reaches: the shown items before the
        // reply's first one join the older pages.
        const first = items[0];
        const known = new Set(st.older.map((i) => i.key));
        for (const i of items) known.add(i.key);
        const moving = st.shown.filter((i) => compareItems(i, first) < 0 && !known.has(i.key));
        st.older = st.older.concat(moving);
      }
      st.shown = items;
      if (items.length) st.from = cursorOf(items[0]);
    }
    draw();
  }

  async function loadOlder() {
    if (st.olderBusy || !st.hasOlder) return;
    const oldest = st.older.length ? st.older[0] : st.shown[0];
    if (!oldest) return;
    st.olderBusy = true;
    moreButton.disabled = true;
    const epoch = st.epoch;
    const args = filterArgs();
    args.before = cursorOf(oldest);
    args.limit = PAGE;
    let reply;
    try {
      reply = await call('history_query', args);
    } catch (e) {
      if (live() && epoch === st.epoch) toastError(e);
      return;
    } finally {
      if (epoch === st.epoch) {
        st.olderBusy = false;
        moreButton.disabled = false;
      }
    }
    if (!live() || epoch !== st.epoch || !reply) return;
    if (sessionMoved(reply)) {
      newEpoch();
      return;
    }
    // A live reply in flight was asked with the old cursor: it must not
    // replace the window that now holds this page.
    const hadLive = st.liveBusy > 0;
    st.liveSeq += 1;
    const loaded = new Set();
    for (const i of st.older) loaded.add(i.key);
    for (const i of st.shown) loaded.add(i.key);
    const fresh = (Array.isArray(reply.items) ? reply.items : []).filter((i) => !loaded.has(i.key));
    if (!st.older.length && st.shown.length + fresh.length <= PAGE_MAX) {
      st.shown = fresh.concat(st.shown);
      if (st.shown.length) st.from = cursorOf(st.shown[0]);
    } else {
      st.older = fresh.concat(st.older);
    }
    st.hasOlder = reply.more === true;
    draw();
    if (hadLive) liveRead();
  }

  function tick() {
    if (!liveSwitch.checked) return;
    st.ticks += 1;
    if (st.ticks % 6 === 0) {
      liveRead();
      return;
    }
    if (st.stampBusy) return;
    st.stampBusy = true;
    call('history_stamp').then(
      (r) => {
        st.stampBusy = false;
        if (!live() || !r) return;
        if (r.stamp !== st.stamp) {
          st.stamp = r.stamp;
          liveRead();
        }
      },
      () => {
        st.stampBusy = false;
      },
    );
  }

  // ---- drawing

  const nodes = new Map(); // item key -> {text, open, node}
  const days = new Map(); // day -> separator node
  let drawnKey = null;

  function isOpen(item) {
    if (st.expanded.has(item.key)) return st.expanded.get(item.key);
    return item.pending === true;
  }

  function itemNode(item) {
    const text = JSON.stringify(item);
    const open = item.type === 'thought' ? isOpen(item) : false;
    const cached = nodes.get(item.key);
    if (cached && cached.text === text && cached.open === open) return cached.node;
    const entry = { text, open, node: null };
    entry.node = item.type === 'thought' ? traceNode(item, open, entry) : recordNode(item);
    nodes.set(item.key, entry);
    return entry.node;
  }

  function whereText(item) {
    const via = item.via === 'chat' ? '채팅' : item.via === 'voice' ? '음성' : item.via === 'task' ? '정기 작업' : item.via || '';
    const ch = item.channel ? st.channelNames.get(item.channel) || item.channel : '';
    return ch ? `${via} · ${ch}` : via;
  }

  function timeText(item) {
    return typeof item.at === 'number' ? clockTime(item.at * 1000) : '--:--:--';
  }

  function recordNode(item) {
    const who = item.who || {};
    let name;
    if (item.type === 'answered') {
      const to = item.to;
      name = to ? `할비크 → ${to.name || to.id}` : '할비크';
    } else {
      name = who.name || who.id || '';
    }
    const copy = h('button', { class: 'btn small', text: '복사' });
    copy.onclick = async () => {
      try {
        await copyText(String(item.text || ''));
        toast('복사했습니다');
      } catch (e) {
        toastError(e);
      }
    };
    return h(
      'div',
      { class: 'talk-item ' + item.type, 'data-key': item.key },
      h('div', { class: 'meta' }, h('span', { class: 'who' }, name), h('span', null, timeText(item)), h('span', null, whereText(item)), copy),
      h('div', { class: 'text' }, String(item.text || '')),
    );
  }

  function traceNode(item, open, entry) {
    const who = item.who || {};
    const steps = Array.isArray(item.steps) ? item.steps : [];
    const tools = steps.filter((s) => s && s.kind === 'tool' && (s.skipped === undefined || s.skipped === null)).length;
    let line = `${who.name || who.id || ''}의 말에 답하며`;
    if (tools > 0) line += ` · 도구 ${tools}번`;
    if (item.pending === true) line += ' · 답을 만드는 중';
    else {
      line += ` · ${((item.ms || 0) / 1000).toFixed(1)}초`;
      if (!item.answer) line += ' · 답 없음';
    }
    const place = whereText(item);
    const summaryEl = h('summary', null, '할비크 생각 ', h('span', { class: 'muted' }, `${line} · ${timeText(item)}` + (place ? ` · ${place}` : '')));
    const details = h('details', { open }, summaryEl);
    summaryEl.addEventListener('click', () => {
      st.expanded.set(item.key, !details.open);
    });
    details.addEventListener('toggle', () => {
      entry.open = details.open;
    });
    const body = h('div', { class: 'trace-body' });
    body.append(h('div', { class: 'label' }, '받은 말'), h('div', { class: 'text' }, String(item.question || '')));
    for (const step of steps) body.append(stepNode(step));
    let answer = item.answer ? String(item.answer) : '답하지 못함';
    if (item.pending === true) answer = '만드는 중';
    body.append(h('div', { class: 'label' }, '답'), h('div', { class: 'text' }, answer));
    details.append(body);
    return h('div', { class: 'talk-item thought', 'data-key': item.key }, details);
  }

  function stepNode(step) {
    if (!step || typeof step !== 'object') return h('pre', null, JSON.stringify(step));
    const label = (t) => h('div', { class: 'label' }, t);
    switch (step.kind) {
      case 'records': {
        const recent = Array.isArray(step.recent) ? step.recent : [];
        const matches = Array.isArray(step.matches) ? step.matches : [];
        const notes = Number.isInteger(step.notes) && step.notes > 0 ? step.notes : 0;
        const parts = [];
        if (recent.length) parts.push(h('details', null, h('summary', null, `최근 대화 ${recent.length}줄`), h('pre', null, recent.join('\n'))));
        if (matches.length) parts.push(h('details', null, h('summary', null, `관련 기록 ${matches.length}줄`), h('pre', null, matches.join('\n'))));
        if (notes) parts.push(h('div', null, `사람별 지침 ${notes}개`));
        return h('div', null, label('참고한 기록'), parts.length ? parts : h('div', { class: 'muted' }, '없음'));
      }
      case 'tools': {
        const names = Array.isArray(step.names) ? step.names : [];
        return h('div', null, label('쓸 수 있게 고른 도구'), names.length ? h('div', { class: 'row' }, names.map((n) => h('span', { class: 'badge' }, n))) : h('div', { class: 'muted' }, '없음'));
      }
      case 'plan': {
        const items = Array.isArray(step.steps) ? step.steps : [];
        return h('div', null, label('계획'), h('ol', null, items.map((t) => h('li', null, String(t)))));
      }
      case 'think':
        return h('div', null, label('모델 생각'), h('pre', null, String(step.text || '')));
      case 'tool': {
        const skipped = typeof step.skipped === 'string';
        const badge = skipped
          ? h('span', { class: 'badge warn' }, '건너뜀')
          : step.ok === true
            ? h('span', { class: 'badge ok' }, '성공')
            : h('span', { class: 'badge bad' }, '실패');
        const parts = [h('div', { class: 'row' }, h('b', null, String(step.name || '')), badge)];
        if (step.args && typeof step.args === 'object' && Object.keys(step.args).length) {
          parts.push(h('pre', null, JSON.stringify(step.args, null, 2)));
        }
        if (skipped) parts.push(h('div', { class: 'muted' }, SKIP_REASONS[step.skipped] || step.skipped));
        if (typeof step.result === 'string' && step.result !== '') {
          parts.push(h('details', null, h('summary', null, '결과'), h('pre', null, step.result)));
        }
        return h('div', null, label('도구 호출'), parts);
      }
      default:
        return h('div', null, label(typeof step.kind === 'string' ? step.kind : '?'), h('pre', null, JSON.stringify(step)));
    }
  }

  function emptyText() {
    if (st.error) return st.error;
    if (!st.loaded) return '불러오는 중…';
    if (st.missing) return '아직 대화 기록이 없습니다. 서비스를 켜고 할비크와 이야기하면 여기에 나옵니다.';
    if (on(session) && st.session === null) {
      return '앱을 켠 뒤 아직 봇을 시작하지 않았습니다. 대시보드에서 시작하면 그때부터의 대화가 여기에 나옵니다.';
    }
    return '조건에 맞는 기록이 없습니다.';
  }

  // Draws only what changed: nodes are kept per item, the list is touched
  // only when its order changed; the view follows the bottom when it was
  // there and keeps its place when older items come in.
  function draw() {
    if (!live()) return;
    const items = st.older.concat(st.shown);
    const wanted = [];
    if (st.hasOlder && items.length) wanted.push(more);
    let lastDay = null;
    const keep = new Set();
    for (const item of items) {
      const d = dayOf(item.at);
      if (d !== lastDay) {
        lastDay = d;
        let sep = days.get(d);
        if (!sep) {
          sep = h('div', { class: 'talk-day', 'data-day': d }, dayLabel(d));
          days.set(d, sep);
        }
        wanted.push(sep);
      }
      keep.add(item.key);
      wanted.push(itemNode(item));
    }
    for (const key of nodes.keys()) if (!keep.has(key)) nodes.delete(key);
    if (!items.length) wanted.push(h('div', { class: 'empty', 'data-talk': 'empty' }, emptyText()));

    const key = items.length ? null : emptyText();
    const same =
      drawnKey === key &&
      list.children.length === wanted.length &&
      wanted.every((node, i) => list.children[i] === node);
    summary.textContent = items.length
      ? `기록 ${items.length}개` + (st.hasOlder ? ' · 이전 기록이 더 있습니다' : '')
      : '';
    if (same) return;
    drawnKey = key;
    const atBottom = st.toBottom || list.scrollHeight - list.scrollTop - list.clientHeight <= 30;
    // The first item on screen and where it is, to keep the place.
    let anchor = null;
    let anchorTop = 0;
    if (!atBottom) {
      for (const child of list.children) {
        if (child.dataset && child.dataset.key && child.offsetTop + child.offsetHeight > list.scrollTop) {
          anchor = child;
          anchorTop = child.offsetTop - list.scrollTop;
          break;
        }
      }
    }
    const frag = document.createDocumentFragment();
    for (const node of wanted) frag.append(node);
    list.replaceChildren(frag);
    if (atBottom) {
      list.scrollTop = list.scrollHeight;
      if (items.length) st.toBottom = false;
    } else if (anchor && anchor.isConnected) {
      list.scrollTop = anchor.offsetTop - anchorTop;
    }
  }

  expandAll.onclick = () => {
    const traces = st.older.concat(st.shown).filter((i) => i.type === 'thought');
    const anyClosed = traces.some((i) => !isOpen(i));
    for (const i of traces) st.expanded.set(i.key, anyClosed);
    draw();
  };

  draw();
  liveRead();
  return { tick, every: 500 };
}
