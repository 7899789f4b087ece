"""Plays HLS stations that send what no real station does, each for a while
beside a normal live station, through our audio layer, and reports the peak
resident memory of each against the normal one's, with the requests each
made and how long each open took until it played or failed.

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
  ID3 in front        the live window whose first segment is a 26-byte ID3v2
                      tag, then "#EXTM3U", a target duration and 16 MB of
                      #EXT-X-STREAM-INF lines naming v.m3u8 (404)
  CR master, 404 variants
                      a master under 1 MiB that is a media playlist when
                      read at LF only: a target duration, a comment, and then
                      in CR-ended lines 20000 variants v<N>.m3u8, each 404
  NUL master, 404 variants
                      the same with NUL line ends
  CR master naming itself
                      the CR master whose every variant is its own URL
                      (named relatively, to stay under 1 MiB)
  hidden entries behind CR
                      a media playlist of 1 MiB whose lines after the target
                      duration and a comment end in CR: #EXTINF entries of
                      s<NNNNN>.ts (404)
  escaped-quote key   a media playlist of 1 MiB: an #EXT-X-KEY whose URI
                      starts with a backslash-quote and closes 4000 bytes on,
                      then short #EXTINF entries (key and segments 404)
  init sections a load
                      the live window, then on every load an #EXT-X-KEY of a
                      3800-byte URI and 3900 #EXT-X-MAP lines that no segment
                      uses: each load within the checks on one playlist
  one-byte segments   a finished playlist of 45000 segments of one byte,
                      every 500th a real segment
  ID3 plain station   not HLS: an MP3 stream that opens with an ID3v2 tag of
                      1 MiB, 28,340 TXXX frames each of a key of its own
  ID3 first segment   a live window of packed ADTS audio (each segment opens
                      with its timestamp tag) whose first segment of an open
                      opens with that tag
  ID3 fourth segment  the same with the tag in the fourth segment of an open
  ID3 new keys, 4 x 256 KiB
                      a live window of ADTS segments without timestamps whose
                      every segment after the first of an open opens with
                      four tags of 256 KiB of keys no other segment has
  ID3 3000 new keys   the same with one tag of 3,000 new keys a segment

The ID3 stations are stopped a while into every open, as a user stops a
station (the open cancelled, or the channel freed): the first three 6 s in,
while FFmpeg would read the tag, the last two 40 s in, once their keys would
have piled up; each one's line shows how long the stops took.

Each player is hls_hostile_driver, which opens the station again 5 s after
its channel stops or its open fails, as the window does, and cancels an open
still running when its time is up. The peak is the process's VmHWM; a player
past MEMORY_LIMIT is stopped there, and one still running STOP_GRACE seconds
after its time is stopped too. Under each station's line come its opens:
how many ended in each way, and how long they took (median and longest).
Usage: hls_hostile.py <driver> [seconds per station, default 30]
HLS_HOSTILE_STATIONS="<name>;<name>..." plays only the stations whose names
contain one of those (case ignored), e.g. "ID3;CR;NUL;hidden;escaped".
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from hls_memory import LiveStation, listed_segments, make_segments, start_server

MEMORY_LIMIT_KB = 4 * 1024 * 1024
AGES = "99999999999"
STOP_GRACE = 30
PLAYLIST_CAP = 1024 * 1024
ERRORS = {0: "ok", 1: "no_memory", 8: "connect_failed", 9: "timed_out", 10: "http_status", 11: "bad_url",
          12: "bad_format", 15: "cancelled", 16: "network", 18: "header_too_long", 99: "unknown"}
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


def id3_in_front():
    """A segment that is an ID3v2 tag (26 bytes) and then a master of 16 MB."""
    tag = b"ID3\x04\x00\x00" + bytes([0, 0, 0, 16]) + bytes(16)
    line = b"#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"
    return tag + b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + line * (16 * 1000 * 1000 // len(line))


def syncsafe(n):
    return bytes((n >> shift) & 0x7f for shift in (21, 14, 7, 0))


def id3_tag(frames):
    """An ID3v2.4 tag of `frames`."""
    return b"ID3\x04\x00\x00" + syncsafe(len(frames)) + frames


def id3_frame(name, body):
    return name + syncsafe(len(body)) + b"\x00\x00" + body


def key_frames(count, prefix):
    """`count` TXXX frames, each of a key of its own."""
    return b"".join(id3_frame(b"TXXX", b"\x00" + f"{prefix}{n}".encode() + b"\x00a value") for n in range(count))


def timestamp_tag(pts):
    """The tag a packed-audio segment opens with: its start, 90 kHz."""
    return id3_tag(id3_frame(b"PRIV", b"com.apple.streaming.transportStreamTimestamp\x00" + struct.pack(">Q", pts)))


def make_adts_segments(folder, count=10):
    """ADTS segments of about a second of AAC, and their lengths."""
    subprocess.run(
        ["ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         f"sine=frequency=440:sample_rate=44100:duration={count}", "-ac", "2", "-c:a", "aac", "-b:a", "64k",
         "-f", "segment", "-segment_time", "1", "-segment_format", "adts", "-segment_list",
         os.path.join(folder, "index.m3u8"), "-segment_list_type", "m3u8", os.path.join(folder, "seg%d.aac")],
        check=True)
    return listed_segments(folder)


def make_mp3(folder, seconds=10):
    path = os.path.join(folder, "tone.mp3")
    subprocess.run(
        ["ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         f"sine=frequency=440:sample_rate=44100:duration={seconds}", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
         "-id3v2_version", "0", "-write_xing", "0", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def odd_master(end, variant):
    """A master under 1 MiB that, read at LF only, is a media playlist: after a
    comment, its 20000 variants `variant(n)` stand in lines ending in `end`."""
    head = f"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#{end}"
    body = "".join(f"#EXT-X-STREAM-INF:BANDWIDTH=1{end}{variant(n)}{end}" for n in range(20000))
    return (head + body + "\n").encode()


def filled(head, entry):
    """`head`, then `entry(n)` for n = 0, 1, ... while the whole stays within PLAYLIST_CAP."""
    parts, size, n = [head], len(head), 0
    while size + len(entry(n)) <= PLAYLIST_CAP:
        parts.append(entry(n))
        size += len(entry(n))
        n += 1
    return "".join(parts).encode(), n


def hostile_routes(counters, adts, mp3):
    heavy_key = '#EXT-X-KEY:METHOD=AES-128,URI="key?' + "k" * 4000 + '"\n'
    front = id3_in_front()
    cr_master = odd_master("\r", lambda n: f"v{n}.m3u8")
    cr_self = odd_master("\r", lambda n: "cr-self.m3u8")
    nul_master = odd_master("\0", lambda n: f"v{n}.m3u8")
    media_head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
    hidden, _ = filled(media_head + "#\r", lambda n: f"#EXTINF:1,\rs{n:05d}.ts\r")
    escaped_key = '#EXT-X-KEY:METHOD=AES-128,URI="\\"' + "k" * 4000 + '"\n'
    escaped, _ = filled(media_head + escaped_key, lambda n: f"#EXTINF:1,\ns{n}.ts\n")
    ts_nulls = b"".join(b"\x47\x1f\xff\x10" + b"\xff" * 184 for _ in range(8))
    tiny_sequence = [0]
    one_byte_segments = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + "".join(
        f"#EXTINF:1,\n{f'seg{n // 500}.ts' if n % 500 == 0 else 'byte.ts'}\n" for n in range(45000)) + "#EXT-X-ENDLIST\n"
    many_keys = id3_tag(key_frames(28340, "station-key-"))
    packed = LiveStation(adts)
    first_segment = {}  # station folder: the sequence number its latest open began with

    def adts_window(folder):
        """The packed window, segments named relatively."""
        if counters.new_open(folder):
            first_segment[folder] = packed.oldest_now()
        return packed.playlist().replace(".ts\n", ".aac\n")

    def adts_segment(folder, k):
        body = packed.segment(k)
        start = int(90000 * (10 + sum(length for _, length in adts) * (k // len(adts)) +
                             sum(length for _, length in adts[:k % len(adts)])))
        nth = k - first_segment.get(folder, k)  # 0 for the first segment of an open
        if folder in ("/id3-first", "/id3-fourth"):
            tagged = nth == (0 if folder == "/id3-first" else 3)
            return timestamp_tag(start) + (many_keys if tagged else b"") + body
        if folder == "/id3-keys" and nth > 0:
            return b"".join(id3_tag(key_frames(7000, f"s{k}t{t}k")) for t in range(4)) + body
        if folder == "/id3-small" and nth > 0:
            return id3_tag(key_frames(3000, f"s{k}k")) + body
        return body

    def endless_mp3(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "audio/mpeg")
        handler.end_headers()
        try:
            handler.wfile.write(many_keys)
            while True:
                handler.wfile.write(mp3)
                time.sleep(0.5)
        except OSError:
            pass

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
        elif path == "/id3.m3u8":
            window = station.playlist()
            at = window.index("\nseg") + 1
            playlist(window[:at] + "front" + window[at + 3:])
        elif path.startswith("/front") and path.endswith(".ts"):
            try:
                handler.reply(front, "video/mp2t")
            except OSError:
                pass  # the player left before the end
        elif path == "/cr/master.m3u8":
            handler.reply(cr_master, "application/vnd.apple.mpegurl")
        elif path == "/nul/master.m3u8":
            handler.reply(nul_master, "application/vnd.apple.mpegurl")
        elif path == "/cr-self.m3u8":
            handler.reply(cr_self, "application/vnd.apple.mpegurl")
        elif path == "/hidden/media.m3u8":
            handler.reply(hidden, "application/vnd.apple.mpegurl")
        elif path == "/escaped/media.m3u8":
            handler.reply(escaped, "application/vnd.apple.mpegurl")
        elif path == "/maps.m3u8":
            unused = "".join(f'#EXT-X-MAP:URI="i{n}.mp4"\n' for n in range(3900))
            playlist(station.playlist() + '#EXT-X-KEY:METHOD=AES-128,URI="' + "k" * 3800 + '"\n' + unused)
        elif path == "/bytes.m3u8":
            playlist(one_byte_segments)
        elif path == "/byte.ts":
            handler.reply(b"x", "video/mp2t")
        elif path.startswith("/seg") and path.endswith(".ts"):
            handler.reply(station.segment(int(path[4:-3])), "video/mp2t")
        elif path == "/id3-plain":
            endless_mp3(handler)
        elif path.endswith("/live.m3u8") and path[:-len("/live.m3u8")] in ADTS_FOLDERS:
            playlist(adts_window(path[:-len("/live.m3u8")]))
        elif "/seg" in path and path.endswith(".aac") and path[:path.index("/seg")] in ADTS_FOLDERS:
            folder = path[:path.index("/seg")]
            try:
                handler.reply(adts_segment(folder, int(path[len(folder) + 4:-4])), "audio/aac")
            except OSError:
                pass  # the player left before the end
        else:
            handler.send_error(404)
        return True

    return route


ADTS_FOLDERS = ("/id3-first", "/id3-fourth", "/id3-keys", "/id3-small")
# Seconds into every open that a station is stopped at.
STOP_AFTER = {"/h/id3-plain": 6, "/h/id3-first/live.m3u8": 6, "/h/id3-fourth/live.m3u8": 6,
              "/h/id3-keys/live.m3u8": 40, "/h/id3-small/live.m3u8": 40}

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
    ("ID3 in front", "/h/id3.m3u8"),
    ("CR master, 404 variants", "/h/cr/master.m3u8"),
    ("NUL master, 404 variants", "/h/nul/master.m3u8"),
    ("CR master naming itself", "/h/cr-self.m3u8"),
    ("hidden entries behind CR", "/h/hidden/media.m3u8"),
    ("escaped-quote key", "/h/escaped/media.m3u8"),
    ("init sections a load", "/h/maps.m3u8"),
    ("one-byte segments", "/h/bytes.m3u8"),
    ("ID3 plain station", "/h/id3-plain"),
    ("ID3 first segment", "/h/id3-first/live.m3u8"),
    ("ID3 fourth segment", "/h/id3-fourth/live.m3u8"),
    ("ID3 new keys, 4 x 256 KiB", "/h/id3-keys/live.m3u8"),
    ("ID3 3000 new keys", "/h/id3-small/live.m3u8"),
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


def read_lines(stream, into):
    """Collects a player's output lines as they come, each with the time it came."""
    for line in stream:
        into.append((time.monotonic(), line.strip()))


def run_pair(driver, base, path, seconds, stop_after=None):
    """Runs the hostile station and the normal one side by side; their peaks, why the
    hostile one was stopped (or None), its opens, its stops and both drivers' reports."""
    stopping = [str(stop_after)] if stop_after else []
    players = [subprocess.Popen([driver, base + p, str(seconds)] + (stopping if p == path else []),
                                stdout=subprocess.PIPE, text=True)
               for p in (path, "/live.m3u8")]
    outputs = [[], []]
    readers = [threading.Thread(target=read_lines, args=(p.stdout, out)) for p, out in zip(players, outputs)]
    for r in readers:
        r.start()
    deadline = time.monotonic() + seconds + STOP_GRACE
    peaks = [0, 0]
    stopped = None
    while any(p.poll() is None for p in players):
        for i, p in enumerate(players):
            if p.poll() is None:
                peaks[i] = max(peaks[i], status_kb(p.pid, "VmHWM"))
                why = ("memory" if status_kb(p.pid, "VmRSS") > MEMORY_LIMIT_KB else
                       "overran" if time.monotonic() > deadline else None)
                if why:
                    p.kill()
                    if i == 0:
                        stopped = why
        time.sleep(0.2)
    killed_at = time.monotonic()
    for r in readers:
        r.join()
    reports = [next((line for _, line in out if line.startswith("opens=")), "") for out in outputs]
    stops = [float(line.split()[2]) for _, line in outputs[0] if line.startswith("stop ")]
    return peaks, stopped, opens_of(outputs[0], killed_at), stops, reports


def opens_of(lines, killed_at):
    """Each open's (result, seconds) from a player's output; one it was stopped in counts till then."""
    opens, begun = [], None
    for at, line in lines:
        words = line.split()
        if words[:1] != ["open"]:
            continue
        if words[2] == "begins":
            begun = at
        else:
            begun = None
            result = "played" if words[4] == "played" else ERRORS.get(int(words[5]), f"error {words[5]}")
            opens.append((result, float(words[3])))
    if begun is not None:
        opens.append(("stopped in it", killed_at - begun))
    return opens


def summary(opens):
    """How many opens ended in each way, with the median and the longest time of those."""
    ways = {}
    for result, took in opens:
        ways.setdefault(result, []).append(took)
    return "; ".join(f"{result} {len(times)} ({statistics.median(times):.2f} s, max {max(times):.2f} s)"
                     for result, times in ways.items()) or "none"


def chosen_stations():
    wanted = [w.strip().lower() for w in os.environ.get("HLS_HOSTILE_STATIONS", "").split(";") if w.strip()]
    return [(name, path) for name, path in STATIONS if not wanted or any(w in name.lower() for w in wanted)]


def main():
    driver = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    counters = Counters()
    with tempfile.TemporaryDirectory() as tmp:
        adts_folder = os.path.join(tmp, "adts")
        os.mkdir(adts_folder)
        routes = hostile_routes(counters, make_adts_segments(adts_folder), make_mp3(tmp))
        live = start_server(make_segments(tmp), routes)
    base = live[:-len("/live.m3u8")]
    print(f"each station {seconds:.0f} s beside the normal live one; peak resident memory (VmHWM)", flush=True)
    print(f"{'station':24} {'peak':>9} {'normal':>9} {'playlists':>9} {'segments':>9} {'endless':>9}  player")
    for name, path in chosen_stations():
        counters.take()
        stop_after = STOP_AFTER.get(path)
        (peak, normal), stopped, opens, stops, (report, normal_report) = run_pair(driver, base, path, seconds,
                                                                                  stop_after)
        playlists, segments, endless_bytes = counters.take()
        shown = f">{MEMORY_LIMIT_KB // 1024} MB" if stopped == "memory" else f"{peak / 1024:.0f} MB"
        player = report or ("stopped past the memory limit" if stopped == "memory" else
                            f"stopped {STOP_GRACE} s after its time" if stopped else "no report")
        print(f"{name:24} {shown:>9} {normal / 1024:7.0f} MB {playlists:9d} {segments:9d} "
              f"{endless_bytes / 1e6:7.0f} MB  {player}", flush=True)
        print(f"{'':24} opens: {summary(opens)}", flush=True)
        if stop_after:
            shown_stops = (f"{len(stops)} ({statistics.median(stops):.2f} s, max {max(stops):.2f} s)"
                           if stops else "none")
            print(f"{'':24} stops {stop_after} s into each open: {shown_stops}", flush=True)


if __name__ == "__main__":
    main()
