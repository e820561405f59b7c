"""Network pieces between the program and a fake service, for end-to-end tests.

TestAuthority  a throw-away certificate authority made with the openssl
               command-line tool, and a certificate for 127.0.0.1 signed by it.
Relay          listens on 127.0.0.1 (with TLS when given a server context) and
               forwards every connection to a target port, one upstream
               connection per accepted one. It counts the connections it
               accepted (and keeps their client ports), and can go silent: from then on the connections it
               holds neither forward nor answer nor close, as when a NAT or a
               network change drops a connection without a word.
MuteListener   accepts connections and never says anything (a TLS handshake
               that never ends).
"""

from __future__ import annotations

import os
import select
import socket
import ssl
import subprocess
import threading

from harness import accept_loop, listen_local

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = nusk end-to-end test authority
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class TestAuthority:
    """A certificate authority in `directory`: ca.pem (its certificate),
    certs/ (a hashed directory holding it), server.pem and server.key (a
    certificate for 127.0.0.1 and its key)."""

    def __init__(self, directory: str, name: str = "authority"):
        self.dir = os.path.join(directory, name)
        os.makedirs(self.dir)
        config = self._path("openssl.cnf")
        with open(config, "w") as f:
            f.write(_CONFIG)
        self.ca_pem = self._path("ca.pem")
        self.server_pem = self._path("server.pem")
        self.server_key = self._path("server.key")
        key_options = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        self._openssl("req", "-x509", *key_options, "-keyout", self._path("ca.key"), "-out", self.ca_pem,
                      "-days", "2", "-config", config, "-extensions", "authority")
        self._openssl("req", "-new", *key_options, "-keyout", self.server_key, "-out", self._path("server.csr"),
                      "-config", config, "-subj", "/CN=127.0.0.1")
        self._openssl("x509", "-req", "-in", self._path("server.csr"), "-CA", self.ca_pem,
                      "-CAkey", self._path("ca.key"), "-CAcreateserial", "-out", self.server_pem, "-days", "2",
                      "-extfile", config, "-extensions", "server")
        self.cert_dir = self._path("certs")
        os.makedirs(self.cert_dir)
        subject_hash = self._openssl("x509", "-hash", "-noout", "-in", self.ca_pem).strip()
        with open(self.ca_pem, "rb") as src, open(os.path.join(self.cert_dir, subject_hash + ".0"), "wb") as dst:
            dst.write(src.read())

    def server_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.server_pem, self.server_key)
        context.set_alpn_protocols(["http/1.1"])
        return context

    def _path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    @staticmethod
    def _openssl(*args: str) -> str:
        done = subprocess.run(["openssl", *args], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"openssl {' '.join(args)} failed: {done.stderr}")
        return done.stdout


class Relay:
    def __init__(self, target_port: int, tls: ssl.SSLContext | None = None):
        self._target = target_port
        self._tls = tls
        self._lock = threading.Condition()
        self._accepted = 0
        self._tcp_accepted = 0
        self._client_ports: list[int] = []
        self._held = 0  # bytes received after going silent, kept back
        self._silent = threading.Event()
        self._stopping = threading.Event()
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []

    @property
    def connections(self) -> int:
        """How many connections the relay has accepted (and handshaken, with TLS)."""
        with self._lock:
            return self._accepted

    @property
    def tcp_connections(self) -> int:
        """How many TCP connections the relay has accepted, a TLS handshake made on them or not."""
        with self._lock:
            return self._tcp_accepted

    @property
    def client_ports(self) -> list[int]:
        """The client's port of each connection accepted, in order."""
        with self._lock:
            return list(self._client_ports)

    @property
    def port(self) -> int:
        assert self._listener is not None, "relay not started"
        return self._listener.getsockname()[1]

    @property
    def base_url(self) -> str:
        return f"{'https' if self._tls else 'http'}://127.0.0.1:{self.port}"

    def go_silent(self):
        """Connections held now stop forwarding, answering and closing;
        connections accepted later work as before."""
        self._silent.set()

    def wait_held(self, timeout: float = 10.0):
        """Waits until a silent connection has been sent something."""
        with self._lock:
            if not self._lock.wait_for(lambda: self._held > 0, timeout):
                raise AssertionError(f"nothing reached the silent connection within {timeout}s")

    def start(self) -> "Relay":
        self._listener = listen_local()
        self._spawn(accept_loop, self._listener, self._stopping, lambda conn: self._spawn(self._serve, conn))
        return self

    def stop(self):
        self._stopping.set()
        for thread in list(self._threads):
            thread.join(5)
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def __enter__(self) -> "Relay":
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _serve(self, conn: socket.socket):
        silent_from_start = self._silent.is_set()
        client_port = conn.getpeername()[1]
        with self._lock:
            self._tcp_accepted += 1
        try:
            conn.settimeout(10)
            if self._tls is not None:
                conn = self._tls.wrap_socket(conn, server_side=True)
            conn.settimeout(None)
            upstream = socket.create_connection(("127.0.0.1", self._target))
        except (OSError, ssl.SSLError):
            conn.close()
            return
        with self._lock:
            self._accepted += 1
            self._client_ports.append(client_port)
        try:
            self._pump(conn, upstream, silent_from_start)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()
            upstream.close()

    def _pump(self, conn: socket.socket, upstream: socket.socket, silent_from_start: bool):
        peer = {conn: upstream, upstream: conn}
        while not self._stopping.is_set():
            pending = [s for s in peer if isinstance(s, ssl.SSLSocket) and s.pending()]
            ready = pending or select.select(list(peer), [], [], 0.05)[0]
            for s in ready:
                data = s.recv(65536)
                if self._silent.is_set() and not silent_from_start:
                    # Pass nothing on, answer nothing, close nothing; count what the client sent
                    # so that the test can see it arrive.
                    if s is conn:
                        with self._lock:
                            self._held += len(data)
                            self._lock.notify_all()
                    if not data:
                        self._stopping.wait()
                        return
                    continue
                if not data:
                    return
                peer[s].sendall(data)


class MuteListener:
    """Accepts connections on 127.0.0.1 and never reads or writes a byte."""

    def __init__(self):
        self._listener = listen_local()
        self._accepted: list[socket.socket] = []
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=accept_loop, args=(self._listener, self._stopping, self._accepted.append),
                                        daemon=True)

    @property
    def port(self) -> int:
        return self._listener.getsockname()[1]

    def __enter__(self) -> "MuteListener":
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self._thread.join(5)
        for conn in self._accepted:
            conn.close()
        self._listener.close()
