// One take of KIVRecorder as the host and a user make it: this script plays the host over the
// recorder's standard input and output while xdotool plays the user on the display.
//
//   node recorder_host.mjs <KIVRecorder> <folder>
//
// The recorder runs with the synthetic devices (a pattern camera, a tone microphone, silent system
// sound), its takes under <folder>/takes and settings and runtime folders of its own under <folder>.
// A test window is put on the display; once the recorder says "ready" the user presses the panel's
// record button, moves the pointer and clicks on the test window while 2 s are recorded, the host
// says "pause" and, a second later, "resume", 2 s more are recorded, and the host says "stop". The take's manifest is printed with the paths of its movies and written whole to
// <folder>/manifest.json. DISPLAY names the display.
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

const [program, folderArgument] = process.argv.slice(2);
if (!program || !folderArgument) {
  console.error("usage: node recorder_host.mjs <KIVRecorder> <folder>");
  process.exit(2);
}
const folder = resolve(folderArgument);
const settings = join(folder, "settings");
const runtime = join(folder, "run");
const takes = join(folder, "takes");
rmSync(folder, { recursive: true, force: true });
mkdirSync(settings, { recursive: true });
mkdirSync(runtime, { recursive: true });
chmodSync(runtime, 0o700);

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// Runs xdotool and returns what it printed; the quiet one keeps its complaints to itself (a search
// meets windows that go away while it looks).
const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });
const quietXdotool = (...args) =>
  execFileSync("xdotool", args.map(String), { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });

// The first visible window with exactly this title, waiting for it to appear.
async function findWindow(title, seconds = 20) {
  for (let waited = 0; waited < seconds * 10; ++waited) {
    try {
      const found = quietXdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0];
      if (found) return found;
    } catch {
      // xdotool fails while nothing matches.
    }
    await sleep(100);
  }
  throw new Error(`no window titled "${title}" appeared`);
}

function geometry(window) {
  const shell = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", window)
      .trim()
      .split("\n")
      .map((line) => line.split("=")),
  );
  return { x: +shell.X, y: +shell.Y, width: +shell.WIDTH, height: +shell.HEIGHT };
}

const testWindowTitle = "Demo window";
const testWindow = spawn("xmessage", ["-title", testWindowTitle, "-geometry", "640x360+640+400", "The window to record"], {
  stdio: "ignore",
});

const recorder = spawn(program, ["--output-directory", takes], {
  stdio: ["pipe", "pipe", "inherit"],
  env: {
    ...process.env,
    QT_QPA_PLATFORM: "xcb",
    KIV_TEST_CAMERA: "pattern",
    KIV_TEST_MICROPHONE: "tone",
    KIV_TEST_SYSTEM_SOUND: "silent",
    KIV_TEST_SETTINGS_DIR: settings,
    XDG_RUNTIME_DIR: runtime,
  },
});
const exited = new Promise((done) => recorder.on("exit", (code, signal) => done({ code, signal })));

// The recorder's events, one JSON object a line, handed out in order.
const events = [];
let wake = null;
createInterface({ input: recorder.stdout }).on("line", (line) => {
  events.push(JSON.parse(line));
  if (wake) wake();
});
recorder.stdout.on("end", () => {
  events.push(null);
  if (wake) wake();
});
async function nextEvent(seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (events.length === 0) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`no event from the recorder within ${seconds} s`);
    await new Promise((done) => {
      const timer = setTimeout(done, left);
      wake = () => {
        clearTimeout(timer);
        done();
      };
    });
    wake = null;
  }
  const event = events.shift();
  if (event === null) throw new Error("the recorder ended without finishing the take");
  if (event.type === "failed") throw new Error(`the take failed: ${event.message}`);
  return event;
}
const isTick = (event) => event.type === "state" && event.phase === "recording";
const command = (name) => recorder.stdin.write(JSON.stringify({ command: name }) + "\n");

async function take() {
  const ready = await nextEvent(30);
  if (ready.type !== "ready") throw new Error(`the first event is not "ready": ${JSON.stringify(ready)}`);
  console.log("recorder: ready");
  const target = geometry(await findWindow(testWindowTitle));

  // The record dot closes the panel's row on the right, 12 points from its edge. It takes clicks once
  // the devices are listed: the user presses it again until the panel leaves its setup face.
  const window = await findWindow("Screen Recorder");
  const panel = geometry(window);
  const changed = () => {
    const now = geometry(window);
    return now.width !== panel.width || now.height !== panel.height;
  };
  for (let attempt = 0; !changed(); ++attempt) {
    if (attempt === 20) throw new Error("the record button took no click");
    xdotool("mousemove", panel.x + panel.width - 31, panel.y + Math.round(panel.height / 2), "click", 1);
    for (let waited = 0; waited < 10 && !changed(); ++waited) await sleep(100);
  }
  console.log("user: pressed record");

  // The count-in runs first; the host hears of the take from its first "recording" event.
  let event = await nextEvent(60);
  if (!isTick(event)) throw new Error(`expected "recording", got ${JSON.stringify(event)}`);
  console.log("recorder: recording");
  const spots = [
    [0.2, 0.3],
    [0.5, 0.5],
    [0.8, 0.4],
    [0.4, 0.7],
  ];
  let spot = 0;
  const recordUntil = async (elapsedMs) => {
    while (event.elapsedMs < elapsedMs) {
      const [fx, fy] = spots[spot++ % spots.length];
      xdotool("mousemove", Math.round(target.x + fx * target.width), Math.round(target.y + fy * target.height));
      if (spot % 2 === 0) xdotool("click", 1);
      event = await nextEvent(10);
      if (!isTick(event)) throw new Error(`expected "recording", got ${JSON.stringify(event)}`);
    }
    console.log(`recorder: recording, ${event.elapsedMs} ms`);
  };
  await recordUntil(2000);

  // One pause: the take's clock holds while paused, and the movies join the two stretches.
  command("pause");
  console.log("host: pause");
  do event = await nextEvent(30);
  while (isTick(event));
  if (event.type !== "state" || event.phase !== "paused") throw new Error(`expected "paused", got ${JSON.stringify(event)}`);
  console.log(`recorder: paused at ${event.elapsedMs} ms`);
  await sleep(1000);
  command("resume");
  console.log("host: resume");
  do event = await nextEvent(30);
  while (!isTick(event));
  await recordUntil(event.elapsedMs + 2000);
  command("stop");
  console.log("host: stop");
  do event = await nextEvent(120);
  while (isTick(event));
  if (event.type !== "finished") throw new Error(`expected "finished", got ${JSON.stringify(event)}`);
  const { code } = await exited;
  console.log(`recorder: finished, exit status ${code}`);
  // The whole manifest goes to a file; the pointer track is long, so the printed one gives its count.
  writeFileSync(join(folder, "manifest.json"), JSON.stringify(event.manifest, null, 2) + "\n");
  const { cursorSamples, recordingInput, ...rest } = event.manifest;
  const printed = { ...rest, cursorSamples: `${cursorSamples.length} samples` };
  if (recordingInput) {
    const kinds = recordingInput.events.map((input) => input.kind);
    printed.recordingInput = {
      coverage: recordingInput.coverage,
      issues: recordingInput.issues,
      segments: recordingInput.segments.length,
      events: `${kinds.filter((kind) => kind === "down").length} down, ${kinds.filter((kind) => kind === "up").length} up`,
    };
  }
  console.log(`manifest (whole in ${join(folderArgument, "manifest.json")}):`);
  console.log(JSON.stringify(printed, null, 2));
  for (const file of event.manifest.files)
    console.log(`${file.role}: ${file.filePath} (${file.width}x${file.height}, ${file.durationMs} ms)`);
}

try {
  await take();
} catch (error) {
  console.error(`recorder scene: ${error.message}`);
  recorder.kill("SIGKILL");
  process.exitCode = 1;
} finally {
  testWindow.kill();
}
