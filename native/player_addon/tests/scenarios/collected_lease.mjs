// A lease that is never released goes back when it is collected, and holds the library till then.
// A second decoder on the same library keeps it loaded after the first one's lease has gone.
import { collectUntil, fakeLibrary, fakeVideo, loadAddon, report, sleep, unloadLines, until } from './common.mjs';

const { NativeVideoDecoder } = loadAddon();
const video = fakeVideo();
const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
let frame = await decoder.frameAt(1);
decoder.close();
const closed = await until(() => video.log().some((line) => line.startsWith('close ')));
await sleep(50);
const heldBeforeCollection = !video.log().some((line) => line.startsWith('release ')) && unloadLines().length === 0;

const otherVideo = fakeVideo();
const other = new NativeVideoDecoder(fakeLibrary, otherVideo.path);
frame = null;
const released = await collectUntil(() => video.log().some((line) => line.startsWith('release ')));
await sleep(50);
const loadedForOther = unloadLines().length === 0;
// In a function of its own, so that no binding of this module keeps the lease object alive.
async function otherFrameTime() {
  const otherFrame = await other.frameAt(2);
  otherFrame.release();
  return otherFrame.timestampUs;
}
const otherTime = await otherFrameTime();
other.close();

const unload = await collectUntil(() => unloadLines()[0]);
report({ closed, heldBeforeCollection, released, loadedForOther, otherTime, unload });
