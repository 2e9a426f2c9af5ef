// The addon with libKIVVideoFrames itself, on a clip made by ffmpeg. Skipped when the library is
// not part of the build (KIV_VIDEO_FRAMES_LIB unset).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { ffmpeg, loadAddon, realLibrary, runScenario, temporaryFolder } from './support.mjs';

// A copy of a movie whose header comes last (as ffmpeg writes it) with the edit list of its first
// track replaced by the edits that `editsFrom` gives for the media time of the old list's first
// edit: [duration on the movie's time scale, media time or -1] each, at rate 1.
function withEdits(source, target, editsFrom) {
  const bytes = readFileSync(source);
  const boxes = [];
  let begin = 0;
  let end = bytes.length;
  for (const name of ['moov', 'trak', 'edts', 'elst']) {
    let at = begin;
    while (at + 8 <= end && bytes.toString('latin1', at + 4, at + 8) !== name) at += bytes.readUInt32BE(at);
    assert.ok(at + 8 <= end, `the movie has no ${name} box`);
    boxes.push(at);
    begin = at + 8;
    end = at + bytes.readUInt32BE(at);
  }
  const old = boxes.pop();
  const oldSize = bytes.readUInt32BE(old);
  const edits = editsFrom(bytes.readInt32BE(old + 20));
  const elst = Buffer.alloc(16 + 12 * edits.length);
  elst.writeUInt32BE(elst.length, 0);
  elst.write('elst', 4, 'latin1');
  elst.writeUInt32BE(edits.length, 12);
  edits.forEach(([duration, mediaTime], i) => {
    elst.writeUInt32BE(duration, 16 + 12 * i);
    elst.writeInt32BE(mediaTime, 20 + 12 * i);
    elst.writeUInt32BE(0x10000, 24 + 12 * i);
  });
  const edited = Buffer.concat([bytes.subarray(0, old), elst, bytes.subarray(old + oldSize)]);
  for (const at of boxes) edited.writeUInt32BE(edited.readUInt32BE(at) + elst.length - oldSize, at);
  writeFileSync(target, edited);
}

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

  test('a time before the first picture an edit shows gets that picture at its own time', async () => {
    // Key frames every half second; after an empty second, an edit from picture 66 on, whose group
    // starts at picture 60: the pictures before 66 are cut away. The clip ends with picture 89.
    const source = join(folder, 'groups.mp4');
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=30:duration=3', '-c:v', 'libx264', '-g', '15', '-pix_fmt', 'yuv420p', source]);
    const edited = join(folder, 'late.mp4');
    withEdits(source, edited, (firstPicture) => [[1000, -1], [1000, firstPicture + 66 * 512]]);
    const decoder = new NativeVideoDecoder(realLibrary, edited);
    const frames = await Promise.all([0, 0.5, 0.9, 1.5, 5].map((time) => decoder.frameAt(time)));
    decoder.close();
    assert.deepEqual(
      frames.map((frame) => Math.round(frame.timestampUs)),
      [1000000, 1000000, 1000000, 1500000, 1766667],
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
