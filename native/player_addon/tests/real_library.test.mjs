// The addon with libKIVVideoFrames itself, on a clip made by ffmpeg. Skipped when the library is
// not part of the build (KIV_VIDEO_FRAMES_LIB unset).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { ffmpeg, loadAddon, realLibrary, runScenario, temporaryFolder } from './support.mjs';

describe('with libKIVVideoFrames', { skip: realLibrary ? false : 'KIV_VIDEO_FRAMES_LIB is not set' }, () => {
  const { NativeVideoDecoder } = realLibrary ? loadAddon() : {};
  const folder = temporaryFolder();
  const clip = join(folder, 'clip.mp4');

  before(() => {
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30:duration=3', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip]);
  });

  test('a frame at 1.5 s comes with its time, size and surface', async () => {
    const decoder = new NativeVideoDecoder(realLibrary, clip);
    const frame = await decoder.frameAt(1.5);
    assert.equal(frame.timestampUs, 1500000);
    assert.equal(frame.width, 320);
    assert.equal(frame.height, 240);
    const surface = frame.ioSurface;
    assert.equal(surface.length, 8);
    assert.notEqual(surface.readBigUInt64LE(0), 0n);
    assert.deepEqual(frame.ioSurface, surface);
    assert.equal(frame.release(), undefined);
    assert.equal(frame.release(), undefined);
    assert.throws(() => frame.ioSurface, { message: 'Native frame lease has been released.', code: 'GenericFailure' });
    assert.equal(frame.timestampUs, 1500000);
    decoder.close();
    assert.throws(() => decoder.frameAt(1), { message: 'Native video decoder is closed.', code: 'GenericFailure' });
  });

  test('requests queued before close() all settle, in order', async () => {
    const decoder = new NativeVideoDecoder(realLibrary, clip);
    const requests = [0, 1, 2].map((time) => decoder.frameAt(time));
    decoder.close();
    const frames = await Promise.all(requests);
    assert.deepEqual(
      frames.map((frame) => frame.timestampUs),
      [0, 1000000, 2000000],
    );
    frames.forEach((frame) => frame.release());
  });

  test('a missing video rejects each request with the library\'s open error', async () => {
    const decoder = new NativeVideoDecoder(realLibrary, join(folder, 'missing.mp4'));
    const outcomes = await Promise.allSettled([decoder.frameAt(0), decoder.frameAt(1)]);
    decoder.close();
    const messages = outcomes.map((outcome) => {
      assert.equal(outcome.status, 'rejected');
      assert.equal(outcome.reason.code, 'GenericFailure');
      return outcome.reason.message;
    });
    assert.equal(messages[0], messages[1]);
    assert.match(messages[0], /\.$/);
    assert.notEqual(messages[0], 'Unable to open native video source.');
  });

  test('200 requests from 4 decoders settle in order, and the process ends cleanly', () => {
    const outcome = runScenario('real_concurrent_requests.mjs', { KIV_SCENARIO_CLIP: clip });
    assert.equal(outcome.status, 0, outcome.stderr);
    assert.doesNotMatch(outcome.stderr, /Sanitizer|runtime error/);
    assert.deepEqual(outcome.result, { settled: [50, 50, 50, 50], inOrder: true, timesMatch: true });
  });
});
