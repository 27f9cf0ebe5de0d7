#!/usr/bin/env python3
"""A TCP forwarder for tests whose client must reach a fake by an address
the fake's certificate names.

  forward.py LISTEN_HOST PORT TARGET_HOST [TARGET_PORT]

Listens on LISTEN_HOST:PORT (PORT 0 for any), prints "listening PORT", and
pipes every connection to TARGET_HOST:TARGET_PORT (PORT when not given)
until SIGTERM.
"""

import os
import signal
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client, target):
    try:
        upstream = socket.create_connection(target, timeout=10)
    except OSError:
        client.close()
        return
    upstream.settimeout(None)
    back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
    back.start()
    pipe(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main(argv):
    if len(argv) not in (4, 5):
        sys.stderr.write(__doc__)
        return 2
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((argv[1], int(argv[2])))
    listener.listen(64)
    port = listener.getsockname()[1]
    target = (argv[3], int(argv[4]) if len(argv) == 5 else port)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("listening %d\n" % port)
    sys.stdout.flush()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
