#!/usr/bin/env python3
"""The built zentrel-desktop as a separate process: tray, second start, quit,
a killed shell, a quit the controller cannot answer, and the log files. Run
inside scripts/with-session.sh."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOKEN = "e2e-process-token-8d41"
TRAY_LINE = "Zentrel 0.30.0 \u00b7 running (port 7823)"


def eventually(query, limit=40.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = query()
        if value:
            return value
        time.sleep(step)
    return query()


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Home:
    def __init__(self, app):
        self.app = app
        self.dir = tempfile.mkdtemp(prefix="zd-proc-")
        self.env = dict(os.environ)
        for key, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path, exist_ok=True)
            self.env[key] = path
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env["ZD_OPENER_LOG"] = os.path.join(self.dir, "opener.log")
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "zentrel")
        os.makedirs(conf)
        with open(os.path.join(conf, "config.yaml"), "w") as f:
            f.write(f"general:\n  web:\n    bind: 127.0.0.1:7823\n    token: {TOKEN}\n")
        self.app_dir = os.path.join(self.env["XDG_DATA_HOME"], "com.zentrel.desktop")
        self.logs = os.path.join(self.app_dir, "logs")
        self.started = []

    def start(self, name):
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        proc = subprocess.Popen([self.app], env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.started.append(proc)
        return proc

    def output(self, name):
        with open(os.path.join(self.dir, name + ".out"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def read(self, *parts):
        try:
            with open(os.path.join(*parts), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def backend_pid(self):
        m = re.search(r"^pid=(\d+)$", self.read(self.app_dir, "sidecar.pid"), re.M)
        return int(m.group(1)) if m else None

    def ui_loaded(self):
        # The backend logs each request once it is answered.
        return "GET / 200" in self.read(self.logs, "zentrel-session.log")

    def cleanup(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        # No backend started from this home may outlive the test.
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    exe = os.readlink(f"/proc/{entry}/exe")
                except OSError:
                    continue
                if exe.startswith(self.dir + "/"):
                    os.kill(int(entry), signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True,
                          text=True, timeout=20)


def tray_menu(pid):
    """(numeric id, label) of each entry of the tray menu of process pid."""
    answer = gdbus("--dest", f"org.kde.StatusNotifierItem-{pid}-1", "--object-path", "/MenuBar",
                   "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    if answer.returncode != 0:
        return None
    entries = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}", answer.stdout):
        label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", m.group(2))
        entries.append((int(m.group(1)), label.group(1) if label else None))
    return entries


def click_tray_item(pid, label):
    menu = tray_menu(pid) or []
    ids = [i for i, text in menu if text == label]
    if not ids:
        return False
    answer = gdbus("--dest", f"org.kde.StatusNotifierItem-{pid}-1", "--object-path", "/MenuBar",
                   "--method", "com.canonical.dbusmenu.Event", "--", str(ids[0]), "clicked", "<0>", "0")
    return answer.returncode == 0


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_exit(proc, limit=20):
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        return None


def scenario_tray_second_start_quit(home):
    first = home.start("first")
    check(eventually(home.ui_loaded), "the backend UI was never loaded")
    labels = eventually(lambda: [t for _, t in (tray_menu(first.pid) or []) if t == TRAY_LINE])
    check(labels, f"tray line {TRAY_LINE!r} not found in {tray_menu(first.pid)}")
    menu = [t for _, t in tray_menu(first.pid)]
    for item in ("Open Zentrel", "Open logs folder", "Quit Zentrel"):
        check(item in menu, f"tray item {item!r} missing from {menu}")

    # A second start hands over to the first and ends with status 0.
    second = home.start("second")
    check(wait_exit(second) == 0, "the second start did not end with status 0")
    check(first.poll() is None, "the first instance ended on a second start")
    check("fontconfig" not in home.output("second"), "the second start ran set-up")

    backend = home.backend_pid()
    check(backend and alive(backend), "no running backend recorded")
    check(click_tray_item(first.pid, "Quit Zentrel"), "could not click Quit in the tray")
    check(wait_exit(first) == 0, "quitting from the tray did not end with status 0")
    check(not os.path.exists(os.path.join(home.app_dir, "sidecar.pid")), "pid file left behind")
    check(eventually(lambda: not alive(backend), 5), "the backend outlived the quit")
    check("did not ack shutdown" not in home.output("first"), "the shutdown handshake timed out")

    # Every record twice on standard output and once in each file; no token.
    out_records = [l for l in home.output("first").splitlines() if re.match(r"^\[\d{4}-", l)]
    files = [f for f in os.listdir(home.logs) if f.endswith(".log") and f != "zentrel-session.log"]
    check(len(files) == 2, f"expected two log files of the shell, found {files}")
    for name in files:
        lines = home.read(home.logs, name).splitlines()
        check(lines, f"log file {name} is empty")
        for line in lines:
            check(out_records.count(line) == 2,
                  f"{line!r} is on standard output {out_records.count(line)} times, not twice")
        check(len(out_records) == 2 * len(lines), f"{name} and standard output differ")
    everything = home.output("first") + home.output("second") + "".join(
        home.read(home.logs, f) for f in os.listdir(home.logs))
    check(TOKEN not in everything, "the access token appears in a log")


def scenario_killed_shell(home):
    first = home.start("first")
    check(eventually(home.ui_loaded), "the backend UI was never loaded")
    old_backend = home.backend_pid()
    check(old_backend and alive(old_backend), "no running backend recorded")
    first.send_signal(signal.SIGKILL)
    first.wait()
    check(alive(old_backend), "the backend ended with the killed shell")

    # The next start ends the old backend through the pid file and runs a fresh one.
    second = home.start("second")
    check(eventually(lambda: not alive(old_backend)), "the old backend was not ended")
    fresh = eventually(lambda: home.backend_pid() if home.backend_pid() != old_backend else None)
    check(fresh and alive(fresh), "no fresh backend started")
    check(eventually(lambda: tray_menu(second.pid) is not None), "no tray on the second start")
    check(eventually(lambda: click_tray_item(second.pid, "Quit Zentrel")), "could not quit")
    check(wait_exit(second) == 0, "quit did not end with status 0")
    check(eventually(lambda: not alive(fresh), 5), "the fresh backend outlived the quit")


def scenario_busy_controller_quit(home):
    # An old background service makes the start wait for the user's answer,
    # so the controller cannot take the Shutdown of a quit in time.
    with open(os.path.join(home.env["XDG_CONFIG_HOME"], "zentrel", "service.state"), "w") as f:
        f.write("installed\n")
    first = home.start("first")
    check(eventually(lambda: click_tray_item(first.pid, "Quit Zentrel")), "could not quit")
    asked = time.monotonic()
    check(wait_exit(first) == 0, "quit did not end with status 0")
    waited = time.monotonic() - asked
    check(waited >= 6, f"the shell ended {waited:.1f} s after the quit, before its 6 s wait")
    check("controller did not ack shutdown within 6 s; exiting anyway" in home.output("first"),
          "no warning about the unanswered shutdown")
    check(home.backend_pid() is None, "a backend was started")


def port_7823_taken():
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 7823)) == 0


def run_scenario(scenarios, app, name, needs_port=True):
    """Runs scenario_<name> of `scenarios` (a module's globals) in a fresh
    home and prints what the program wrote when it fails."""
    # The stand-in backend shares its port with any other listener, so a
    # backend of another test run on this machine would answer for ours.
    if needs_port and not eventually(lambda: not port_7823_taken(), 120):
        print("FAILED: port 7823 is held by a process outside this test")
        return 1
    home = Home(app)
    try:
        scenarios["scenario_" + name](home)
    except AssertionError as e:
        print("FAILED:", e)
        for out in ("first", "second"):
            if os.path.exists(os.path.join(home.dir, out + ".out")):
                print(f"--- {out} ---\n" + home.output(out)[-3000:])
        return 1
    finally:
        home.cleanup()
    print("passed")
    return 0


def main():
    return run_scenario(globals(), sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
