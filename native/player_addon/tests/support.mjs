// Shared helpers of the addon's node:test suites. CTest gives the paths of the built files:
// KIV_ADDON (the addon), KIV_FAKE_VIDEO_FRAMES_LIB and KIV_FAKE_VIDEO_FRAMES_NO_FREE_ERROR_LIB (the
// fake library), KIV_VIDEO_FRAMES_LIB (the real library, when it is built).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const addonPath = process.env.KIV_ADDON;
export const fakeLibrary = process.env.KIV_FAKE_VIDEO_FRAMES_LIB;
export const fakeLibraryWithoutFreeError = process.env.KIV_FAKE_VIDEO_FRAMES_NO_FREE_ERROR_LIB;
export const realLibrary = process.env.KIV_VIDEO_FRAMES_LIB;

export function loadAddon() {
  if (!addonPath) throw new Error('KIV_ADDON must name the built addon.');
  return createRequire(import.meta.url)(addonPath);
}

// A fresh temporary folder, removed when the process exits.
export function temporaryFolder() {
  const folder = mkdtempSync(join(tmpdir(), 'kiv-addon-'));
  process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

let logCount = 0;
const logFolder = temporaryFolder();

// A fake video path with its own log file: { path, log() } where log() gives the lines so far.
export function fakeVideo(options = '') {
  const logFile = join(logFolder, `video-${++logCount}.log`);
  const path = `fake:log=${logFile}${options ? `,${options}` : ''}`;
  return {
    path,
    log: () => (existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// Waits until `condition()` holds, for at most `timeoutMs`; the last value of `condition()`.
export async function eventually(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let value = condition();
  while (!value && Date.now() < deadline) {
    await sleep(10);
    value = condition();
  }
  return value;
}

// Runs a scenario script of tests/scenarios in a node process of its own (with gc() exposed), as
// a host process would run, and returns its exit status, its output and its JSON result line.
export function runScenario(name, env = {}) {
  const script = new URL(`./scenarios/${name}`, import.meta.url);
  const child = spawnSync(process.execPath, ['--expose-gc', script.pathname], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    // Only a scenario that never ends meets this: one run takes about 10 s on a busy machine under
    // the sanitizers.
    timeout: 120000,
  });
  const lines = (child.stdout ?? '').trim().split('\n').filter(Boolean);
  let result = null;
  try {
    result = JSON.parse(lines.at(-1) ?? 'null');
  } catch {
    result = null;
  }
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr, result };
}

// ffmpeg without the sanitizer runtime that the tests preload into node.
export function ffmpeg(args) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const run = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args], {
    env,
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`ffmpeg failed: ${run.stderr}`);
}
