// Web UI benchmark (chromium, not a test):
//   - one dashboard tick (the call, its answer and the redraw): script time
//     at the median, goal under 5 ms;
//   - the first paint of the dashboard after navigation, goal under 500 ms.
//
//   node bench/ui_dashboard_bench.mjs [path/to/halvik-ui-bridge]
//
// The dashboard answer is a full one (captions, timings, cards, missed
// requests) that changes every second, so each tick redraws.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv[2]) process.env.HALVIK_UI_BRIDGE = process.argv[2];
if (!process.env.HALVIK_UI_BRIDGE) process.env.HALVIK_UI_BRIDGE = path.join(here, '..', 'build-bench', 'bin', 'halvik-ui-bridge');
const { Bridge, closeBrowser, openPage, sleep } = await import(path.join(here, '..', 'app', 'tests', 'ui', 'harness.mjs'));

function dashboardAnswer(n) {
  const captions = [];
  for (let i = 0; i < 30; i++) {
    captions.push({ speaker: String(700000000000000000 + (i % 4)), name: '사람' + (i % 4), text: `자막 ${n}-${i} 오늘 날씨가 어때`, final: i < 29 });
  }
  const answers = [];
  for (let i = 0; i < 20; i++) answers.push({ finalMs: 300 + i, brainMs: 900 + n % 50, voiceMs: 400, totalMs: 1700 + i });
  return {
    state: 'running',
    error: null,
    discord: 'halvik-bot',
    voiceChannel: '555555555555555552',
    voiceMembers: [{ id: '1', name: '민수' }, { id: '2', name: '지영' }],
    worker: { connected: true, sttReady: true, ttsReady: true, restarts: 0 },
    browser: { state: 'ready', note: null },
    llm: { state: 'ready', managed: true, percent: null, note: null },
    captions,
    latency: { answers, median: { finalMs: 310, brainMs: 900 + (n % 50), voiceMs: 400, totalMs: 1710 } },
    missed: [{ speaker: '777777777777777771', reason: 'busy', secondsAgo: n % 60, chars: 12 }],
    system: {
      ramUsedMb: 12000 + (n % 100),
      ramTotalMb: 32768,
      gpus: [{ name: 'NVIDIA GeForce RTX 4090', usePercent: 30 + (n % 40), vramUsedMb: 18000, vramTotalMb: 24564 }],
    },
    game: null,
    performance: { stage: 'normal', gameRoomMib: null },
  };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const bridge = await Bridge.start({ data: true, finished: true });
try {
  // First paint: from navigation to the frame that shows the dashboard.
  const paints = [];
  for (let i = 0; i < 9; i++) {
    const page = await openPage(bridge, {
      init: () => {
        new MutationObserver((_, obs) => {
          const h1 = document.querySelector('#screen h1');
          if (h1 && h1.textContent === '대시보드') {
            obs.disconnect();
            requestAnimationFrame(() => setTimeout(() => (window.__dashboardPaint = performance.now()), 0));
          }
        }).observe(document, { childList: true, subtree: true });
      },
    });
    await page.waitForFunction(() => window.__dashboardPaint !== undefined);
    paints.push(await page.evaluate(() => window.__dashboardPaint));
    await page.closeAll();
  }

  // Ticks: script time between samples, attributed to the tick of that second.
  const page = await openPage(bridge);
  let n = 0;
  await page.route('**/api/dashboard', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: dashboardAnswer(n++) }) }),
  );
  await page.waitForSelector('[data-card=captions] .caption').catch((e) => {
    throw new Error(e.message + ' page errors: ' + page.errors.join('; '));
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const script = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'ScriptDuration').value * 1000;
  };
  const ticks = [];
  for (let i = 0; i < 25; i++) {
    // Between ticks: the page is idle; measure from just before a tick to
    // just after it.
    const seen = n;
    const before = await script();
    while (n === seen) await sleep(5);
    await sleep(60);
    ticks.push((await script()) - before);
  }
  await page.closeAll();
  const tick = median(ticks);
  const paint = median(paints);
  console.log(`ui_dashboard_tick_script_ms   median ${tick.toFixed(2)}  (${ticks.length} ticks, goal < 5)`);
  console.log(`ui_dashboard_first_paint_ms   median ${paint.toFixed(1)}  (${paints.length} loads, goal < 500)`);
} finally {
  await closeBrowser();
  await bridge.stop();
}
