// NativeVideoDecoder and NativeFrameLease against the fake library, in this process.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import {
  eventually,
  fakeLibrary,
  fakeLibraryWithoutFreeError,
  fakeVideo,
  loadAddon,
  temporaryFolder,
} from './support.mjs';

const { NativeVideoDecoder, NativeFrameLease } = loadAddon();

function errorWith(message, code) {
  return (error) => {
    assert.ok(error instanceof Error, `not an Error: ${error}`);
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  };
}

// Waits until the worker has closed the video; with it every call of that decoder has returned.
async function closed(decoder, video) {
  decoder.close();
  assert.ok(await eventually(() => video.log().some((line) => line.startsWith('close '))), 'video never closed');
}

describe('a frame lease', () => {
  test('carries the frame and gives it back once', async () => {
    const video = fakeVideo('w=320,h=240');
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const frame = await decoder.frameAt(1.5);
    assert.ok(frame instanceof NativeFrameLease);
    assert.equal(frame.timestampUs, 1500000);
    assert.equal(frame.width, 320);
    assert.equal(frame.height, 240);

    const first = frame.ioSurface;
    const second = frame.ioSurface;
    assert.ok(Buffer.isBuffer(first));
    assert.equal(first.length, 8);
    assert.notEqual(first, second);
    assert.deepEqual(first, second);
    const pointer = video.log().find((line) => line.startsWith('frame '))?.match(/surface=(0x[0-9a-f]+)/)?.[1];
    assert.equal(first.readBigUInt64LE(0), BigInt(pointer));

    assert.equal(frame.release(), undefined);
    assert.equal(frame.release(), undefined);
    assert.equal(video.log().filter((line) => line.startsWith('release ')).length, 1);
    assert.throws(() => frame.ioSurface, errorWith('Native frame lease has been released.', 'GenericFailure'));
    assert.deepEqual([frame.width, frame.height, frame.timestampUs], [320, 240, 1500000]);
    await closed(decoder, video);
  });

  test('cannot be made or misused from JavaScript', async () => {
    assert.throws(() => new NativeFrameLease(), /NativeFrameLease objects are made only by NativeVideoDecoder\./);
    const video = fakeVideo();
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const frame = await decoder.frameAt(0);
    const leaseGetter = Object.getOwnPropertyDescriptor(NativeFrameLease.prototype, 'ioSurface').get;
    for (const misuse of [
      () => NativeVideoDecoder.prototype.frameAt.call(frame, 1),
      () => NativeVideoDecoder.prototype.close.call({}),
      () => NativeFrameLease.prototype.release.call(decoder),
      () => leaseGetter.call(decoder),
      () => leaseGetter.call(Object.create(NativeFrameLease.prototype)),
    ]) {
      // The engine's own receiver check answers some of these before the addon's tag check does.
      assert.throws(misuse, (error) => error instanceof TypeError || error.code === 'InvalidArg');
    }
    assert.throws(() => leaseGetter.call(Object.create(NativeFrameLease.prototype)), {
      message: 'The receiver is not a NativeFrameLease object.',
      code: 'InvalidArg',
    });
    frame.release();
    await closed(decoder, video);
  });
});

describe('a decoder', () => {
  test('refuses bad arguments at once', () => {
    const video = fakeVideo();
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const invalidTime = errorWith('Frame time must be a non-negative finite number.', 'InvalidArg');
    for (const time of [NaN, Infinity, -Infinity, -1, -1e-300]) {
      assert.throws(() => decoder.frameAt(time), invalidTime, `frameAt(${time})`);
    }
    assert.throws(() => decoder.frameAt('1'), errorWith('Frame time must be a number.', 'NumberExpected'));
    assert.throws(() => decoder.frameAt(), errorWith('Frame time must be a number.', 'NumberExpected'));
    decoder.close();
    // None of them reached the worker: it never opened the video.
    assert.deepEqual(video.log(), []);

    const notStrings = errorWith('The native video library path and source path must be strings.', 'StringExpected');
    assert.throws(() => new NativeVideoDecoder(fakeLibrary), notStrings);
    assert.throws(() => new NativeVideoDecoder(1, video.path), notStrings);
    assert.throws(
      () => new NativeVideoDecoder(fakeLibrary, ''),
      errorWith('Native video source path cannot be empty.', 'InvalidArg'),
    );
    assert.throws(() => NativeVideoDecoder(fakeLibrary, video.path), /must be called with new/);
  });

  test('passes minus zero to the library unchanged', async () => {
    const video = fakeVideo();
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const frame = await decoder.frameAt(-0);
    assert.ok(Object.is(frame.timestampUs, -0));
    assert.ok(video.log().some((line) => /^frame \d+ -0 /.test(line)));
    frame.release();
    await closed(decoder, video);
  });

  test('serves the requests queued before close() and refuses later ones', async () => {
    const video = fakeVideo('delay=20');
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const requests = [0.5, 1, 1.5].map((time) => decoder.frameAt(time));
    decoder.close();
    assert.equal(decoder.close(), undefined);
    assert.throws(() => decoder.frameAt(2), errorWith('Native video decoder is closed.', 'GenericFailure'));
    const frames = await Promise.all(requests);
    assert.deepEqual(
      frames.map((frame) => frame.timestampUs),
      [500000, 1000000, 1500000],
    );
    frames.forEach((frame) => frame.release());
    assert.ok(await eventually(() => video.log().some((line) => line.startsWith('close '))));
    const log = video.log();
    assert.equal(log.filter((line) => line.startsWith('open ')).length, 1);
    // The video closes only after the last request was served.
    const lastFrame = log.findLastIndex((line) => line.startsWith('frame '));
    assert.ok(log.findIndex((line) => line.startsWith('close ')) > lastFrame);
  });

  test('decodes one request at a time, in the order made', async () => {
    const video = fakeVideo('delay=2');
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const times = [3, 1, 2, 0, 4, 2.5];
    const settled = [];
    const frames = await Promise.all(
      times.map((time, index) =>
        decoder.frameAt(time).then((frame) => {
          settled.push(index);
          return frame;
        }),
      ),
    );
    assert.deepEqual(settled, [0, 1, 2, 3, 4, 5]);
    assert.deepEqual(
      frames.map((frame) => frame.timestampUs),
      times.map((time) => time * 1e6),
    );
    frames.forEach((frame) => frame.release());
    await closed(decoder, video);
    const called = video
      .log()
      .filter((line) => line.startsWith('frame '))
      .map((line) => Number(line.split(' ')[2]));
    assert.deepEqual(called, times);
    assert.ok(!video.log().some((line) => line.startsWith('overlap')));
  });

  test('rejects each request when the video cannot be opened, trying again each time', async () => {
    const cases = [
      { options: 'missing', message: (path) => `No video at ${path}.` },
      { options: 'open-silent', message: () => 'Unable to open native video source.' },
      { options: 'open-bad-utf8', message: () => 'Bad \uFFFD bytes \uFFFD here.' },
    ];
    for (const { options, message } of cases) {
      const video = fakeVideo(options);
      const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
      const outcomes = await Promise.allSettled([decoder.frameAt(0), decoder.frameAt(1)]);
      for (const outcome of outcomes) {
        assert.equal(outcome.status, 'rejected', options);
        errorWith(message(video.path), 'GenericFailure')(outcome.reason);
      }
      assert.equal(video.log().filter((line) => line.startsWith('open ')).length, 2, options);
      decoder.close();
    }
  });

  test('rejects a source path holding a null byte without calling the library', async () => {
    const video = fakeVideo();
    const decoder = new NativeVideoDecoder(fakeLibrary, `${video.path}\0tail`);
    await assert.rejects(
      decoder.frameAt(0),
      errorWith('The native video source path contains an invalid null byte.', 'InvalidArg'),
    );
    decoder.close();
    assert.deepEqual(video.log(), []);
  });

  test('rejects frames that are not good and gives their leases back', async () => {
    const cases = [
      { options: 'frame-fail', message: 'Fake frame failure.' },
      { options: 'frame-silent', message: 'Unable to decode native video frame.' },
      { options: 'frame-fail-lease', message: 'Fake frame failure with a lease.' },
      { options: 'zero-width', message: 'Unable to decode native video frame.' },
      { options: 'nan-time', message: 'Unable to decode native video frame.' },
    ];
    for (const { options, message } of cases) {
      const video = fakeVideo(options);
      const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
      await assert.rejects(decoder.frameAt(1), errorWith(message, 'GenericFailure'), options);
      // A failed frame does not close the video: the next request is served by the same handle.
      await assert.rejects(decoder.frameAt(2), errorWith(message, 'GenericFailure'), options);
      await closed(decoder, video);
      const log = video.log();
      const leases = log.filter((line) => / lease=\d+$/.test(line)).length;
      assert.equal(log.filter((line) => line.startsWith('release ')).length, leases, options);
      assert.equal(log.filter((line) => line.startsWith('open ')).length, 1, options);
    }
  });

  test('frees texts the library sets on success', async () => {
    // The fake counts error texts; the lifetime suite checks that none is left at unload. Here
    // the frames must simply come through.
    const video = fakeVideo('open-text,frame-text');
    const decoder = new NativeVideoDecoder(fakeLibrary, video.path);
    const frame = await decoder.frameAt(1);
    assert.equal(frame.timestampUs, 1000000);
    frame.release();
    await closed(decoder, video);
  });
});

describe('loading the library', () => {
  const folder = temporaryFolder();
  const notALibrary = join(folder, 'not-a-library.so');
  writeFileSync(notALibrary, 'plain text\n');

  const cases = [
    { name: 'a missing file', library: join(folder, 'missing.so'), message: /missing\.so: cannot open shared object file/ },
    { name: 'a file that is not a library', library: notALibrary, message: /not-a-library\.so: (invalid ELF header|file too short)/ },
    { name: 'a library without kiv_video_free_error', library: fakeLibraryWithoutFreeError, message: /undefined symbol: kiv_video_free_error/ },
  ];
  for (const { name, library, message } of cases) {
    test(`fails with the loader's text for ${name}`, () => {
      assert.throws(
        () => new NativeVideoDecoder(library, 'fake:'),
        (error) => message.test(error.message) && error.code === 'GenericFailure',
      );
    });
  }

  test('refuses a library path holding a null byte', () => {
    assert.throws(
      () => new NativeVideoDecoder(`${fakeLibrary}\0`, 'fake:'),
      errorWith('The native video library path contains an invalid null byte.', 'InvalidArg'),
    );
  });
});
