"""The first_reply case of the benchmark suite (bench/run_bench.py): the first prompt of an
interactive session over a link with 50 ms of delay each way, from the Enter key to the first
byte of the reply on the terminal."""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import time

from bench_core import med, Bench, ms, ratio, fmt_ratio, fresh_folder

DELAY_MS = 50                # each way: a round trip is 100 ms
NAMESPACES = ("nusk-bench-client", "nusk-bench-service")
ADDRESSES = ("10.77.0.1", "10.77.0.2")
PORT = 8443
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = b"First reply."


def sh(*cmd: str):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


def in_ns(ns: str, *cmd: str) -> list[str]:
    return ["ip", "netns", "exec", ns, *cmd]


class DelayedLink:
    """Two network namespaces, each with a tap device on its own vde switch, the switches joined
    by a wirefilter that holds every frame DELAY_MS in each direction (the kernel has no netem)."""

    def __init__(self, folder: str):
        self.folder = folder

    def __enter__(self):
        fresh_folder(self.folder)
        self.close()
        for ns, tap, address, side in zip(NAMESPACES, ("nbtap0", "nbtap1"), ADDRESSES, "ab"):
            sh("ip", "netns", "add", ns)
            sh(*in_ns(ns, "ip", "link", "set", "lo", "up"))
            sh(*in_ns(ns, "ip", "tuntap", "add", tap, "mode", "tap"))
            sh(*in_ns(ns, "vde_switch", "-s", os.path.join(self.folder, side), "-t", tap, "-d", "-p",
                      os.path.join(self.folder, side + ".pid")))
            sh(*in_ns(ns, "ip", "addr", "add", address + "/24", "dev", tap))
            sh(*in_ns(ns, "ip", "link", "set", tap, "up"))
        sh("wirefilter", "-v", os.path.join(self.folder, "a") + ":" + os.path.join(self.folder, "b"),
           "-d", str(DELAY_MS), "--daemon", "-p", os.path.join(self.folder, "w.pid"))
        # The neighbours are known, as a gateway's address is on a network in use.
        macs = [subprocess.run(in_ns(ns, "cat", f"/sys/class/net/{tap}/address"), capture_output=True, text=True,
                               check=True).stdout.strip() for ns, tap in zip(NAMESPACES, ("nbtap0", "nbtap1"))]
        for ns, tap, other, mac in zip(NAMESPACES, ("nbtap0", "nbtap1"), ADDRESSES[::-1], macs[::-1]):
            sh(*in_ns(ns, "ip", "neigh", "replace", other, "lladdr", mac, "dev", tap, "nud", "permanent"))
        return self

    def close(self):
        for name in ("w.pid", "a.pid", "b.pid"):
            path = os.path.join(self.folder, name)
            try:
                with open(path) as f:
                    os.kill(int(f.read().strip()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
            # A daemon told to stop may take its pid file away itself.
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        for ns in NAMESPACES:
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __exit__(self, *exc):
        self.close()


def certificate(folder: str) -> tuple[str, str]:
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
       "-out", cert, "-days", "2", "-subj", "/CN=nusk bench", "-addext", f"subjectAltName=IP:{ADDRESSES[1]}")
    return cert, key


def first_reply(cmd: list[str], env: dict, pause: float) -> float:
    """Starts cmd in the client namespace on a pseudo-terminal, waits for the prompt and `pause`
    seconds, types a prompt and Enter; returns the seconds from the Enter key to the reply's first
    byte in the output."""
    import pty
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe("ip", in_ns(NAMESPACES[0], *cmd), env)
        finally:
            os._exit(127)
    buf = b""
    try:
        def until(done, timeout: float):
            nonlocal buf
            deadline = time.monotonic() + timeout
            while not done():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"first_reply: timed out; output {buf[-300:]!r}")
                if select.select([fd], [], [], left)[0]:
                    buf += os.read(fd, 65536)
            return time.monotonic()

        until(lambda: b"> " in buf, 30)
        time.sleep(pause)
        start = len(buf)
        os.write(fd, b"hi\r")
        sent = time.monotonic()
        got = until(lambda: MARK[:1] in buf[start + 4:], 30)
        until(lambda: buf.count(b"> ") >= 2, 30)
        os.write(fd, b"\x04")
        return got - sent
    finally:
        os.close(fd)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        os.waitpid(pid, 0)


def case_first_reply(b: Bench):
    if os.geteuid() != 0 or not shutil.which("wirefilter") or not shutil.which("vde_switch"):
        b.section("11. The first reply over a delayed link", "Not run: it needs root (network namespaces) and "
                  "vde2 (`vde_switch`, `wirefilter`).", ["note"], [["skipped"]])
        return
    folder = os.path.join(b.work, "first-reply")
    with DelayedLink(os.path.join(folder, "link")):
        cert, key = certificate(folder)
        service = subprocess.Popen(in_ns(NAMESPACES[1], "python3", os.path.join(HERE, "tls_service.py"),
                                         ADDRESSES[1], str(PORT), cert, key), stdout=subprocess.PIPE)
        try:
            if service.stdout.readline().strip() != b"ready":
                raise SystemExit("first_reply: the TLS service did not start")
            home = os.path.join(folder, "home")

            def env():
                fresh_folder(home)
                for sub in ("home", "cache", "state", "sessions"):
                    os.makedirs(os.path.join(home, sub))
                return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm-256color",
                        "HOME": os.path.join(home, "home"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                        "XDG_STATE_HOME": os.path.join(home, "state"), "NUSK_CA_BUNDLE": cert,
                        "NUSK_OPENROUTER_API_KEY": "sk-or-v1-" + "0" * 64,
                        "NUSK_OPENROUTER_BASE_URL": f"https://{ADDRESSES[1]}:{PORT}"}

            variants = {"nusk": lambda: first_reply([b.nusk, "-S", os.path.join(home, "sessions")], env(), 1.0)}
            reference = b.args.reference_nusk
            if reference and os.path.isfile(reference):
                variants["reference"] = lambda: first_reply([reference, "-S", os.path.join(home, "sessions")],
                                                            env(), 1.0)
            rounds = max(7, b.args.runs)
            runs = {n: [] for n in variants}
            for r in range(rounds + 1):
                for n in (list(variants) if r % 2 == 0 else list(variants)[::-1]):
                    took = variants[n]()
                    if r:
                        runs[n].append(took)
        finally:
            service.kill()
            service.wait()
    rtt = 2 * DELAY_MS / 1000
    rows = [["nusk (this tree)", ms(med(runs["nusk"])), f"{med(runs['nusk']) / rtt:.2f}"]]
    if "reference" in runs:
        rows.append(["nusk at commit 2009238", ms(med(runs["reference"])), f"{med(runs['reference']) / rtt:.2f}"])
        rows.append(["this tree / the commit", fmt_ratio(ratio(med(runs["nusk"]), med(runs["reference"]))), ""])
    b.section(
        "11. The first reply over a delayed link",
        f"The first prompt of an interactive session on a pseudo-terminal, over TLS to a service in another "
        f"network namespace behind a link with {DELAY_MS} ms of delay each way (two vde switches joined by "
        "`wirefilter`; the neighbours' addresses known): one second after the prompt shows, `hi` and Enter are "
        "typed; the time from the Enter key to the reply's first byte on the terminal. The service answers at "
        f"once. {rounds} interleaved rounds after one warm-up round, medians.",
        ["client", "Enter to the first reply byte", "round trips"], rows,
        "The connection opened at the prompt saves the TCP connect's round trip; the TLS handshake (one round "
        "trip with TLS 1.3) is still made when the request goes. libcurl 7.88 cannot be handed a finished TLS "
        "connection: it reuses no connection made with CURLOPT_CONNECT_ONLY, and over HTTP/1.1 it closes the "
        "connection of a transfer that its pre-request callback stops. Over HTTP/2 (ALPN h2) it keeps that "
        "connection in the pool and the next transfer reuses it (measured with nghttpd on loopback: no new "
        "connection for the second transfer), so a warm-up transfer stopped before its request would reach "
        "one round trip against a service that speaks HTTP/2; this service speaks HTTP/1.1 only.")
    b.headline("first reply after Enter, in round trips of a 100 ms link", med(runs["nusk"]) / rtt,
               "≤ 1.2 round trips + the service's time", med(runs["nusk"]) / rtt <= 1.2, fmt="{:.2f}")
