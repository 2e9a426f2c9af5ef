#!/usr/bin/env python3
"""Times stop -> "finished" of KIVRecorder takes on a virtual display of its own, with the synthetic
devices (pattern camera, tone microphone, silent system sound), the recorder pinned to two cores;
beside it the ffmpeg program joins the same segment files with its concat demuxer (streams copied)
on the same cores. The files a take leaves are checked with ffprobe and decoded with ffmpeg.

Usage: recorder_takes.py RECORDER [--cores 2,3] [--lengths 5,20,60,120] [--pauses 0,3] [--rounds 1]
"""
import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def start_display():
    """Xvfb on a display number of its own: a random high one, since a server elsewhere on the machine may
    hold a low number's abstract socket without a lock file here."""
    import random
    for _ in range(20):
        number = str(random.randint(300, 900))
        xvfb = subprocess.Popen(["Xvfb", ":" + number, "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                 "-noreset"], stderr=subprocess.DEVNULL)
        for _ in range(100):
            if xvfb.poll() is not None:
                break
            if subprocess.run(["xdpyinfo", "-display", ":" + number], capture_output=True).returncode == 0:
                return xvfb, ":" + number
            time.sleep(0.1)
        xvfb.kill()
        xvfb.wait()
    raise RuntimeError("no display")


def xdotool(display, *args):
    run = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    return run.stdout if run.returncode == 0 else ""


def geometry(display, window):
    values = {}
    for line in xdotool(display, "getwindowgeometry", "--shell", window).splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key] = int(value)
    return values.get("X", 0), values.get("Y", 0), values.get("WIDTH", 0), values.get("HEIGHT", 0)


def press_record(display):
    window = ""
    for _ in range(200):
        window = xdotool(display, "search", "--onlyvisible", "--name", "^Screen Recorder$").split("\n")[0]
        if window:
            break
        time.sleep(0.1)
    if not window:
        return False
    x, y, w, h = geometry(display, window)
    for _ in range(20):
        xdotool(display, "mousemove", str(x + w - 31), str(y + h // 2), "click", "1")
        for _ in range(15):
            time.sleep(0.1)
            if geometry(display, window)[2:] != (w, h):
                return True
    return False


class Recorder:
    def __init__(self, program, display, folder, cores):
        os.makedirs(os.path.join(folder, "run"), mode=0o700)
        os.makedirs(os.path.join(folder, "settings"))
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", WAYLAND_DISPLAY="",
                   XDG_RUNTIME_DIR=os.path.join(folder, "run"),
                   KIV_TEST_SETTINGS_DIR=os.path.join(folder, "settings"),
                   KIV_TEST_CAMERA="pattern", KIV_TEST_MICROPHONE="tone", KIV_TEST_SYSTEM_SOUND="silent")
        self.takes = os.path.join(folder, "takes")
        self.child = subprocess.Popen(["taskset", "-c", cores, program, "--output-directory", self.takes],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=open(os.path.join(folder, "stderr.txt"), "w"), env=env, text=True,
                                      bufsize=1)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.ticks = []
        self.cpu = 0.0
        threading.Thread(target=self._watch_cpu, daemon=True).start()

    def _watch_cpu(self):
        tick = os.sysconf("SC_CLK_TCK")
        while self.child.poll() is None:
            try:
                with open("/proc/%d/stat" % self.child.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                self.cpu = (int(fields[11]) + int(fields[12])) / tick
            except (OSError, IndexError, ValueError):
                pass
            time.sleep(0.01)

    def _read(self):
        for line in self.child.stdout:
            self.events.put((time.monotonic(), json.loads(line)))
        self.events.put((time.monotonic(), None))

    def send(self, command):
        self.child.stdin.write(json.dumps({"command": command}) + "\n")
        self.child.stdin.flush()
        return time.monotonic()

    def next(self, wait):
        try:
            return self.events.get(timeout=wait)
        except queue.Empty:
            return None, None

    @staticmethod
    def is_tick(event):
        return event and event.get("type") == "state" and event.get("phase") == "recording"

    def record_until(self, ms):
        while not self.ticks or self.ticks[-1] < ms:
            _, event = self.next(60)
            if not self.is_tick(event):
                raise RuntimeError("expected a tick, got %r" % (event,))
            self.ticks.append(event["elapsedMs"])

    def next_after_ticks(self, wait):
        end = time.monotonic() + wait
        while True:
            at, event = self.next(max(0, end - time.monotonic()))
            if not self.is_tick(event):
                return at, event
            self.ticks.append(event["elapsedMs"])


def link_segments(takes, into, stop):
    """Hard links each segment movie as it appears, so that the files outlive the take's own join."""
    seen = set()
    while not stop.is_set():
        for root, _, files in os.walk(takes):
            for name in files:
                if name.endswith(".mov") and "-" in name and name not in seen and not name.startswith("."):
                    try:
                        os.link(os.path.join(root, name), os.path.join(into, name))
                        seen.add(name)
                    except OSError:
                        pass
        time.sleep(0.02)


def ffprobe(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type,duration",
                          "-of", "json", path], capture_output=True, text=True)
    return json.loads(run.stdout) if run.returncode == 0 else None


def decode_errors(path):
    run = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"], capture_output=True,
                         text=True)
    return run.returncode, run.stderr.strip()


def peer(segments, cores, folder, kind):
    listing = os.path.join(folder, kind + ".txt")
    with open(listing, "w") as out:
        for segment in segments:
            out.write("file '%s'\n" % segment)
    target = os.path.join(folder, kind + ".peer.mov")
    subprocess.run(["taskset", "-c", cores, "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0",
                    "-i", listing, "-map", "0", "-c", "copy", target], check=True)


def take(program, cores, seconds, pauses, keep):
    folder = tempfile.mkdtemp(prefix="kiv_finish_")
    xvfb, display = start_display()
    recorder = Recorder(program, display, folder, cores)
    links = os.path.join(folder, "links")
    os.makedirs(links)
    stop_linking = threading.Event()
    linker = threading.Thread(target=link_segments, args=(recorder.takes, links, stop_linking), daemon=True)
    linker.start()
    result = {"seconds": seconds, "pauses": pauses}
    try:
        _, ready = recorder.next(30)
        if not ready or ready.get("type") != "ready":
            raise RuntimeError("no ready")
        if not press_record(display):
            raise RuntimeError("the record button took no click")
        recorder.record_until(0)
        stretch = seconds * 1000 / (pauses + 1)
        for pause in range(pauses):
            recorder.record_until(int(stretch * (pause + 1)))
            recorder.send("pause")
            _, paused = recorder.next_after_ticks(60)
            if not paused or paused.get("phase") != "paused":
                raise RuntimeError("no paused: %r" % (paused,))
            time.sleep(0.5)
            recorder.send("resume")
            before = len(recorder.ticks)
            recorder.record_until(paused["elapsedMs"] + 1)
        recorder.record_until(seconds * 1000)
        cpu_before = recorder.cpu
        asked = recorder.send("stop")
        at, finished = recorder.next_after_ticks(300)
        # Other events (the finalizing state) may come first.
        while finished and finished.get("type") != "finished":
            if finished.get("type") == "failed":
                raise RuntimeError("failed: %r" % (finished,))
            at, finished = recorder.next_after_ticks(300)
        if not finished:
            raise RuntimeError("no finished")
        result["finish"] = at - asked
        time.sleep(0.05)
        result["finishCpu"] = recorder.cpu - cpu_before
        stop_linking.set()
        linker.join()
        recorder.child.wait(30)
        manifest = finished.get("manifest", finished)
        result["manifest"] = {k: manifest.get(k) for k in ("durationMs", "cameraOffsetMs", "pauses")}
        result["files"] = []
        for entry in manifest.get("files", []):
            path = entry["filePath"]
            probed = ffprobe(path)
            code, errors = decode_errors(path)
            result["files"].append({"role": entry["role"], "durationMs": entry["durationMs"],
                                    "streams": [(s["codec_type"], s.get("duration")) for s in probed["streams"]],
                                    "duration": probed["format"]["duration"], "decode": code, "errors": errors[:300]})
        for kind in ("screen", "camera"):
            segments = sorted((os.path.join(links, n) for n in os.listdir(links) if n.startswith(kind + "-")),
                              key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0]))
            result[kind + "Segments"] = len(segments)
        start = time.monotonic()
        used = os.times()
        for kind in ("screen", "camera"):
            segments = sorted((os.path.join(links, n) for n in os.listdir(links) if n.startswith(kind + "-")),
                              key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0]))
            if segments:
                peer(segments, cores, folder, kind)
        result["peer"] = time.monotonic() - start
        after = os.times()
        result["peerCpu"] = (after.children_user - used.children_user) + (after.children_system - used.children_system)
    finally:
        stop_linking.set()
        if recorder.child.poll() is None:
            recorder.child.kill()
        xvfb.terminate()
        xvfb.wait()
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            result["folder"] = folder
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("recorder")
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--lengths", default="5,20,60,120")
    parser.add_argument("--pauses", default="0,3")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    rows = []
    for round_ in range(args.rounds):
        for seconds in [int(s) for s in args.lengths.split(",")]:
            for pauses in [int(p) for p in args.pauses.split(",")]:
                r = take(os.path.abspath(args.recorder), args.cores, seconds, pauses, args.keep)
                rows.append(r)
                print(json.dumps(r), flush=True)
    print("take  pauses  finish(s) median  peer(s) median  ratio  goal(s)  finish cpu(s)  peer cpu(s)")
    for seconds in [int(s) for s in args.lengths.split(",")]:
        for pauses in [int(p) for p in args.pauses.split(",")]:
            mine = [r for r in rows if r["seconds"] == seconds and r["pauses"] == pauses]
            f = statistics.median(r["finish"] for r in mine)
            p = statistics.median(r["peer"] for r in mine)
            fc = statistics.median(r["finishCpu"] for r in mine)
            pc = statistics.median(r["peerCpu"] for r in mine)
            print("%4d  %6d  %15.2f  %13.2f  %5.2f  %7.2f  %13.2f  %11.2f" % (seconds, pauses, f, p, f / p,
                                                                          1 + 0.02 * seconds, fc, pc))


if __name__ == "__main__":
    main()
