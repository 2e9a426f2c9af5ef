// Helpers of the scenario scripts, each run in a node process of its own with gc() exposed. The
// fake library's unload line goes to KIV_FAKE_VIDEO_LOG, which the calling test sets.
import { existsSync, readFileSync } from 'node:fs';
import { setImmediate as nextTurn, setTimeout as sleep } from 'node:timers/promises';

import { fakeLibrary, fakeVideo, loadAddon } from '../support.mjs';

export { fakeLibrary, fakeVideo, loadAddon, sleep };

export function unloadLines() {
  const file = process.env.KIV_FAKE_VIDEO_LOG;
  if (!file || !existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.startsWith('unload'));
}

// Collects garbage until `condition()` holds or `timeoutMs` passes; the last value.
export async function collectUntil(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    globalThis.gc();
    // Finalizers of native objects run on a later turn of the event loop.
    await nextTurn();
    await sleep(5);
    const value = condition();
    if (value || Date.now() > deadline) return value;
  }
}

export async function until(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let value = condition();
  while (!value && Date.now() < deadline) {
    await sleep(5);
    value = condition();
  }
  return value;
}

export function report(result) {
  console.log(JSON.stringify(result));
}
