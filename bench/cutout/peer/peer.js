// The cut-out benchmark's peer: the segmentation graph run frame by frame with onnxruntime's CPU
// provider, on the frames of a clip that the ffmpeg program decodes and scales to the model's input
// (bilinear, RGB in 0...1 less one half, as the cut-out tools feed it).
//
//     node peer.js MODEL CLIP FRAMES THREADS
'use strict';
const { spawn } = require('child_process');
const ort = require('onnxruntime-node');

async function main() {
  const [model, clip, frames, threads] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
  });
  const input = session.inputNames[0];
  const output = session.outputNames.includes('output') ? 'output' : session.outputNames[0];
  const side = 1024;
  const pictureBytes = side * side * 3;
  const decoder = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-i', clip, '-frames:v', frames,
    '-vf', `scale=${side}:${side}:flags=bilinear`, '-pix_fmt', 'rgb24', '-f', 'rawvideo', '-'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => decoder.on('close', resolve));

  let pending = Buffer.alloc(0);
  let done = 0;
  let foreground = 0;
  const planes = new Float32Array(3 * side * side);
  for await (const chunk of decoder.stdout) {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= pictureBytes) {
      const picture = pending.subarray(0, pictureBytes);
      for (let i = 0, p = 0; i < side * side; ++i, p += 3) {
        planes[i] = picture[p] / 255 - 0.5;
        planes[side * side + i] = picture[p + 1] / 255 - 0.5;
        planes[2 * side * side + i] = picture[p + 2] / 255 - 0.5;
      }
      pending = Buffer.from(pending.subarray(pictureBytes));
      const result = await session.run({ [input]: new ort.Tensor('float32', planes, [1, 3, side, side]) });
      const mask = result[output].data;
      for (let i = 0; i < mask.length; i += 97) foreground += mask[i] >= 0.5 ? 1 : 0;
      ++done;
      // One line a frame, as the bake's progress lines, so that the bench sees the first frame come.
      process.stdout.write(JSON.stringify({ frame: done }) + '\n');
    }
  }
  const status = await exited;
  if (status !== 0 || done !== Number(frames)) {
    process.stderr.write(`peer: ${done} of ${frames} frames decoded\n`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify({ frames: done, foregroundSamples: foreground }) + '\n');
}

main().catch((error) => {
  process.stderr.write(`peer: ${error.message}\n`);
  process.exit(1);
});
