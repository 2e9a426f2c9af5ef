// 200 frame requests from 4 decoders of libKIVVideoFrames at once on KIV_SCENARIO_CLIP (30 frames a
// second); the process then ends on its own.
import { realLibrary, loadAddon } from '../support.mjs';
import { report } from './common.mjs';

const { NativeVideoDecoder } = loadAddon();
const clip = process.env.KIV_SCENARIO_CLIP;
const decoders = [0, 1, 2, 3].map(() => new NativeVideoDecoder(realLibrary, clip));
const settled = decoders.map(() => []);
let timesMatch = true;
const requests = [];
for (let index = 0; index < 50; ++index) {
  decoders.forEach((decoder, which) => {
    // Whole frames, so each time is a frame's own presentation time.
    const frameNumber = (index * 7 + which * 11) % 90;
    requests.push(
      decoder.frameAt(frameNumber / 30).then((frame) => {
        settled[which].push(index);
        timesMatch &&= Math.abs(frame.timestampUs - (frameNumber / 30) * 1e6) < 1;
        frame.release();
      }),
    );
  });
}
await Promise.all(requests);
decoders.forEach((decoder) => decoder.close());
report({
  settled: settled.map((order) => order.length),
  inOrder: settled.every((order) => order.every((value, position) => value === position)),
  timesMatch,
});
