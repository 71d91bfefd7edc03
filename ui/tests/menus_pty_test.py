#!/usr/bin/env python3
"""The menus of QuorvantisMobile.vb on a pseudo-terminal: a scan finds the test virus, the hit is
quarantined from the infected list and restored from the quarantine list; Ctrl-C during a scan
returns to the menu and leaves no scanner service. Usage: menus_pty_test.py SOURCE_DIR BUILD_DIR"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
INSTALL = r"\Program Files\Quorvantis Mobile Antivirus"


class Session:
    def __init__(self, build, port):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(os.path.join(build, "bin", "pvbload"),
                     ["pvbload", INSTALL + r"\QuorvantisMobile.vb", "--port=%d" % port])
        self.seen = b""

    def expect(self, text, timeout=30):
        """Reads until `text` (a regular expression) shows; returns what came since the last call."""
        deadline = time.time() + timeout
        pattern = re.compile(text.encode())
        while True:
            m = pattern.search(self.seen)
            if m:
                before, self.seen = self.seen[:m.end()], self.seen[m.end():]
                return before.decode(errors="replace")
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("waited for %r; the screen shows:\n%s" % (text, self.seen.decode(errors="replace")))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("the script ended while waiting for %r:\n%s" % (text, self.seen.decode(errors="replace")))
                self.seen += chunk

    def send(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def finish(self):
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def scanners(port):
    mark = b"-port=%d" % port
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read()
        except OSError:
            continue
        if b"QVFileScanner" in line and mark in line:
            found.append(pid)
    return found


def no_scanner_left(port):
    for _ in range(100):
        if not scanners(port):
            return
        time.sleep(0.05)
    raise AssertionError("a scanner service was left running on port %d" % port)


def free_port():
    import random
    import socket
    for _ in range(1000):
        port = random.randint(2000, 9999)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def main():
    source, build = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as device:
        os.environ.update(QV_DEVICE=device, QV_UI="headless",
                          QV_UI_JOURNAL=os.path.join(device, "journal.jsonl"), TERM="dumb")
        subprocess.run(["bash", os.path.join(source, "scripts", "install-device.sh"), build],
                       check=True, stdout=subprocess.DEVNULL)
        docs = os.path.join(device, "fs", "My Documents")
        os.makedirs(os.path.join(docs, "Sub"), exist_ok=True)
        infected = os.path.join(docs, "Sub", "e.com")
        with open(infected, "wb") as f:
            f.write(EICAR)
        with open(os.path.join(docs, "a.txt"), "w") as f:
            f.write("hello")
        port = free_port()

        s = Session(build, port)
        s.expect(r"1\. Virus scan")
        s.expect("Choice: ")
        s.send("1")
        s.expect(r"Folder \[\\My Documents\]: ")
        s.send("")
        shown = s.expect(r"File number \(0 to go back\): ")
        assert "2 files, 2 folders, 1 infected" in shown, shown
        assert r"1. \My Documents\Sub\e.com: EICAR-Test-File FOUND" in shown, shown
        no_scanner_left(port)
        # A wrong number is said to be wrong and the same list is asked again.
        s.send("7")
        s.expect("Please type a number from 0 to 1.")
        s.expect(r"File number \(0 to go back\): ")
        s.send("1")
        s.expect("1. Quarantine")
        s.expect("Choice: ")
        s.send("1")
        s.expect(r"\\My Documents\\Sub\\e.com: Quarantined")
        assert not os.path.exists(infected)

        s.expect("Choice: ")  # the main menu again, redrawn
        s.send("3")
        shown = s.expect(r"Quarantine ID \(0 to go back\): ")
        assert re.search(r"\n\s+1  \S+  \S+  EICAR-Test-File\s+\\My Documents\\Sub\\e.com", shown), shown
        s.send("1")
        s.expect("1. Restore")
        s.expect("Choice: ")
        s.send("1")
        s.expect(r"Restored \\My Documents\\Sub\\e.com")
        s.expect("The quarantine is empty.")
        assert os.path.exists(infected)
        s.expect("Press Enter to go on.")
        s.send("")

        # Ctrl-C while a long search runs: back to the menu, the service ended. Long by its
        # files and the handheld's pacing, not by luck: a plain search of the device is over
        # in a blink.
        many = os.path.join(device, "fs", "Many")
        os.makedirs(many)
        for i in range(300):
            with open(os.path.join(many, "f%d.txt" % i), "w") as f:
                f.write("text")
        subprocess.run([os.path.join(build, "bin", "qvreg"), "set", "HKLM\\System\\Platform",
                        "Pacing", "dword", "1"], check=True)
        s.expect("Choice: ")
        s.send("2")
        s.expect(r"Folder \[\\My Documents\]: ")
        s.send("\\")
        s.expect(r"Text to search for \(letter case is ignored\): ")
        s.send("never there")
        s.expect(r"files, \d+ folders")
        assert scanners(port), "the search should still run"
        os.kill(s.pid, signal.SIGINT)
        s.expect("Interrupted.")
        no_scanner_left(port)
        s.expect("Press Enter for the menu, q to quit: ")
        s.send("")
        s.expect("Choice: ")
        s.send("0")
        status = s.finish()
        assert status == 0, status
        no_scanner_left(port)
    print("menus on a terminal: scan, quarantine, restore, interrupt: ok")


if __name__ == "__main__":
    main()
