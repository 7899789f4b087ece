"""The playback engine beside the audio layer and the other players.

Uses the audio benchmark's stream server (one paced 128 kbit/s ICY MP3
stream on loopback) and players, and adds two runs of the engine itself:

* play: the engine plays the stream with the equaliser on and a WAV
  recording running; CPU seconds per second of audio and peak RSS, as for
  the other players, plus its play, first-audio and stop times.
* switch: a new station every INTERVAL seconds for SWITCH_SECONDS; the time
  of every switch, and the resident memory after the first station and at
  the end (growth beyond noise would be a leak).

Usage: compare.py <streamer_driver> <audio_driver> <seconds per player> [switch seconds]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "audio"))
import compare as audio_bench  # noqa: E402  the audio benchmark's server and runner

INTERVAL = 2.0


def run_engine(driver, url, seconds, folder):
    argv = [driver, "play", url, str(seconds), "1", folder]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    out = proc.stdout.read()
    err = proc.stderr.read()
    fields = dict(item.split("=") for item in out.split() if "=" in item)
    cpu = usage.ru_utime + usage.ru_stime
    rss_mb = usage.ru_maxrss / 1024
    if status != 0 or "first_audio_ms" not in fields:
        print(f"engine   FAILED (status {status}): {err.strip()}", flush=True)
        return None
    print(f"{'engine':<8} CPU {cpu / seconds:.4f} s per audio s   peak RSS {rss_mb:6.1f} MB"
          f"  play {float(fields['play_ms']):.1f} ms, first audio {float(fields['first_audio_ms']):.1f} ms,"
          f" stop {float(fields['stop_ms']):.1f} ms, WAV {int(fields['wav_bytes']) / 1e6:.1f} MB,"
          f" state ok {fields['state_ok'] == '1'}", flush=True)
    return cpu / seconds, rss_mb


def run_switching(driver, url, seconds):
    print(f"switch: a new station every {INTERVAL:.0f} s for {seconds:.0f} s", flush=True)
    start = time.monotonic()
    proc = subprocess.run([driver, "switch", url, str(seconds), str(INTERVAL), "1"],
                          capture_output=True, text=True)
    plays, ready = [], []
    summary = {}
    for line in proc.stdout.splitlines():
        fields = dict(item.split("=") for item in line.split() if "=" in item)
        if line.startswith("switch "):
            plays.append(float(fields["play_ms"]))
            ready.append(float(fields["playing_ms"]))
            print(f"  {line}")
        else:
            summary = fields
    if proc.returncode != 0 or not summary:
        print(f"switch FAILED (status {proc.returncode}): {proc.stderr.strip()}")
        return
    rss_start, rss_end = int(summary["rss_start_kb"]), int(summary["rss_end_kb"])
    ok = [r for r in ready if r >= 0]
    print(f"switches {len(ready)} in {time.monotonic() - start:.0f} s, failures {summary['failures']}; "
          f"play call median {statistics.median(plays):.1f} ms, max {max(plays):.1f} ms; "
          f"to playing median {statistics.median(ok):.1f} ms, max {max(ok):.1f} ms")
    growth = rss_end - rss_start
    print(f"RSS after the first station {rss_start / 1024:.1f} MB, at the end {rss_end / 1024:.1f} MB "
          f"(growth {growth / 1024:+.1f} MB; within 2 MB of noise: {abs(growth) <= 2048})")


def main():
    streamer_driver, audio_driver = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3])
    switch_seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    with tempfile.TemporaryDirectory() as tmp:
        body = audio_bench.make_mp3(os.path.join(tmp, "bench.mp3"))
        url = audio_bench.start_server(body)
        print(f"stream {url}: 128 kbit/s MP3, {seconds:.0f} s per player", flush=True)
        results = {}
        results["engine"] = run_engine(streamer_driver, url, seconds, os.path.join(tmp, "recordings"))
        results["zelvo"] = audio_bench.run("zelvo", [audio_driver, url, str(seconds), "1"], seconds, self_timed=True)
        results["mpg123"] = audio_bench.run("mpg123", ["mpg123", "-q", "-o", "pulse", url], seconds)
        results["ffplay"] = audio_bench.run("ffplay", ["ffplay", "-nodisp", "-loglevel", "quiet", url], seconds)
        results["mpv"] = audio_bench.run("mpv", ["mpv", "--no-video", "--really-quiet", "--ao=pulse", url], seconds)
        if results["engine"]:
            engine, layer = results["engine"][0], results["zelvo"][0]
            print(f"engine (EQ + recording) / audio layer CPU: {engine / layer:.2f}; "
                  f"engine / mpg123 CPU: {engine / results['mpg123'][0]:.2f}")
        run_switching(streamer_driver, url, switch_seconds)


if __name__ == "__main__":
    main()
