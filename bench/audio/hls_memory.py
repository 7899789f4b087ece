"""Plays a live HLS station on loopback through our audio layer for a long
while and samples the driver's memory, to show that it stays bounded.

The station: MPEG-TS segments of AAC of about one second in a sliding
window of three that moves on as time passes, by each segment's own length
(so a new segment and a playlist reload every second, far more requests per
hour than a real station with 6-10 s segments), served by a small server
here. The driver plays on the "No
sound" device, which paces in real time.

Prints the resident and anonymous (private) memory every `step` seconds,
then the growth from the end of the first minute to the end, per hour.
"""
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WINDOW = 3


def make_segments(folder, count=10):
    """The segments and their lengths, as ffmpeg lists them; a last one far
    shorter than a second (the encoder's padding) is left out."""
    subprocess.run(
        ["ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         f"sine=frequency=440:sample_rate=44100:duration={count}", "-ac", "2", "-c:a", "aac", "-b:a", "64k",
         "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_filename",
         os.path.join(folder, "seg%d.ts"), os.path.join(folder, "index.m3u8")],
        check=True)
    return listed_segments(folder)


def listed_segments(folder):
    """The segments that `folder`/index.m3u8 lists, with their lengths; a last
    one far shorter than a second (the encoder's padding) is left out."""
    segments = []
    length = 0.0
    with open(os.path.join(folder, "index.m3u8")) as playlist:
        for line in playlist:
            line = line.strip()
            if line.startswith("#EXTINF:"):
                length = float(line[8:].rstrip(","))
            elif line and not line.startswith("#"):
                with open(os.path.join(folder, line), "rb") as f:
                    segments.append((f.read(), length))
    if len(segments) > 1 and segments[-1][1] < 0.5:
        segments.pop()
    return segments


class LiveStation:
    """The live window: WINDOW segments that move on as time passes, by each
    segment's own length, over the same few segments again and again."""

    def __init__(self, segments):
        self.segments = segments
        self.start = time.monotonic()
        self.loop = sum(length for _, length in segments)

    def oldest_now(self):
        elapsed = time.monotonic() - self.start
        loops = math.floor(elapsed / self.loop)
        elapsed -= loops * self.loop
        k = loops * len(self.segments)
        for _, length in self.segments[:-1]:
            if elapsed < length:
                break
            elapsed -= length
            k += 1
        return k

    def playlist(self, target="1", extinf=None):
        """The window now, segments named relatively; `extinf` in place of
        each segment's own length."""
        first = self.oldest_now()
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{target}", f"#EXT-X-MEDIA-SEQUENCE:{first}"]
        for k in range(first, first + WINDOW):
            lines += [f"#EXTINF:{extinf or self.segments[k % len(self.segments)][1]},", f"seg{k}.ts"]
        return "\n".join(lines) + "\n"

    def segment(self, k):
        return self.segments[k % len(self.segments)][0]


def start_server(segments, extra=None):
    """Serves the live station at /live.m3u8 (segments /seg<N>.ts); `extra`
    (handler, station) answers any other request it wants to, returning True."""
    station = LiveStation(segments)

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, body, kind):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if extra and extra(self, station):
                return
            if self.path == "/live.m3u8":
                self.reply(station.playlist().encode(), "application/vnd.apple.mpegurl")
            elif self.path.startswith("/seg") and self.path.endswith(".ts"):
                self.reply(station.segment(int(self.path[4:-3])), "video/mp2t")
            else:
                self.send_error(404)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/live.m3u8"


def memory_kb(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                fields[key] = int(value.split()[0])
    return fields.get("VmRSS", 0), fields.get("RssAnon", 0)


def main():
    driver, seconds = sys.argv[1], float(sys.argv[2])
    step = max(5.0, seconds / 30)
    with tempfile.TemporaryDirectory() as tmp:
        url = start_server(make_segments(tmp))
    print(f"live HLS {url}: segments of about 1 s, window of {WINDOW}, {seconds:.0f} s", flush=True)
    proc = subprocess.Popen([driver, url, str(seconds), "0"], stdout=subprocess.PIPE, text=True)
    samples = []
    begin = time.monotonic()
    while proc.poll() is None:
        time.sleep(step)
        try:
            rss, anon = memory_kb(proc.pid)
        except OSError:
            break
        if rss == 0:  # the driver has ended
            break
        at = time.monotonic() - begin
        samples.append((at, rss, anon))
        print(f"{at:7.0f} s  RSS {rss / 1024:6.1f} MB  private {anon / 1024:6.1f} MB", flush=True)
    out = proc.stdout.read().strip()
    print(f"driver: {out}")
    warm = [s for s in samples if s[0] >= 60] or samples
    if len(warm) >= 2:
        (t0, r0, a0), (t1, r1, a1) = warm[0], warm[-1]
        hours = (t1 - t0) / 3600
        print(f"from {t0:.0f} s to {t1:.0f} s: RSS {(r1 - r0) / 1024:+.2f} MB, private {(a1 - a0) / 1024:+.2f} MB "
              f"({(a1 - a0) / 1024 / hours:+.2f} MB of private memory per hour)")


if __name__ == "__main__":
    main()
