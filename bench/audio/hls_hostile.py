"""Plays HLS stations that send what no real station does, each for a while
beside a normal live station, through our audio layer, and reports the peak
resident memory of each against the normal one's, with the requests each
made.

Every station is served here on loopback; the normal one is hls_memory's
(MPEG-TS segments of AAC of about one second, in a sliding window of three).
The hostile ones:
  nested master       a master whose variant is a master again, whose live
                      playlist answers every request with endless #EXTINF lines
  rendition           a variant that lists an #EXT-X-MEDIA rendition: that
                      same endless playlist
  self-naming master  a master whose variant is itself
  chain of masters    /chain1.m3u8 names /chain2.m3u8, and so on
  target of ages      the live window with #EXT-X-TARGETDURATION:99999999999
  segments of ages    the live window with #EXTINF:99999999999 on every segment
  durations of none   no target duration, every request a new segment of
                      0.001 s holding no audio (the first of each open holds some)
  reload over cap     the live window, then every reload an endless playlist
  heavy key           the live window, then every reload 20000 entries that
                      each name a key URL of 4000 bytes
  ignored range       a byte range at 1 TB of a file the server sends whole
                      (200, endless), then ten real segments

Each player is hls_hostile_driver, which opens the station again 5 s after
its channel stops or its open fails, as the window does. The peak is the
process's VmHWM; a player past MEMORY_LIMIT is stopped there.
Usage: hls_hostile.py <driver> [seconds per station, default 30]
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

from hls_memory import make_segments, start_server

MEMORY_LIMIT_KB = 4 * 1024 * 1024
AGES = "99999999999"
NEW_OPEN_GAP = 4.5  # a request after this long belongs to a new open (the driver waits 5 s)


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.playlists = 0
        self.segments = 0
        self.endless_bytes = 0
        self.last_request = {}

    def take(self):
        with self.lock:
            out = (self.playlists, self.segments, self.endless_bytes)
            self.playlists = self.segments = self.endless_bytes = 0
            return out

    def count(self, path):
        with self.lock:
            if ".m3u8" in path:
                self.playlists += 1
            else:
                self.segments += 1

    def new_open(self, path):
        """True when this request of `path` starts an open (none came just before)."""
        now = time.monotonic()
        with self.lock:
            last = self.last_request.get(path)
            self.last_request[path] = now
            return last is None or now - last > NEW_OPEN_GAP

    def sent(self, n):
        with self.lock:
            self.endless_bytes += n


def master(variant):
    return f'#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS="mp4a.40.2"\n{variant}\n'


def endless(handler, counters, head, line):
    """A 200 reply without length: `head`, then `line(k)` for k = 0, 1, ... until the player leaves."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/vnd.apple.mpegurl")
    handler.end_headers()
    try:
        handler.wfile.write(head.encode())
        k = 0
        while True:
            chunk = "".join(line(k + i) for i in range(1000)).encode()
            handler.wfile.write(chunk)
            counters.sent(len(chunk))
            k += 1000
    except OSError:
        pass


def hostile_routes(counters):
    heavy_key = '#EXT-X-KEY:METHOD=AES-128,URI="key?' + "k" * 4000 + '"\n'
    ts_nulls = b"".join(b"\x47\x1f\xff\x10" + b"\xff" * 184 for _ in range(8))
    tiny_sequence = [0]

    def route(handler, station):
        if not handler.path.startswith("/h/"):
            return False  # the normal station
        path = handler.path[2:]
        counters.count(path)
        playlist = lambda text: handler.reply(text.encode(), "application/vnd.apple.mpegurl")
        if path == "/nested.m3u8":
            playlist(master("inner.m3u8"))
        elif path == "/inner.m3u8":
            playlist(master("endless.m3u8"))
        elif path == "/endless.m3u8":
            endless(handler, counters, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n", lambda k: f"#EXTINF:1,\nseg{k}.ts\n")
        elif path == "/rendition.m3u8":
            playlist(master("rendition-variant.m3u8"))
        elif path == "/rendition-variant.m3u8":
            window = station.playlist()
            playlist(window.replace("#EXT-X-VERSION:3\n", '#EXT-X-VERSION:3\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",'
                                                          'NAME="b",URI="endless.m3u8"\n'))
        elif path == "/self.m3u8":
            playlist(master("self.m3u8"))
        elif path.startswith("/chain"):
            playlist(master(f"chain{int(path[6:-5]) + 1}.m3u8"))
        elif path == "/ages-target.m3u8":
            playlist(station.playlist(target=AGES))
        elif path == "/ages-extinf.m3u8":
            playlist(station.playlist(extinf=AGES))
        elif path == "/tiny.m3u8":
            real = counters.new_open(path)
            tiny_sequence[0] += 1
            n = tiny_sequence[0]
            name = f"seg{n}.ts" if real else "nothing.ts"
            playlist(f"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:{n}\n#EXTINF:0.001,\n{name}\n")
        elif path == "/nothing.ts":
            handler.reply(ts_nulls, "video/mp2t")
        elif path == "/grows.m3u8":
            if counters.new_open(path):
                playlist(station.playlist())
            else:
                endless(handler, counters, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n",
                        lambda k: f"#EXTINF:1,\nseg{k}.ts\n")
        elif path == "/heavy.m3u8":
            if counters.new_open(path):
                playlist(station.playlist())
            else:
                first = station.oldest_now()
                entries = "".join(f"#EXTINF:1,\nseg{first + k}.ts\n" for k in range(20000))
                playlist(f"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:{first}\n{heavy_key}{entries}")
        elif path == "/ranges.m3u8":
            entries = "".join(f"#EXTINF:1,\nseg{k}.ts\n" for k in range(10))
            playlist("#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n"
                     f"#EXTINF:1,\n#EXT-X-BYTERANGE:18800@1000000000000\nwhole.ts\n{entries}#EXT-X-ENDLIST\n")
        elif path == "/whole.ts":
            endless(handler, counters, "", lambda k: "\x47" * 188)
        elif path.startswith("/seg") and path.endswith(".ts"):
            handler.reply(station.segment(int(path[4:-3])), "video/mp2t")
        else:
            handler.send_error(404)
        return True

    return route


STATIONS = [
    ("nested master", "/h/nested.m3u8"),
    ("rendition", "/h/rendition.m3u8"),
    ("self-naming master", "/h/self.m3u8"),
    ("chain of masters", "/h/chain1.m3u8"),
    ("target of ages", "/h/ages-target.m3u8"),
    ("segments of ages", "/h/ages-extinf.m3u8"),
    ("durations of none", "/h/tiny.m3u8"),
    ("reload over cap", "/h/grows.m3u8"),
    ("heavy key", "/h/heavy.m3u8"),
    ("ignored range", "/h/ranges.m3u8"),
]


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_pair(driver, base, path, seconds):
    """Runs the hostile station and the normal one side by side; their peaks and the hostile driver's report."""
    players = [subprocess.Popen([driver, base + p, str(seconds)], stdout=subprocess.PIPE, text=True)
               for p in (path, "/live.m3u8")]
    peaks = [0, 0]
    stopped = False
    while any(p.poll() is None for p in players):
        for i, p in enumerate(players):
            if p.poll() is None:
                peaks[i] = max(peaks[i], status_kb(p.pid, "VmHWM"))
                if status_kb(p.pid, "VmRSS") > MEMORY_LIMIT_KB:
                    p.kill()
                    stopped = True
        time.sleep(0.2)
    reports = [p.stdout.read().strip() for p in players]
    return peaks, stopped, reports


def main():
    driver = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    counters = Counters()
    with tempfile.TemporaryDirectory() as tmp:
        live = start_server(make_segments(tmp), hostile_routes(counters))
    base = live[:-len("/live.m3u8")]
    print(f"each station {seconds:.0f} s beside the normal live one; peak resident memory (VmHWM)", flush=True)
    print(f"{'station':20} {'peak':>9} {'normal':>9} {'playlists':>9} {'segments':>9} {'endless':>9}  player")
    for name, path in STATIONS:
        counters.take()
        (peak, normal), stopped, (report, normal_report) = run_pair(driver, base, path, seconds)
        playlists, segments, endless_bytes = counters.take()
        shown = f">{MEMORY_LIMIT_KB // 1024} MB" if stopped else f"{peak / 1024:.0f} MB"
        print(f"{name:20} {shown:>9} {normal / 1024:7.0f} MB {playlists:9d} {segments:9d} "
              f"{endless_bytes / 1e6:7.0f} MB  {report or 'stopped'}", flush=True)


if __name__ == "__main__":
    main()
