#!/usr/bin/env python3
"""scripts/serve.sh as a user runs it, from a clone in a fresh temporary
directory, on the programs of an existing build (KTVQ_PREBUILT).

  serve_test.py SOURCE_DIR BUILD_DIR login|held-port|hangup

login: the reference viewer logs in with the printed password and gets a
picture that is not all black, draws an annotation and lists the desktop
user's files; Ctrl-C ends serve.sh with nothing of its run left running and
its run directory gone.
held-port: with the port held by another socket, serve.sh names the port,
prints no password and stops with nothing left running.
hangup: SIGHUP to the server alone is logged and reloads its configuration,
and it goes on listening; a hang-up of the whole terminal session ends
serve.sh as Ctrl-C does.

The test makes itself the reaper of every process serve.sh leaves behind, so
that none can hide by being orphaned.
"""

import ctypes
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    """The live processes below pid (zombies excluded)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for k in kids:
                try:
                    with open(f"/proc/{k}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except OSError:
                    continue
                if state != "Z":
                    found.append(k)
                todo.append(k)
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def expect_nothing_left(deadline_s=30):
    """Every process of the run has ended (they are reparented to this one)."""
    end = time.monotonic() + deadline_s
    while True:
        reap()
        left = descendants(os.getpid())
        if not left:
            return
        if time.monotonic() > end:
            names = [f"{p}: {cmdline(p)}" for p in left]
            for p in left:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            reap()
            raise Failure("still running after serve.sh ended:\n  " + "\n  ".join(names))
        time.sleep(0.1)


class Serve:
    """serve.sh in a session of its own, as a terminal would run it."""

    def __init__(self, tmp, source, build, args):
        clone = os.path.join(tmp, "clone")
        subprocess.run(["git", "clone", "-q", "--shared", source, clone], check=True)
        # The scripts as they are in the work tree, committed or not.
        shutil.rmtree(os.path.join(clone, "scripts"))
        shutil.copytree(os.path.join(source, "scripts"), os.path.join(clone, "scripts"))
        env = dict(os.environ)
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KTVQ_PASSWORD", "BUILD_DIR"):
            env.pop(name, None)
        env["KTVQ_PREBUILT"] = build
        # No CUPS scheduler to find: the run must not install the print
        # backend into the machine's CUPS.
        env["CUPS_SERVER"] = os.path.join(tmp, "no-cups.sock")
        self.proc = subprocess.Popen(
            ["bash", os.path.join(clone, "scripts", "serve.sh")] + args,
            cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.out, self.err = [], []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.out, True),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err, False),
                         daemon=True).start()

    def _read(self, stream, into, queued):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            into.append(line)
            if queued:
                self.lines.put(line)
        if queued:
            self.lines.put(None)

    def wait_line(self, pattern, deadline_s=300):
        end = time.monotonic() + deadline_s
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                line = None
                if time.monotonic() < end:
                    continue
            if line is None:
                raise Failure(f"serve.sh printed no line matching {pattern!r}\n" + self.log())
            m = re.search(pattern, line)
            if m:
                return m

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def stop(self):
        """After a failure: SIGTERM lets serve.sh clean up, SIGKILL ends what is left."""
        if self.proc.poll() is not None:
            return
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def wait(self, deadline_s=120):
        try:
            return self.proc.wait(timeout=deadline_s)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failure("serve.sh did not end\n" + self.log())

    def log(self):
        time.sleep(0.5)
        return ("--- serve.sh stdout\n" + "\n".join(self.out) + "\n--- serve.sh stderr\n" +
                "\n".join(self.err[-200:]))


def server_pid(pid):
    for p in descendants(pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{p}/exe")) == "ktvqserver-x11":
                return p
        except OSError:
            continue
    return None


def server_exe(pid):
    p = server_pid(pid)
    try:
        return os.readlink(f"/proc/{p}/exe") if p else None
    except OSError:
        return None


def viewer(refviewer, password, port, args, tmp):
    env = dict(os.environ, KTVQ_PASSWORD=password)
    return subprocess.run(
        [refviewer, "-passwordenv", "KTVQ_PASSWORD", "-timeout", "60000"] + args +
        [f"127.0.0.1:{port}"], env=env, cwd=tmp, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=180)


def not_all_black(ppm):
    with open(ppm, "rb") as f:
        data = f.read()
    # P6, width, height, maxval, then the pixels.
    fields = data.split(maxsplit=4)
    check(len(fields) == 5 and fields[0] == b"P6", f"{ppm} is no PPM picture")
    return any(fields[4])


def login(source, build, tmp):
    refviewer = os.path.join(build, "tools", "refviewer", "app", "refviewer")
    port = free_port()
    serve = Serve(tmp, source, build, [f"RfbPort={port}"])
    try:
        password = serve.wait_line(r"^\s*Password: (\S+)$").group(1)
        control = serve.wait_line(r"^\s*DISPLAY=(\S+) (\S+/ktvqserver-x11) -virtual -getconnections$")
        check(any(f"port {port}" in line for line in serve.out), "the banner names no port\n" +
              serve.log())
        check(any(re.search(r"printing: no CUPS scheduler", line) for line in serve.out),
              "the banner does not say why printing is off\n" + serve.log())
        exe = server_exe(serve.proc.pid)
        check(exe is not None, "no ktvqserver-x11 below serve.sh")
        run_dir = os.path.dirname(os.path.dirname(exe))

        # The agent may still be starting: the first pictures can be black.
        shot = os.path.join(tmp, "shot.ppm")
        end = time.monotonic() + 120
        while True:
            r = viewer(refviewer, password, port, ["-updates", "2", "-idle", "500", "-ppm", shot],
                       tmp)
            check(r.returncode == 0, f"refviewer failed ({r.returncode}): {r.stderr}\n" +
                  serve.log())
            if not_all_black(shot):
                break
            check(time.monotonic() < end, "every picture was all black\n" + serve.log())
            time.sleep(1)

        # Helpers that the server starts from beside itself.
        r = viewer(refviewer, password, port, ["-annotate", "100,100,400,300",
                                               "-annotatecolour", "0xff0000"], tmp)
        check(r.returncode == 0 and "annotation sent 1 lines" in r.stdout,
              f"annotation ({r.returncode}): {r.stdout} {r.stderr}\n" + serve.log())
        r = viewer(refviewer, password, port, ["-fopslist", "/"], tmp)
        check(r.returncode == 0 and re.search(r"^fops \d+ ok", r.stdout, re.M),
              f"file operations ({r.returncode}): {r.stdout} {r.stderr}\n" + serve.log())

        # The control command of the banner reaches this server, on its display.
        r = subprocess.run([control.group(2), "-virtual", "-getconnections"],
                           env=dict(os.environ, DISPLAY=control.group(1)), capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 0 and r.stdout.startswith("["),
              f"-getconnections ({r.returncode}): {r.stdout} {r.stderr}\n" + serve.log())

        serve.ctrl_c()
        code = serve.wait()
        check(code == 0, f"serve.sh ended with {code} after Ctrl-C\n" + serve.log())
        expect_nothing_left()
        check(not os.path.exists(run_dir), f"{run_dir} is left behind")
    finally:
        serve.stop()


def greets(port):
    """The server answers a new connection with its protocol version."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        return s.recv(4) == b"RFB "


def hangup(source, build, tmp):
    port = free_port()
    serve = Serve(tmp, source, build, [f"RfbPort={port}"])
    try:
        serve.wait_line(r"^\s*Password: (\S+)$")
        pid = server_pid(serve.proc.pid)
        check(pid is not None, "no ktvqserver-x11 below serve.sh")
        os.kill(pid, signal.SIGHUP)
        end = time.monotonic() + 60
        while not any("Got signal SIGHUP" in line for line in serve.err):
            check(server_pid(serve.proc.pid) == pid, "the server ended on SIGHUP\n" + serve.log())
            check(time.monotonic() < end, "the server did not log SIGHUP\n" + serve.log())
            time.sleep(0.1)
        check(greets(port), "the server stopped serving after SIGHUP\n" + serve.log())
        check(server_pid(serve.proc.pid) == pid, "the server ended on SIGHUP\n" + serve.log())
        # The terminal went away: its whole session gets SIGHUP.
        os.killpg(serve.proc.pid, signal.SIGHUP)
        code = serve.wait()
        check(code == 0, f"serve.sh ended with {code} after a hang-up\n" + serve.log())
        expect_nothing_left()
    finally:
        serve.stop()


def held_port(source, build, tmp):
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    serve = Serve(tmp, source, build, [f"RfbPort={port}"])
    try:
        code = serve.wait(300)
        check(code != 0, "serve.sh succeeded on a held port\n" + serve.log())
        check(any(f"port {port} is taken" in line for line in serve.err),
              "serve.sh did not name the taken port\n" + serve.log())
        check(any("Address already in use" in line for line in serve.err),
              "the server did not log the port in use\n" + serve.log())
        check(not any("Password:" in line for line in serve.out),
              "serve.sh printed its banner\n" + serve.log())
        expect_nothing_left()
    finally:
        serve.stop()
        holder.close()


def main():
    source, build, case = sys.argv[1:4]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("prctl(PR_SET_CHILD_SUBREAPER) failed", file=sys.stderr)
        return 1
    tmp = tempfile.mkdtemp()
    try:
        {"login": login, "held-port": held_port, "hangup": hangup}[case](source, build, tmp)
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        expect_nothing_left_quietly()
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("passed")
    return 0


def expect_nothing_left_quietly():
    try:
        expect_nothing_left(10)
    except Failure as e:
        print(e, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
