// How the process ends around a decoder's work, by mode:
// "pending": the script ends with a request in flight; node waits for it, then exits.
// "idle": decoders that are never closed, one used and one never asked, do not hold the process open.
// "exit": process.exit() while a request is in flight.
// "worker": a worker thread's environment ends while its request is in flight; the frame that comes
// too late is given back to the library.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { fakeLibrary, fakeVideo, loadAddon, report, sleep, until } from './common.mjs';

if (!isMainThread) {
  const { NativeVideoDecoder } = loadAddon();
  new NativeVideoDecoder(fakeLibrary, workerData).frameAt(1);
  parentPort.postMessage('requested');
  await new Promise(() => {});
}

const { NativeVideoDecoder } = loadAddon();
const mode = process.argv[2] ?? process.env.KIV_SCENARIO_MODE;
const video = fakeVideo(mode === 'idle' ? '' : 'delay=200');
const decoder = mode === 'worker' ? null : new NativeVideoDecoder(fakeLibrary, video.path);
if (mode === 'worker') {
  const worker = new Worker(new URL(import.meta.url), { workerData: video.path });
  await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  const frameLine = await until(() => video.log().find((line) => line.startsWith('frame ')));
  const lease = frameLine?.match(/lease=(\d+)/)?.[1];
  report({ released: Boolean(await until(() => video.log().includes(`release ${lease}`))) });
  await sleep(10);
} else if (mode === 'pending') {
  decoder.frameAt(1).then((frame) => report({ timestampUs: frame.timestampUs }));
} else if (mode === 'idle') {
  new NativeVideoDecoder(fakeLibrary, fakeVideo().path);
  const frame = await decoder.frameAt(1);
  report({ timestampUs: frame.timestampUs });
} else {
  decoder.frameAt(1);
  setTimeout(() => {
    report({ exiting: true });
    process.exit(0);
  }, 50);
}
