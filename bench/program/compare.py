"""The whole player beside other players, on one local station.

Uses the audio benchmark's stream server (one paced 128 kbit/s ICY MP3
station on loopback). Runs, one after the other, on the same private sound
server:

* zelvotune idle: the real program under the test display, with a data
  folder whose settings play nothing;
* zelvotune playing: the same, with the station set to play at start-up and
  the equaliser on (bass +6, mids -3, treble +2 dB);
* cvlc (as an unprivileged user: VLC refuses to run as root),
  mpg123 -o pulse, ffplay -nodisp and mpv --no-video on the station.

Each runs WARMUP seconds before its measured window of SECONDS. Reported
for the window: CPU seconds per second of audio (user + system, from
/proc/<pid>/stat), whether its stream on the sound server was running
(not corked), and the peak of its private (anonymous) memory from
/proc/<pid>/smaps_rollup; peak RSS for the whole run comes from wait4.
Ratios are to cvlc's CPU time.

Usage: compare.py <zelvotune> <seconds per player>
"""
import json
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "audio"))
import compare as audio_bench  # noqa: E402  the audio benchmark's station server

WARMUP = 5.0
TICKS = os.sysconf("SC_CLK_TCK")
NOBODY = 65534


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def anonymous_mb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def stream_running(pid):
    """True when the process has an uncorked stream on the sound server,
    False when its streams are corked, None when it has none."""
    listing = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout
    found = None
    for block in listing.split("Sink Input #")[1:]:
        if f'application.process.id = "{pid}"' in block:
            running = "Corked: no" in block
            found = running or bool(found)
    return found


def measure(name, argv, seconds, cwd=None, env=None):
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(WARMUP)
    if proc.poll() is not None:
        print(f"{name:<18} exited early with status {proc.returncode}", flush=True)
        return None
    start, cpu_start = time.monotonic(), cpu_seconds(proc.pid)
    anon_peak, running = 0.0, None
    while time.monotonic() - start < seconds and proc.poll() is None:
        time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - start))))
        anon_peak = max(anon_peak, anonymous_mb(proc.pid))
        if running is None:
            running = stream_running(proc.pid)
    elapsed, cpu = time.monotonic() - start, cpu_seconds(proc.pid) - cpu_start
    proc.send_signal(signal.SIGTERM)
    usage = None
    for _ in range(100):  # a player that does not end on SIGTERM within 10 s is killed
        pid, _, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.1)
    else:
        proc.kill()
        _, _, usage = os.wait4(proc.pid, 0)
    rss_mb = usage.ru_maxrss / 1024 if usage else 0.0
    state = {True: "running", False: "corked", None: "none"}[running]
    result = {"cpu": cpu / elapsed, "rss": rss_mb, "anon": anon_peak}
    print(f"{name:<18} CPU {result['cpu']:.5f} s per audio s ({100 * result['cpu']:.3f} % of a core)   "
          f"peak RSS {rss_mb:6.1f} MB   private {anon_peak:6.1f} MB   sound-server stream: {state}", flush=True)
    return result


def data_folder(root, url, play):
    settings = {
        "streams": [{"name": "Bench FM", "url": url}],
        "last_stream": url,
        "autoplay": play,
        "autoreconnect": True,
        "device": -1,
        "eq_bass": 6,
        "eq_mids": -3,
        "eq_treble": 2,
        "remote_enabled": False,
    }
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    with open(os.path.join(root, "data", "Zelvo.json"), "w") as f:
        json.dump(settings, f)
    return root


def nobody_env(tmp):
    """A home and runtime folder for the unprivileged user, and a way for it
    to reach the private sound server's socket."""
    home = os.path.join(tmp, "nobody")
    os.makedirs(os.path.join(home, "runtime"), mode=0o700)
    for path in (home, os.path.join(home, "runtime")):
        os.chown(path, NOBODY, NOBODY)
    socket_path = os.environ["PULSE_SERVER"].split("unix:", 1)[1]
    folder = os.path.dirname(socket_path)
    while folder not in ("/", "/tmp"):  # only the private server's own folders
        os.chmod(folder, os.stat(folder).st_mode | 0o001)
        folder = os.path.dirname(folder)
    os.chmod(socket_path, 0o777)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_COOKIE")}
    env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "runtime"), USER=pwd.getpwuid(NOBODY).pw_name)
    return env


def main():
    program, seconds = os.path.abspath(sys.argv[1]), float(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        body = audio_bench.make_mp3(os.path.join(tmp, "bench.mp3"))
        url = audio_bench.start_server(body)
        print(f"station {url}: 128 kbit/s MP3; {WARMUP:.0f} s warm-up, then {seconds:.0f} s measured per player",
              flush=True)
        results = {}
        results["ours idle"] = measure("zelvotune idle", [program], seconds,
                                       cwd=data_folder(os.path.join(tmp, "idle"), url, False))
        results["ours playing"] = measure("zelvotune play+EQ", [program], seconds,
                                          cwd=data_folder(os.path.join(tmp, "play"), url, True))
        setpriv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        results["cvlc"] = measure("cvlc", setpriv + ["cvlc", "-q", "--no-video", "--aout=pulse", url], seconds,
                                  env=nobody_env(tmp))
        results["mpg123"] = measure("mpg123 -o pulse", ["mpg123", "-q", "-o", "pulse", url], seconds)
        results["ffplay"] = measure("ffplay -nodisp", ["ffplay", "-nodisp", "-loglevel", "quiet", url], seconds)
        results["mpv"] = measure("mpv --no-video", ["mpv", "--no-video", "--really-quiet", "--ao=pulse", url], seconds)

        vlc = results.get("cvlc")
        if vlc and vlc["cpu"] > 0:
            print("CPU as a ratio to cvlc:", ", ".join(
                f"{name} {r['cpu'] / vlc['cpu']:.2f}" for name, r in results.items() if r), flush=True)
        idle, playing = results.get("ours idle"), results.get("ours playing")
        if idle:
            print(f"goal: idle at most 0.1 % of a core: {100 * idle['cpu']:.3f} % -> {idle['cpu'] <= 0.001}")
        if playing and vlc and vlc["cpu"] > 0:
            ratio = playing["cpu"] / vlc["cpu"]
            print(f"goal: playing with the equaliser at most 1.5 x cvlc: {ratio:.2f} -> {ratio <= 1.5}")
        if playing:
            print(f"goal: private memory at most 25 MB: {playing['anon']:.1f} MB -> {playing['anon'] <= 25}")


if __name__ == "__main__":
    main()
