// 200 frame requests from 4 decoders at once, beside decoders whose requests fail or whose calls
// leave error texts; then everything is closed, released and collected, and the library must be
// unloaded by the last holder with no handle, lease or error text left outstanding.
import { collectUntil, fakeLibrary, fakeVideo, loadAddon, report, sleep, unloadLines, until } from './common.mjs';

const { NativeVideoDecoder } = loadAddon();

const videos = [1, 2, 3, 1].map((delay) => fakeVideo(`w=32,h=16,delay=${delay}`));
const others = ['missing', 'frame-fail', 'frame-fail-lease', 'open-text,frame-text'].map((options) =>
  fakeVideo(options),
);
let decoders = [...videos, ...others].map((video) => new NativeVideoDecoder(fakeLibrary, video.path));

const settledOrder = decoders.map(() => []);
const requests = [];
for (let index = 0; index < 50; ++index) {
  decoders.forEach((decoder, which) => {
    if (which >= videos.length && index >= 3) return;
    const promise = decoder.frameAt(index / 10).then(
      (frame) => (settledOrder[which].push(index), frame),
      (error) => (settledOrder[which].push(index), error),
    );
    requests.push(promise);
  });
}
let outcomes = await Promise.all(requests);
const frames = outcomes.filter((outcome) => !(outcome instanceof Error));
const inOrder = settledOrder.every((order) => order.every((value, position) => value === position));

decoders.forEach((decoder) => decoder.close());
const logs = () => [...videos, ...others].map((video) => video.log());
const allClosed = await until(() =>
  logs()
    .filter((log) => log.some((line) => line.startsWith('frame ')))
    .every((log) => log.some((line) => line.startsWith('close '))),
);
frames.forEach((frame) => frame.release());
// Released leases still hold the library until they are collected.
await sleep(50);
const loadedWhileLeasesLive = unloadLines().length === 0;

decoders = null;
outcomes = null;
frames.length = 0;
requests.length = 0;
const unload = await collectUntil(() => unloadLines()[0]);

report({
  frames: logs()
    .slice(0, 4)
    .map((log) => log.filter((line) => line.startsWith('frame ')).length),
  overlaps: logs().flat().filter((line) => line.startsWith('overlap')).length,
  inOrder,
  allClosed,
  loadedWhileLeasesLive,
  unload,
});
