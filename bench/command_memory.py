#!/usr/bin/env python3
"""Memory of the commands demonstration under large requests.

Starts the sealed demonstration bundle of a build with a private XDG_RUNTIME_DIR, waits until
it serves, and then, in rounds, sends CONNECTIONS requests of FRAME bytes at once on separate
connections and waits for every reply. Between rounds it reads the server's resident memory.

    bench/command_memory.py BUILD [SHAPES] [ROUNDS] [CONNECTIONS] [LATER]
    bench/command_memory.py BUILD [SHAPES] [ROUNDS] time [OTHER-BUILD]

SHAPES is a shape, a list of shapes joined by commas, or "all" (each shape on its own, against a
fresh server each). In the first form each round sends CONNECTIONS requests of each listed shape
at once, one shape after the other, all to one server.

The second form times one frame at a time, from connect to the server's close, against
Python's json.loads of the same bytes in this process, in turn (each round in the other order
than the last), and prints the medians and the median of the per-round ratios. With
OTHER-BUILD, the demonstration of that build serves beside the first, and each round times
both servers and json.loads, in each of the six orders in turn; it prints each server's ratio
to json.loads and the first's to the other's, medians of per-round ratios. Each listed shape is
timed on its own, against fresh servers. OTHER-BUILD "bare" is a receiver that only reads the
frame (one recv with MSG_WAITALL into a buffer made beforehand, as the server reads it) and
answers with a short reply: what the transfer alone costs, from the same client.

Shapes, each a frame of 8 MiB but the last:
  objects       "[{},{},...]": the most containers a frame can hold, as the whole request
  zeros         "[0,0,...]": the most values a frame can hold, as the whole request
  numbers       "[1000,1001,...]": distinct numbers above 255
  members       "[{"":0},{"":0},...]": small objects, the values that cost most for their text;
                the reading stops at the value limit and the request is refused as too large
  strings500    "["xxx...",...]": texts of 500 characters
  strings       "["xxx...",...]": texts of 5 000 characters
  strings50000  "["xxx...",...]": texts of 50 000 characters
  arrays        "[[1000,...,1599],...]": arrays of 600 numbers
  nested        "[[[[...]]]]": arrays nested as deep as the frame allows
  flat          one "tools/call" request whose arguments hold an array of zeros
  text          one "tools/call" of the echo action whose text fills the frame: the text is
                read, held and echoed in full; the reply, which holds it twice, is over the
                frame limit, so the server answers with the short error reply instead
  reply         one "tools/call" of the echo action with a text of 3 MiB (a frame of 3 MiB):
                the reply, which holds the text twice (6.3 MB), is written in full

With BUSY_LOOPS=N in the environment, N busy loops (`sh -c 'while :; do :; done'`) run while it
measures, each in a session of its own, as N other programs would, and end with it: Linux
shares the processors between sessions first (autogroups), so loops started from the measuring
shell would compete with the server and this client alone and load nothing else. It waits a
minute after starting them, so that the load average it prints counts them.

Prints the idle RSS (1 s after one small exchange), the peak RSS above idle during the rounds
(VmHWM after the peak was reset at idle) and the RSS 1 s after the last round (and LATER seconds
after that, when given), in MB (10^6 bytes), with the load average, and each round's wall time.
With CONNECTIONS 1 the peak is what one frame holds while it is parsed. Use an optimised build
without sanitizers (the sanitizer's allocator keeps its own pools).
"""

import contextlib
import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

FRAME = 8 * 1024 * 1024
IDENTIFIER = "com.zarvik.orvanta.commands-demo"


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


SHAPES = ("objects", "zeros", "numbers", "members", "strings500", "strings", "strings50000", "arrays", "nested", "flat",
          "text", "reply")


def repeated(element):
    """An array of as many copies of `element` as fill the frame."""
    count = (FRAME - 1) // (len(element) + 1)
    return b"[" + b",".join([element] * count) + b"]"


def payload(kind):
    if kind == "objects":
        return repeated(b"{}")
    if kind == "zeros":
        return repeated(b"0")
    if kind == "numbers":
        numbers = []
        length = 1
        for number in itertools.count(1000):
            text = str(number).encode()
            if length + len(text) + 1 > FRAME:
                break
            numbers.append(text)
            length += len(text) + 1
        return b"[" + b",".join(numbers) + b"]"
    if kind == "members":
        return repeated(b'{"":0}')
    if kind.startswith("strings"):
        return repeated(b'"' + b"x" * int(kind[len("strings"):] or 5000) + b'"')
    if kind == "arrays":
        return repeated(b"[" + b",".join(str(n).encode() for n in range(1000, 1600)) + b"]")
    if kind == "nested":
        half = FRAME // 2
        return b"[" * half + b"]" * half
    if kind in ("text", "reply"):
        prefix = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"'
        suffix = b'"}}}'
        size = FRAME if kind == "text" else 3 * 1024 * 1024
        return prefix + b"x" * (size - len(prefix) - len(suffix)) + suffix
    prefix = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","n":['
    suffix = b"]}}}"
    count = (FRAME - len(prefix) - len(suffix) + 1) // 2
    return prefix + b",".join([b"0"] * count) + suffix


def framed(data):
    """The request as it goes out: its length, then its bytes."""
    return struct.pack(">I", len(data)) + data


def exchange(path, frame, replies, index):
    """Sends one framed request (made before, so that its copy is not timed) and reads the reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(300)
        client.connect(path)
        try:
            client.sendall(frame)
        except BrokenPipeError:
            replies[index] = "closed before the request was read"
            return
        header = b""
        while len(header) < 4:
            chunk = client.recv(4 - len(header))
            if not chunk:
                replies[index] = "closed"
                return
            header += chunk
        (length,) = struct.unpack(">I", header)
        body = b""
        while len(body) < length:
            chunk = client.recv(min(65536, length - len(body)))
            if not chunk:
                break
            body += chunk
        # The server closes the connection once it has finished with it: waiting for that keeps
        # the next round from finding the connection still counted against the limit of 8.
        while client.recv(65536):
            pass
        replies[index] = body[:120].decode(errors="replace")


BARE_RECEIVER = r"""
import socket, struct, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(8)
buffer = memoryview(bytearray(16 * 1024 * 1024))
reply = struct.pack(">I", 2) + b"{}"
while True:
    connection, _ = listener.accept()
    with connection:
        header = connection.recv(4, socket.MSG_WAITALL)
        if len(header) == 4:
            (length,) = struct.unpack(">I", header)
            done = 0
            while done < length:
                got = connection.recv_into(buffer[done:length], length - done, socket.MSG_WAITALL)
                if not got:
                    break
                done += got
            connection.sendall(reply)
"""


def wait_for_socket(path, what):
    deadline = time.time() + 30
    while not os.path.exists(path):
        if time.time() > deadline:
            raise RuntimeError(f"{what} did not start serving")
        time.sleep(0.05)


@contextlib.contextmanager
def bare_server(prefix):
    """A receiver that only reads each frame and answers "{}": (process, socket path)."""
    runtime = tempfile.mkdtemp(prefix=prefix)
    path = f"{runtime}/bare"
    server = subprocess.Popen([sys.executable, "-c", BARE_RECEIVER, path])
    try:
        wait_for_socket(path, "the bare receiver")
        yield server, path
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(runtime, ignore_errors=True)


@contextlib.contextmanager
def demo_server(build, prefix):
    """The commands demonstration serving in a private runtime folder: (process, socket path)."""
    if build == "bare":
        with bare_server(prefix) as served:
            yield served
        return
    program = f"{build}/bundles/Tessivane Commands Demo.app/Contents/MacOS/tessivane-commands-demo"
    if not os.access(program, os.X_OK):
        sys.exit(f"command_memory.py: no program at {program}; build the target 'bundles' first")
    runtime = tempfile.mkdtemp(prefix=prefix)
    os.chmod(runtime, 0o700)
    path = f"{runtime}/{IDENTIFIER}/c"
    server = subprocess.Popen([program], env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=subprocess.DEVNULL)
    try:
        wait_for_socket(path, "the demo")
        yield server, path
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(runtime, ignore_errors=True)


def measure(build, kinds, rounds, connections, later):
    with demo_server(build, "tsv-mem-") as (server, path):
        # One small exchange, so that idle includes the threads an exchange starts.
        replies = [None]
        exchange(path, framed(b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'), replies, 0)
        time.sleep(1)
        idle = status(server.pid, "VmRSS")
        with open(f"/proc/{server.pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
        frames = [(kind, framed(payload(kind))) for kind in kinds]
        for round_ in range(rounds):
            for kind, data in frames:
                replies = [None] * connections
                threads = [threading.Thread(target=exchange, args=(path, data, replies, i))
                           for i in range(connections)]
                start = time.time()
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                print(f"round {round_ + 1}, {kind}: {time.time() - start:.2f} s, first reply: {replies[0]!r}")
                for reply in set(replies[1:]) - {replies[0]}:
                    print(f"  another reply: {reply!r}")
        time.sleep(1)
        after = status(server.pid, "VmRSS")
        peak = status(server.pid, "VmHWM")
        mb = 1e6
        print(f"{','.join(kinds)}: {connections} x "
              + "/".join(str(len(data) - 4) for _, data in frames) + f" bytes, {rounds} rounds")
        print(f"idle RSS {idle / mb:.1f} MB; peak above idle {(peak - idle) / mb:.1f} MB; "
              f"after {after / mb:.1f} MB ({(after - idle) / mb:+.1f} MB); load average "
              + " ".join(f"{x:.2f}" for x in os.getloadavg()))
        if later:
            time.sleep(later)
            rss = status(server.pid, "VmRSS")
            print(f"{later:g} s later {rss / mb:.1f} MB ({(rss - idle) / mb:+.1f} MB)")


def timing(builds, kind, rounds):
    """One frame at a time from each build's server and json.loads of the same bytes, in turn."""
    import json
    import statistics
    with contextlib.ExitStack() as stack:
        paths = [stack.enter_context(demo_server(build, "tsv-time-"))[1] for build in builds]
        data = payload(kind)
        frame = framed(data)
        replies = [None]

        def served(path):
            start = time.perf_counter()
            exchange(path, frame, replies, 0)
            return time.perf_counter() - start

        def loaded():
            start = time.perf_counter()
            try:
                json.loads(data)
            except RecursionError:
                pass  # "nested": Python gives up where the server refuses
            return time.perf_counter() - start

        steps = [lambda path=path: served(path) for path in paths] + [loaded]
        for step in steps:
            step()
        orders = list(itertools.permutations(range(len(steps))))
        figures = []
        for round_ in range(rounds):
            times = [0.0] * len(steps)
            for index in orders[round_ % len(orders)]:
                times[index] = steps[index]()
            figures.append(times)
        print(f"{kind}: {len(data)} bytes, {rounds} rounds, {os.environ.get('BUSY_LOOPS', '0')} busy loops, load average "
              + " ".join(f"{x:.2f}" for x in os.getloadavg()) + f", reply {replies[0]!r}")

        def spread(ratios):
            return (f"median {statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f})")

        loads = [f[-1] for f in figures]
        for index, build in enumerate(builds):
            served_ms = statistics.median(f[index] for f in figures) * 1e3
            print(f"  {build}: server ms median {served_ms:.1f}; json.loads ms median "
                  f"{statistics.median(loads) * 1e3:.1f}; ratio per round {spread([f[index] / f[-1] for f in figures])}")
        if len(builds) == 2:
            print(f"  first / other per round {spread([f[0] / f[1] for f in figures])}")


@contextlib.contextmanager
def busy_loops(count):
    """`count` busy loops, each a process in a session of its own, ended by their pids."""
    loops = []
    try:
        for _ in range(count):
            loops.append(subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True,
                                          stdin=subprocess.DEVNULL))
        if loops:
            time.sleep(60)  # the load average follows over a minute
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def main():
    with busy_loops(int(os.environ.get("BUSY_LOOPS", "0"))):
        run()


def run():
    build = os.path.realpath(sys.argv[1])
    kinds = (sys.argv[2] if len(sys.argv) > 2 else "nested").split(",")
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    timed = len(sys.argv) > 4 and sys.argv[4] == "time"
    connections = int(sys.argv[4]) if len(sys.argv) > 4 and not timed else 8
    later = float(sys.argv[5]) if len(sys.argv) > 5 and not timed else 0
    builds = [build] + ([sys.argv[5] if sys.argv[5] == "bare" else os.path.realpath(sys.argv[5])]
                        if timed and len(sys.argv) > 5 else [])
    alone = kinds == ["all"]
    if alone:
        kinds = list(SHAPES)
    for kind in kinds:
        if kind not in SHAPES:
            sys.exit(f"unknown shape {kind!r}: one of {', '.join(SHAPES)}, a list of them or all")
    if timed:
        for kind in kinds:
            timing(builds, kind, rounds)
    elif alone:
        for kind in kinds:
            measure(build, [kind], rounds, connections, later)
    else:
        measure(build, kinds, rounds, connections, later)


if __name__ == "__main__":
    main()
