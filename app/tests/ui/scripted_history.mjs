// A scripted answer to history_query and history_stamp with the paging
// contract of the history browser (newest W matching items, before and from
// cursors in the merge order, `more`), for the page's paging cases that need
// exact control over timing and growth.

const KIND = { h: 0, t: 1 };

function order(a, b) {
  if (a.at !== b.at) return a.at < b.at ? -1 : 1;
  if (a.key[0] !== b.key[0]) return KIND[a.key[0]] - KIND[b.key[0]];
  return Number(a.key.slice(1)) - Number(b.key.slice(1));
}

export class ScriptedHistory {
  constructor(records, traces) {
    this.items = [];
    this.next = 1;
    this.requests = [];
    this.delayNext = 0;
    this.add(records);
    // Traces at the same instants as some records.
    for (let i = 1; i <= traces; i++) {
      const at = 1700000000 + i * 5 * 7;
      this.items.push({
        key: 't' + i,
        type: 'thought',
        at,
        via: 'voice',
        channel: '555555555555555552',
        who: { id: '777777777777777771', name: '민수' },
        question: '질문 ' + i,
        answer: i % 9 ? '답 ' + i : '',
        ms: 1234,
        pending: false,
        steps: [{ kind: 'tools', names: ['weather'] }],
      });
    }
    this.items.sort(order);
  }

  add(n) {
    for (let i = 0; i < n; i++) {
      const id = this.next++;
      const answered = id % 3 === 0;
      this.items.push({
        key: 'h' + id,
        type: answered ? 'answered' : 'said',
        at: 1700000000 + id * 7,
        via: 'voice',
        channel: '555555555555555552',
        who: answered ? { id: '111111111111111111', name: '할비크' } : { id: '777777777777777771', name: '민수' },
        to: answered ? { id: '777777777777777771', name: '민수' } : null,
        text: '말 ' + id,
      });
    }
    this.items.sort(order);
  }

  keys() {
    return this.items.map((i) => i.key);
  }

  query(args) {
    const W = Math.min(2000, Math.max(1, Number.isInteger(args.limit) ? args.limit : 200));
    const want = (i) =>
      (i.type === 'said' && args.said !== false) ||
      (i.type === 'answered' && args.answered !== false) ||
      (i.type === 'thought' && args.thought !== false);
    let match = this.items.filter(want);
    if (args.before) match = match.filter((i) => order(i, args.before) < 0);
    if (args.from) match = match.filter((i) => order(i, args.from) >= 0);
    const page = match.slice(Math.max(0, match.length - W));
    return {
      items: page,
      more: match.length > W,
      people: [{ id: '777777777777777771', name: '민수' }],
      channels: [{ id: '555555555555555552', via: 'voice', name: '' }],
      session: null,
    };
  }

  async answer(route, delay = 0) {
    const args = JSON.parse(route.request().postData() || '{}');
    this.requests.push(args);
    // The answer reflects the store when the request came in.
    const value = JSON.parse(JSON.stringify(this.query(args)));
    const wait = this.delayNext || delay;
    this.delayNext = 0;
    if (wait) await new Promise((r) => setTimeout(r, wait));
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) }).catch(() => {});
  }

  async stamp(route) {
    const value = { stamp: `${this.items.length}/${this.next}` };
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) }).catch(() => {});
  }
}
