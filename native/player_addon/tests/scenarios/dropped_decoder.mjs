// A decoder collected without close() still serves what was queued, then closes the video.
import { collectUntil, fakeLibrary, fakeVideo, loadAddon, report, until } from './common.mjs';

const { NativeVideoDecoder } = loadAddon();
const video = fakeVideo('delay=30');
let decoderCollected = false;
const registry = new FinalizationRegistry(() => {
  decoderCollected = true;
});
let decoder = new NativeVideoDecoder(fakeLibrary, video.path);
registry.register(decoder, 'decoder');
const requests = [0, 1, 2].map((time) => decoder.frameAt(time));
decoder = null;
const collected = await collectUntil(() => decoderCollected, 3000);
const frames = await Promise.all(requests);
const times = frames.map((frame) => frame.timestampUs);
frames.forEach((frame) => frame.release());
const closed = await until(() => video.log().some((line) => line.startsWith('close ')));
report({ collected, times, closed });
