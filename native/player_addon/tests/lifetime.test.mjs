// Lifetimes across threads and the garbage collector: each case runs in a node process of its own,
// as a host would, and must end cleanly.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { runScenario, temporaryFolder } from './support.mjs';

const folder = temporaryFolder();
let runs = 0;

function run(name, env = {}) {
  const unloadLog = join(folder, `unload-${++runs}.log`);
  const outcome = runScenario(name, { KIV_FAKE_VIDEO_LOG: unloadLog, ...env });
  assert.equal(outcome.signal, null, `${name} was killed by ${outcome.signal}:\n${outcome.stderr}`);
  assert.equal(outcome.status, 0, `${name} failed:\n${outcome.stderr}`);
  assert.doesNotMatch(outcome.stderr, /Sanitizer|runtime error/, outcome.stderr);
  return outcome;
}

const balanced = 'unload handles=0 leases=0 errors=0';

test('200 requests from 4 decoders settle in order per decoder; the last holder unloads the library', () => {
  const { result } = run('concurrent_requests.mjs');
  assert.deepEqual(result, {
    frames: [50, 50, 50, 50],
    overlaps: 0,
    inOrder: true,
    allClosed: true,
    loadedWhileLeasesLive: true,
    unload: balanced,
  });
});

test('a lease never released is released when collected, and holds the library till then', () => {
  const { result } = run('collected_lease.mjs');
  assert.deepEqual(result, {
    closed: true,
    heldBeforeCollection: true,
    released: true,
    loadedForOther: true,
    otherTime: 2000000,
    unload: balanced,
  });
});

test('a decoder collected without close() serves its queued requests, then closes the video', () => {
  const { result } = run('dropped_decoder.mjs');
  assert.deepEqual(result, { collected: true, times: [0, 1000000, 2000000], closed: true });
});

test('the process ends cleanly around a decoder\'s work', () => {
  for (const [mode, expected] of [
    ['pending', { timestampUs: 1000000 }],
    ['idle', { timestampUs: 1000000 }],
    ['exit', { exiting: true }],
    ['worker', { released: true }],
  ]) {
    // A process held open by the addon never ends: runScenario's limit kills it, which run() reports.
    const { result } = run('exit_with_work.mjs', { KIV_SCENARIO_MODE: mode });
    assert.deepEqual(result, expected, mode);
  }
});
