"""A chat service over TLS for the first_reply case: answers every POST with a short event stream
at once (its own time is what parsing the request takes), keeps connections alive.

    python3 tls_service.py HOST PORT CERT KEY
"""
import http.server
import ssl
import sys

REPLY = (b'data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"First reply."}}]}\n\n'
         b'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n'
         b"data: [DONE]\n\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Every write goes at once: a small one after another would wait for its acknowledgement.
    disable_nagle_algorithm = True

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        # The head and the body in one write.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: "
                         + str(len(REPLY)).encode() + b"\r\n\r\n" + REPLY)

    def log_message(self, *args):
        pass


def main():
    host, port, cert, key = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # No session tickets after the handshake: the client reuses no session here, and a service's
    # own tickets would only add bytes before the first answer.
    context.num_tickets = 0
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
