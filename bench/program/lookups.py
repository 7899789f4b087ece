"""The whole player on a network whose name server never answers some names,
answers others at once and others only after a second, driven through its
remote control as a user clicks through stations.

Runs inside a network of its own (lookups.sh): the name server here listens
on 127.0.0.1:53, the system resolver asks it with its defaults (5 s a try, 2
tries), and the stations are served on loopback: a paced MP3 station (the
audio benchmark's) and a live HLS one (hls_memory's: a reload and a segment
of about 1 s every second). Names:
  *.dead.bench.test   never answered
  *.fast.bench.test   answered at once with 127.0.0.1
  *.slow.bench.test   answered with 127.0.0.1 after SLOW_ANSWER seconds

Plays, in order, each dead play stopped DEAD_PLAY seconds in:
  six plays of one dead name, then a fast station;
  twenty of distinct dead names, then another fast station;
  thirty of one dead name, then another fast station;
  then the live HLS station on a slow name, sampled every SAMPLE_EVERY
  seconds for SAMPLE_SECONDS after its first audio;
  then, while the window opens a stream, a .pls link and an .m3u8 link on
  dead names, a status half a second in, another a second in and a stop
  right after it; a dead stream's open polled every 2 s as the web page
  polls; a dead .pls link's open with a fast station asked for behind it;
  then a stream, a .pls link and an .m3u8 link, each on a dead name of its
  own, each left DEAD_PLAY_END seconds to fail before it is stopped.
Each fast station has a name of its own, so that each play looks its name
up. Reported: how long each fast play took until the remote control's
status said it played, the longest stop, the program's threads (growth over
the idle program, and the most), the HLS station's time to play and the
share of samples in which it played, the name server's queries of it, how
soon the remote control answered during the opens and whether their stops
held, how long the dead .pls link held the window, and the queries of each
dead name left to fail.

Usage: lookups.py <zelvotune>
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "audio"))
import compare as audio_bench  # noqa: E402  the paced MP3 station
import hls_memory  # noqa: E402  the live HLS station

SLOW_ANSWER = 1.0
DEAD_PLAY = 0.5
SAMPLE_EVERY = 0.5
SAMPLE_SECONDS = 40
PLAY_LIMIT = 30.0  # the longest wait for a play before it counts as failed
# Past two whole lookups with the resolver's defaults (10 s each), so that a
# second lookup of a dead name shows in its queries.
DEAD_PLAY_END = 25.0
REMOTE_PORT = 18731


class NameServer:
    """Answers A queries of *.fast/*.slow.bench.test with 127.0.0.1 (AAAA:
    no address), never answers *.dead.bench.test, and refuses the rest."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.lock = threading.Lock()
        self.queries = {}
        threading.Thread(target=self.serve, daemon=True).start()

    def queries_of(self, name):
        with self.lock:
            return self.queries.get(name, 0)

    def serve(self):
        while True:
            query, client = self.sock.recvfrom(4096)
            try:
                name, qtype, end = self.question(query)
            except (IndexError, struct.error):
                continue
            if qtype == 1:  # count each lookup once, by its A query
                with self.lock:
                    self.queries[name] = self.queries.get(name, 0) + 1
            if name.endswith(".dead.bench.test"):
                continue
            delay = SLOW_ANSWER if name.endswith(".slow.bench.test") else 0
            known = name.endswith((".fast.bench.test", ".slow.bench.test"))
            reply = self.reply(query, end, qtype, known)
            if delay:
                threading.Timer(delay, self.sock.sendto, (reply, client)).start()
            else:
                self.sock.sendto(reply, client)

    @staticmethod
    def question(query):
        labels, at = [], 12
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace").lower())
            at += 1 + query[at]
        qtype, = struct.unpack("!H", query[at + 1:at + 3])
        return ".".join(labels), qtype, at + 5

    @staticmethod
    def reply(query, end, qtype, known):
        answers = qtype == 1 and known
        flags = 0x8180 if known else 0x8183  # a response, recursion; NXDOMAIN for the rest
        head = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if answers else 0, 0, 0)
        body = query[12:end]
        if answers:
            body += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        return head + body


def remote(method, path, timeout=60):
    request = urllib.request.Request(f"http://127.0.0.1:{REMOTE_PORT}{path}", method=method,
                                     data=b"" if method == "POST" else None)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def timed_remote(method, path):
    sent = time.monotonic()
    remote(method, path)
    return time.monotonic() - sent


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Session:
    def __init__(self, pid, indexes):
        self.pid = pid
        self.indexes = indexes
        self.idle_threads = threads_of(pid)
        self.most_threads = self.idle_threads
        self.longest_stop = 0.0

    def note_threads(self):
        self.most_threads = max(self.most_threads, threads_of(self.pid))

    def stop(self):
        sent = time.monotonic()
        remote("POST", "/stop")
        self.longest_stop = max(self.longest_stop, time.monotonic() - sent)
        self.note_threads()

    def dead_plays(self, names):
        for name in names:
            remote("POST", f"/play/{self.indexes[name]}")
            time.sleep(DEAD_PLAY)
            self.stop()

    def queries_of_a_dead_play(self, name, names):
        """A queries of `name` while its play is left to fail."""
        before = names.queries_of(name)
        remote("POST", f"/play/{self.indexes[name]}")
        time.sleep(DEAD_PLAY_END)
        remote("POST", "/stop")
        return names.queries_of(name) - before

    def answers_during_an_open(self, name):
        """(slowest status, stop, playing afterwards) for a play of `name`
        with a status half a second in, another a second in, then a stop."""
        remote("POST", f"/play/{self.indexes[name]}")
        time.sleep(0.5)
        slowest = timed_remote("GET", "/status")
        time.sleep(0.5)
        slowest = max(slowest, timed_remote("GET", "/status"))
        sent = time.monotonic()
        remote("POST", "/stop")
        stop = time.monotonic() - sent
        self.longest_stop = max(self.longest_stop, stop)
        time.sleep(2)
        return slowest, stop, remote("GET", "/status").get("playing")

    def slowest_poll_during_an_open(self, name, seconds=12):
        """The slowest status of a poll every 2 s while `name` opens."""
        remote("POST", f"/play/{self.indexes[name]}")
        slowest = 0.0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(2)
            slowest = max(slowest, timed_remote("GET", "/status"))
        self.stop()
        return slowest

    def time_to_play(self, name):
        """Seconds from the play until the status says it plays; None past PLAY_LIMIT."""
        asked = time.monotonic()
        remote("POST", f"/play/{self.indexes[name]}")
        while time.monotonic() - asked < PLAY_LIMIT:
            self.note_threads()
            if remote("GET", "/status").get("playing"):
                return time.monotonic() - asked
            time.sleep(0.05)
        return None


def seconds_text(value):
    return "did not play" if value is None else f"{value:.2f} s"


def main():
    program = os.path.abspath(sys.argv[1])
    names = NameServer()
    with tempfile.TemporaryDirectory() as tmp:
        mp3 = audio_bench.start_server(audio_bench.make_mp3(os.path.join(tmp, "bench.mp3")))
        hls = hls_memory.start_server(hls_memory.make_segments(tmp))
        dead_six = ["six.dead.bench.test"] * 6
        dead_twenty = [f"distinct{n}.dead.bench.test" for n in range(20)]
        dead_thirty = ["thirty.dead.bench.test"] * 30
        healthy = [f"healthy{n}.fast.bench.test" for n in range(3)]
        live = "live.slow.bench.test"
        hosts = sorted(set(dead_six + dead_twenty + dead_thirty + healthy))
        stations = [{"name": host, "url": mp3.replace("127.0.0.1", host)} for host in hosts]
        stations.append({"name": live, "url": hls.replace("127.0.0.1", live)})
        during_open = {"stream": "open-stream.dead.bench.test", ".pls": "open-pls.dead.bench.test",
                       ".m3u8": "open-hls.dead.bench.test"}
        polled = "polled.dead.bench.test"
        holding = "holding-pls.dead.bench.test"
        behind = "behind.fast.bench.test"
        stations += [{"name": during_open["stream"], "url": mp3.replace("127.0.0.1", during_open["stream"])},
                     {"name": during_open[".pls"], "url": f"http://{during_open['.pls']}/radio.pls"},
                     {"name": during_open[".m3u8"], "url": f"http://{during_open['.m3u8']}/live.m3u8"},
                     {"name": polled, "url": mp3.replace("127.0.0.1", polled)},
                     {"name": holding, "url": f"http://{holding}/radio.pls"},
                     {"name": behind, "url": mp3.replace("127.0.0.1", behind)}]
        left_to_fail = {"stream": "stream.dead.bench.test", ".pls": "pls.dead.bench.test",
                        ".m3u8": "hls.dead.bench.test"}
        stations += [{"name": left_to_fail["stream"], "url": mp3.replace("127.0.0.1", left_to_fail["stream"])},
                     {"name": left_to_fail[".pls"], "url": f"http://{left_to_fail['.pls']}/radio.pls"},
                     {"name": left_to_fail[".m3u8"], "url": f"http://{left_to_fail['.m3u8']}/live.m3u8"}]
        os.makedirs(os.path.join(tmp, "data"))
        with open(os.path.join(tmp, "data", "Zelvo.json"), "w") as f:
            json.dump({"streams": stations, "device": 0, "autoplay": False, "autoreconnect": False,
                       "remote_enabled": True, "remote_port": REMOTE_PORT}, f)

        proc = subprocess.Popen([program], cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                try:
                    listed = remote("GET", "/stations", timeout=5)["stations"]
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                sys.exit("the remote control never answered")
            time.sleep(3)  # the idle program's threads
            session = Session(proc.pid, {s["name"]: s["index"] for s in listed})
            print(f"idle program: {session.idle_threads} threads", flush=True)

            for what, dead, fast in (("six stopped plays of one dead name", dead_six, healthy[0]),
                                     ("twenty of distinct dead names", dead_twenty, healthy[1]),
                                     ("thirty of one dead name", dead_thirty, healthy[2])):
                session.dead_plays(dead)
                took = session.time_to_play(fast)
                session.stop()
                print(f"after {what}: a name that answers at once played in {seconds_text(took)} "
                      f"(bound 2.5 s); threads now {threads_of(proc.pid)}", flush=True)

            took = session.time_to_play(live)
            samples = played = 0
            if took is not None:
                end = time.monotonic() + SAMPLE_SECONDS
                while time.monotonic() < end:
                    time.sleep(SAMPLE_EVERY)
                    samples += 1
                    played += bool(remote("GET", "/status").get("playing"))
                    session.note_threads()
            share = 100 * played / samples if samples else 0
            print(f"live HLS on a name answered in {SLOW_ANSWER:.0f} s: played in {seconds_text(took)} (bound 8 s), "
                  f"then in {played} of {samples} samples over {SAMPLE_SECONDS} s: {share:.0f} % (bound 90 %); "
                  f"its name asked {names.queries_of(live)} times", flush=True)
            session.stop()
            for what, name in during_open.items():
                slowest, stop, playing = session.answers_during_an_open(name)
                print(f"while the window opens a dead {what}: slowest status {slowest:.3f} s, stop {stop:.3f} s "
                      f"(bound 1 s), {'playing' if playing else 'stopped'} 2 s later (bound stopped)", flush=True)
            print(f"a status every 2 s while a dead stream opens: slowest {session.slowest_poll_during_an_open(polled):.3f}"
                  " s (bound 0.5 s)", flush=True)
            remote("POST", f"/play/{session.indexes[holding]}")
            time.sleep(0.5)
            took = session.time_to_play(behind)
            session.stop()
            print(f"a station asked for behind a dead .pls link's open played after {seconds_text(took)} "
                  "(the window is held as long as a dead stream's open, 10 s)", flush=True)
            queries = {what: session.queries_of_a_dead_play(name, names) for what, name in left_to_fail.items()}
            print("dead stations left to fail, A queries a play (bound 2): " +
                  ", ".join(f"{what} {count}" for what, count in queries.items()), flush=True)
            print(f"longest stop: {session.longest_stop:.3f} s (bound 1 s)")
            print(f"threads: idle {session.idle_threads}, most {session.most_threads}, growth "
                  f"{session.most_threads - session.idle_threads} (bound 64)")
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
