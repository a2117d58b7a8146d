"""Pieces the service scripts share (bench/service_memory.sh, bench/service_logins.sh,
bench/service_fairness.sh): the real tollivance-service started in a folder of its own, one request
per connection over a plain socket, and analytics envelopes built as the app builds them."""
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
import zlib


class Service:
    """The executable on a free 127.0.0.1 port, its data and log in work/name; `command` goes
    before it (e.g. taskset)."""

    def __init__(self, exe, work, name, command=()):
        data = os.path.join(work, name)
        os.makedirs(data, exist_ok=True)
        self.log = open(os.path.join(data, "service.log"), "w+")
        self.proc = subprocess.Popen([*command, exe, "--data", os.path.join(data, "db")], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for _ in range(300):
            self.log.seek(0)
            first = self.log.readline()
            if first.startswith("http://"):
                self.port = int(first.strip().rstrip("/").rsplit(":", 1)[1])
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise SystemExit("the service did not start:\n" + open(self.log.name).read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()

    def kill(self):
        """Ends it at once: a stop waits for a store still opening."""
        self.proc.kill()
        self.proc.wait(10)
        self.log.close()


def signed_get(grant, target):
    """The request as the app signs it: method, path, query and protocol, the time in ms, the
    signed header names."""
    ts = str(round(time.time() * 1000))
    path, _, query = target.partition("?")
    text = f"GET {path}{'?' + query if query else ''} HTTP/1.1\n{ts}\nAccept\n"
    digest = hashlib.sha256 if grant["mac_algorithm"] == "hmac-sha-256" else hashlib.sha1
    mac = base64.b64encode(hmac.new(grant["mac_key"].encode(), text.encode(), digest).digest()).decode()
    auth = (f'MAC access_token="{grant["access_token"]}",kid="{grant["kid"]}",ts={ts},h="Accept",'
            f'mac="{mac}"')
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nAuthorization: {auth}\r\n"
            f"Connection: close\r\n\r\n").encode()


def threads_cpu_seconds(pid):
    """The time the process's threads have run (their schedstat, in ns)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def insert_notes(db, rows):
    """Notes 6.. beside the seed's five: a title each, a hundred of each priority."""
    db.executemany(
        "INSERT INTO r_notes(id, title, priority, rating, done, created, folder, _modified) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, 0)",
        ((i, f"t{i}", i % 1000, None if i % 7 == 0 else (i % 10) * 0.5, i % 2, 1700000000000 + i, 1 + i % 2)
         for i in range(6, rows + 6)))


def insert_requests(db, rows, user, tasks):
    """Requests 1001.. of one user, rows / tasks of each task."""
    db.executemany(
        "INSERT INTO r_requests(id, user, task, usage, requester_name, status, lastmoddate, _modified) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, 0)",
        ((i, user, i % tasks, i % 7, "n", i % 3, 1700000000000 + i) for i in range(1001, rows + 1001)))


def load_average():
    """The machine's load averages, as the benches print them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def logged_in(port):
    """A login's grant (the token answer), or the end of the bench when the login is refused."""
    status, body = exchange(port, login_request(port))
    if status != 200:
        raise SystemExit(f"login refused: {status} {body[:200]!r}")
    return json.loads(body)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def exchange(port, request, source="127.0.0.1", headers=None):
    """Sends one request on a connection of its own; the answer's status (0: none) and body.
    With a dict as `headers`, the answer's headers (names in lower case) are put in it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    try:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the body was read: the answer is already there
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        head, _, rest = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 "):
            return 0, b""
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if headers is not None:
                headers[name.decode("latin-1")] = value.strip().decode("latin-1")
            if name == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return int(head.split()[1]), rest
    except (ConnectionResetError, socket.timeout):
        return 0, b""
    finally:
        s.close()


def at_once(jobs):
    """Runs the jobs on threads of their own, released together; their results."""
    results = [None] * len(jobs)
    gate = threading.Barrier(len(jobs))

    def run(i):
        gate.wait()
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


# Thrift binary protocol, as much as the envelope and its entry need.
def field(kind, ident, value):
    return struct.pack(">bh", kind, ident) + value


def tstr(text):
    data = text if isinstance(text, bytes) else text.encode()
    return struct.pack(">i", len(data)) + data


def tstruct(*fields):
    return b"".join(fields) + b"\0"


def tlist(kind, items):
    return struct.pack(">bi", kind, len(items)) + b"".join(items)


STRING, I32, I64, STRUCT, LIST = 11, 8, 10, 12, 15


def entry(device, target_bytes):
    """A log entry of about target_bytes: one session of 1,000 pages with long names, each with
    a random part (the envelope then carries about 150 KB, as a real entry that size would)."""
    name_bytes = target_bytes // 1000 - 20
    pages = [tstruct(field(STRING, 1, tstr(f"page-{i:06d}-" + os.urandom(64).hex() + "p" * (name_bytes - 128))),
                     field(I64, 2, struct.pack(">q", 1000 + i))) for i in range(1000)]
    session = tstruct(field(STRING, 1, tstr("session-1")), field(LIST, 5, tlist(STRUCT, pages)))
    return tstruct(field(STRUCT, 3, tstruct(field(STRING, 1, tstr(device)))), field(LIST, 7, tlist(STRUCT, [session])))


def small_entry(device, events):
    """A log entry as an app sends every few minutes: a session of `events` events."""
    items = [tstruct(field(STRING, 1, tstr(f"event-{i}")), field(I64, 5, struct.pack(">q", 1000 + i)))
             for i in range(events)]
    message = tstruct(field(STRING, 1, tstr("session-1")), field(LIST, 3, tlist(STRUCT, items)))
    return tstruct(field(STRUCT, 3, tstruct(field(STRING, 1, tstr(device)))), field(LIST, 6, tlist(STRUCT, [message])))


def inflating_entry(device, target_bytes):
    """A log entry of about target_bytes that deflates to a few kilobytes: one page whose name is a
    single letter repeated, and a few pages with random names."""
    pages = [tstruct(field(STRING, 1, tstr("p" * (target_bytes - 4000))))]
    pages += [tstruct(field(STRING, 1, tstr(os.urandom(24).hex()))) for _ in range(12)]
    session = tstruct(field(STRING, 1, tstr("session-1")), field(LIST, 5, tlist(STRUCT, pages)))
    return tstruct(field(STRUCT, 3, tstruct(field(STRING, 1, tstr(device)))), field(LIST, 7, tlist(STRUCT, [session])))


def envelope_of(deflated, length, signature, serial, guid, ts=None):
    """An envelope around an entry deflated already (`length` its inflated bytes)."""
    ts = int(time.time()) - 1000 + serial if ts is None else ts
    checksum = hashlib.md5(f"{signature}{serial}{ts}{length}{guid}".encode()).hexdigest()
    return tstruct(field(STRING, 1, tstr("V1.0")), field(STRING, 2, tstr("0123456789abcdef01234567")),
                   field(STRING, 3, tstr(signature)), field(I32, 4, struct.pack(">i", serial)),
                   field(I32, 5, struct.pack(">i", ts)), field(I32, 6, struct.pack(">i", length)),
                   field(STRING, 7, tstr(deflated)), field(STRING, 8, tstr(guid)), field(STRING, 9, tstr(checksum)))


def envelope(body, serial, guid):
    """An envelope of an install of its own (the collector knows a replay by install and serial)."""
    return envelope_of(zlib.compress(body), len(body), f"bench-install-{serial:06d}", serial, guid)


def response_code(body):
    # Response: field 1 (i32) first when set.
    if len(body) >= 7 and body[0] == I32 and body[1:3] == b"\0\1":
        return struct.unpack(">i", body[3:7])[0]
    return -1


def post(path, body, content_type="application/octet-stream", extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n{extra}"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def login_request(port):
    """A password grant of u1 with the seeded OAuth client."""
    settings = json.load(open("service/fixtures/seed.json"))["settings"]
    client = base64.b64encode(f"{settings['oauthClientId']}:{settings['oauthClientSecret']}".encode()).decode()
    form = urllib.parse.urlencode({"grant_type": "password", "username": "u1", "password": "tollivance-u1",
                                   "audience": f"http://127.0.0.1:{port}", "token_type": "MAC"}).encode()
    return post("/oauth/auth", form, "application/x-www-form-urlencoded", f"Authorization: Basic {client}\r\n")


def logins_until(port, done, least=0):
    """A login every 0.25 s, each on a thread of its own, until done() (and `least` seconds have
    passed); each one's seconds, None for one not answered 200 with a token."""
    request = login_request(port)
    times, threads = [], []

    def one():
        started = time.monotonic()
        status, body = exchange(port, request)
        took = time.monotonic() - started
        times.append(took if status == 200 and b"access_token" in body else None)

    start = time.monotonic()
    k = 0
    while time.monotonic() - start < least or not done():
        time.sleep(max(0.0, start + 0.25 * k - time.monotonic()))
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        k += 1
    for t in threads:
        t.join()
    return times
