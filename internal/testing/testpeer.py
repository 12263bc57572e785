"""The serving main shared by the python3 test peers of this folder.

A peer takes "--port-file FILE" and its own arguments, listens on a loopback
port the kernel picks and, once it is ready to serve, writes that port to
FILE (through a temporary file and a rename, so the test never reads half a
number: the file appearing is the readiness signal). It then serves until
the test stops it with a signal.

The peers import this module from their own folder, which python3 puts
first on the module path when it runs a script by its path.
"""
import argparse
import os
from http.server import ThreadingHTTPServer


def arguments(doc=None):
    """An argument parser that already knows --port-file."""
    p = argparse.ArgumentParser(description=doc)
    p.add_argument("--port-file", required=True)
    return p


def announce(port_file, port):
    """Writes `port` to `port_file` in one step: the peer is ready."""
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)


def answer(handler, code, data=b"", ctype=None, headers=None):
    """Sends one whole answer from `handler` (a BaseHTTPRequestHandler):
    status `code`, the `headers` given, Content-Type when `ctype` is named,
    then `data` (bytes) with its length."""
    handler.send_response(code)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    if ctype is not None:
        handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def serve_http(args, handler, ready=None, tls=None):
    """Serves `handler` (a BaseHTTPRequestHandler class) on 127.0.0.1, one
    thread per connection, over TLS when `tls` (an ssl.SSLContext) is given.
    `ready(port)` runs once the port is known and before it is announced.
    Never returns."""
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if tls is not None:
        srv.socket = tls.wrap_socket(srv.socket, server_side=True)
    port = srv.server_address[1]
    if ready is not None:
        ready(port)
    announce(args.port_file, port)
    srv.serve_forever()
