"""ruvo as a background process that a test steers: its output pipes drained
by threads, its input fed through a pipe or FIFO the test holds open, and its
signal dispositions read from /proc, so that tests signal it only once a
visible condition holds."""

import os
import pty
import resource
import signal
import subprocess
import termios
import threading
import time

from conftest import clean_env, program

TIMEOUT = 60
PTY = "pty"  # stands for standard error on a pseudo-terminal


def wait_for(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def _drain(fd, sink):
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # a pty master reports EIO once the slave is gone
            break
        if not data:
            break
        sink += data
    os.close(fd)


def _pty():
    """A pseudo-terminal that passes newlines through unchanged."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


class Ruvo:
    """Starts ruvo with argv[0] "ruvo". stdout and stderr are drained into
    self.out and self.err unless given as a file object or descriptor, and
    stderr=PTY puts standard error on a pseudo-terminal. ignore lists signals
    set to SIG_IGN before the program starts, limits resource limits to set."""

    def __init__(self, *args, stdin=subprocess.DEVNULL, stdout=None, stderr=None,
                 ignore=(), limits=(), cwd=None, env=None):
        def preexec():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for limit, value in limits:
                resource.setrlimit(limit, (value, value))
            for sig in ignore:
                signal.signal(sig, signal.SIG_IGN)

        self.out = bytearray()
        self.err = bytearray()
        self.threads = []
        ours = {}
        given = {}
        for name, target, sink in (("stdout", stdout, self.out), ("stderr", stderr, self.err)):
            if target is None or target == PTY:
                r, w = os.pipe() if target is None else _pty()
                given[name] = ours[name] = w
                self.threads.append(threading.Thread(target=_drain, args=(r, sink), daemon=True))
            else:
                given[name] = target
        self.proc = subprocess.Popen(["ruvo", *map(str, args)], executable=program("ruvo"),
                                     stdin=stdin, stdout=given["stdout"],
                                     stderr=given["stderr"], env=clean_env(env), cwd=cwd,
                                     preexec_fn=preexec)
        # Not yet waited for, so the pid cannot have been reused.
        self.pidfd = os.pidfd_open(self.proc.pid)
        for fd in ours.values():
            os.close(fd)
        for t in self.threads:
            t.start()
        self.pid = self.proc.pid

    def kill(self, sig):
        """Signals the process; False once it has ended."""
        try:
            signal.pidfd_send_signal(self.pidfd, sig)
        except ProcessLookupError:
            return False
        return True

    def wait(self, timeout=TIMEOUT):
        rc = self.proc.wait(timeout)
        for t in self.threads:
            t.join(timeout)
        return rc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.kill(signal.SIGKILL)
            self.proc.wait()
        os.close(self.pidfd)

    def running(self):
        return self.proc.poll() is None

    def status_mask(self, field):
        """The signals of a SigCgt/SigIgn/SigBlk line of /proc/PID/status."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    mask = int(line.split()[1], 16)
                    return {sig for sig in range(1, 65) if mask >> (sig - 1) & 1}
        return set()

    def state(self):
        with open(f"/proc/{self.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def wait_for_progress_handler(self):
        # Until then SIGUSR1 would still kill the process.
        wait_for(lambda: signal.SIGUSR1 in self.status_mask("SigCgt"), "the SIGUSR1 handler")

    def wait_until_asleep(self):
        wait_for(lambda: self.state() == "S", "the process to block")


def open_fifo_writer(path, proc):
    """Opens the FIFO for writing once ruvo has opened it for reading."""
    def attempt():
        try:
            attempt.fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            assert proc.running(), "ruvo ended before opening its input"
            return False
        return True
    wait_for(attempt, f"ruvo to open {path}")
    os.set_blocking(attempt.fd, True)
    return attempt.fd
