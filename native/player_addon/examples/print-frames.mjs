// Opens a video through NativeVideoDecoder as a host does and prints a few frames' sizes and times.
// Usage: node print-frames.mjs ADDON LIBRARY VIDEO [SECONDS...]
import { createRequire } from 'node:module';

const [addonPath, libraryPath, videoPath, ...times] = process.argv.slice(2);
if (!addonPath || !libraryPath || !videoPath) {
  console.error('print-frames: usage: node print-frames.mjs ADDON LIBRARY VIDEO [SECONDS...]');
  process.exit(64);
}
const { NativeVideoDecoder } = createRequire(import.meta.url)(addonPath);
const decoder = new NativeVideoDecoder(libraryPath, videoPath);
const seconds = times.length ? times.map(Number) : [0, 1.5, 2.5, 4];
// All requests go out at once; the decoder answers them in the order they were made.
const requests = seconds.map((time) => decoder.frameAt(time));
decoder.close();
for (const [index, request] of requests.entries()) {
  const frame = await request;
  const surface = frame.ioSurface.readBigUInt64LE(0);
  console.log(
    `frame at ${seconds[index]} s: ${frame.width}x${frame.height}, ` +
      `presented at ${frame.timestampUs} us, surface 0x${surface.toString(16)}`,
  );
  frame.release();
}
