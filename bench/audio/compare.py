"""Serves one MP3 stream on loopback and plays it through each player in turn.

The stream is 128 kbit/s MP3, sent like an Icecast/Shoutcast server does:
"ICY 200 OK" with icy-metaint 16000 and a title change every 10 s, a 64 KiB
burst on connect (Icecast's default burst size), then paced at exactly
16000 bytes per second, looping the file. Every player gets the same stream.

For every player: CPU seconds (user + system, from wait4) per second of
audio, and peak RSS. For ours also the driver's own timings.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BYTES_PER_SECOND = 16000
METAINT = 16000
BURST = 64 * 1024


def make_mp3(path, seconds=60):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         f"aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)|0.3*sin(2*PI*550*t)+0.1*sin(2*PI*3000*t):s=44100:d={seconds}",
         "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", path],
        check=True)
    with open(path, "rb") as f:
        return f.read()


def serve(conn, body):
    try:
        conn.settimeout(10)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        wants_meta = b"icy-metadata: 1" in request.lower()
        head = "ICY 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Bench FM\r\nicy-br: 128\r\n"
        if wants_meta:
            head += f"icy-metaint: {METAINT}\r\n"
        conn.sendall((head + "\r\n").encode())
        start = time.monotonic()
        sent = pos = since_meta = block = 0
        while True:
            n = min(1024, len(body) - pos)
            if wants_meta:
                n = min(n, METAINT - since_meta)
            if sent >= BURST:
                due = start + (sent - BURST) / BYTES_PER_SECOND
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            conn.sendall(body[pos:pos + n])
            pos = (pos + n) % len(body)
            sent += n
            since_meta += n
            if wants_meta and since_meta == METAINT:
                title = f"StreamTitle='Bench Artist - Song {block // 10}';".encode()
                blocks = (len(title) + 15) // 16
                conn.sendall(bytes([blocks]) + title + b"\0" * (blocks * 16 - len(title)))
                since_meta = 0
                block += 1
    except OSError:
        pass
    finally:
        conn.close()


def start_server(body):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, body), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return f"http://127.0.0.1:{listener.getsockname()[1]}/stream"


def run(name, argv, seconds, self_timed=False):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if not self_timed:
        time.sleep(seconds)
        proc.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(proc.pid, 0)
    out = proc.stdout.read()
    cpu = usage.ru_utime + usage.ru_stime
    audio = seconds
    extra = ""
    if self_timed:
        fields = dict(item.split("=") for item in out.split())
        audio = float(fields.get("audio_s", seconds)) or seconds
        extra = f"  first audio {float(fields['first_audio_ms']):.1f} ms, free {float(fields['free_ms']):.1f} ms"
    rss_mb = usage.ru_maxrss / 1024
    print(f"{name:<8} CPU {cpu / audio:.4f} s per audio s   peak RSS {rss_mb:6.1f} MB{extra}", flush=True)
    return cpu / audio, rss_mb


def main():
    driver, seconds = sys.argv[1], float(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        body = make_mp3(os.path.join(tmp, "bench.mp3"))
    url = start_server(body)
    print(f"stream {url}: 128 kbit/s MP3, {seconds:.0f} s per player", flush=True)
    results = {}
    results["zelvo"] = run("zelvo", [driver, url, str(seconds), "1"], seconds, self_timed=True)
    results["mpg123"] = run("mpg123", ["mpg123", "-q", "-o", "pulse", url], seconds)
    results["ffplay"] = run("ffplay", ["ffplay", "-nodisp", "-loglevel", "quiet", url], seconds)
    results["mpv"] = run("mpv", ["mpv", "--no-video", "--really-quiet", "--ao=pulse", url], seconds)
    ours = results["zelvo"][0]
    print(f"ours / mpg123 CPU: {ours / results['mpg123'][0]:.2f} (target <= 1.5); "
          f"below ffplay: {ours < results['ffplay'][0]}; below mpv: {ours < results['mpv'][0]}; "
          f"driver RSS <= 25 MB: {results['zelvo'][1] <= 25}")


if __name__ == "__main__":
    main()
