#!/usr/bin/env python3
"""The built zentrel-desktop as a separate process at start: its private
folders, a start that cannot create them, and the instance lock over the data
folder. Run inside scripts/with-session.sh."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_e2e import TOKEN, alive, check, eventually, run_scenario, wait_exit  # noqa: E402


def files_under(top):
    for root, _dirs, files in os.walk(top):
        for name in files:
            yield os.path.join(root, name)


def holds_token(path):
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            return False
        with open(path, "rb") as f:
            return TOKEN.encode() in f.read()
    except OSError:
        return False


def executable(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def scenario_private_folders(home):
    # An earlier version left the folders and a log file open to others.
    os.makedirs(home.logs)
    for folder in (home.app_dir, home.logs):
        os.chmod(folder, 0o755)
    old_log = os.path.join(home.logs, "desktop.log")
    with open(old_log, "w") as f:
        f.write("an earlier record\n")
    os.chmod(old_log, 0o644)

    first = home.start("first")
    check(eventually(home.ui_loaded), "the backend UI was never loaded")
    # Let the engine write its cache entry for the page it shows.
    time.sleep(2)
    first.send_signal(signal.SIGTERM)
    check(wait_exit(first) == 0, "the program did not end with status 0")

    cache_dir = os.path.join(home.env["XDG_CACHE_HOME"], "com.zentrel.desktop")
    for folder in (home.app_dir, home.logs, cache_dir):
        check(mode(folder) == 0o700, f"{folder} has mode {oct(mode(folder))}, not 0700")
    for name in os.listdir(home.logs):
        if name != "zentrel-session.log":
            path = os.path.join(home.logs, name)
            check(mode(path) == 0o600, f"log file {path} has mode {oct(mode(path))}")
    # The web engine keeps its website data and cache in the program's folders.
    for folder in (os.path.join(home.app_dir, "webview"), os.path.join(cache_dir, "webview")):
        check(os.path.isdir(folder) and os.listdir(folder), f"{folder} holds nothing")
    for default in ("zentrel-desktop",):
        for base in ("XDG_CACHE_HOME", "XDG_DATA_HOME"):
            path = os.path.join(home.env[base], default)
            check(not os.path.exists(path), f"the engine wrote into its default folder {path}")

    # Nothing the program or its engine wrote holds the token where group or
    # others may read it: every file under this home but the backend's own
    # configuration, which the test wrote.
    backend_config = os.path.join(home.env["XDG_CONFIG_HOME"], "zentrel")
    exposed = []
    for path in files_under(home.dir):
        if path.startswith(backend_config + "/") or path.endswith(".out"):
            continue
        if holds_token(path) and os.lstat(path).st_mode & 0o077:
            exposed.append(f"{path} ({oct(mode(path))})")
    check(not exposed, "the token is readable by others in " + ", ".join(exposed))


def scenario_unwritable_data_folder(home):
    # A data folder that cannot be created, even by root: its parent is a
    # regular file.
    blocker = os.path.join(home.dir, "not-a-folder")
    with open(blocker, "w") as f:
        f.write("")
    home.env["XDG_DATA_HOME"] = os.path.join(blocker, "data")
    folder = os.path.join(blocker, "data", "com.zentrel.desktop")

    # Without a display the reason goes to standard error only.
    env = {k: v for k, v in home.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    done = subprocess.run([home.app], env=env, capture_output=True, text=True, timeout=60)
    check(done.returncode == 1, f"exit status {done.returncode}, not 1: {done.stderr!r}")
    check(folder in done.stderr and "Not a directory" in done.stderr,
          f"standard error does not name the folder and the reason: {done.stderr!r}")
    check("fatal" not in done.stderr, f"a fatal error: {done.stderr!r}")

    # With a display a dialog says so too; a request to end closes it.
    proc = subprocess.Popen([home.app], env=home.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    home.started.append(proc)

    def dialog_shown():
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True)
        return '"Zentrel Desktop": ("zentrel-desktop"' in tree.stdout

    check(eventually(dialog_shown, 30), "no dialog appeared")
    check(proc.poll() is None, "the program ended before its dialog was closed")
    proc.send_signal(signal.SIGTERM)
    _out, err = proc.communicate(timeout=20)
    check(proc.returncode == 1, f"exit status {proc.returncode} after the dialog, not 1")
    check(folder in err and "Not a directory" in err, f"standard error: {err!r}")


def scenario_lock_guards_data_folder(home):
    first = home.start("first")
    check(eventually(home.ui_loaded), "the backend UI was never loaded")
    backend = home.backend_pid()
    check(backend and alive(backend), "no running backend recorded")

    # A start over the same data folder from another login session (another
    # runtime folder) hands over to the running instance.
    other_runtime = tempfile.mkdtemp(prefix="zd-runtime-")
    try:
        os.chmod(other_runtime, 0o700)
        env = dict(home.env, XDG_RUNTIME_DIR=other_runtime)
        out = open(os.path.join(home.dir, "second.out"), "wb")
        second = subprocess.Popen([home.app], env=env, stdout=out, stderr=subprocess.STDOUT)
        home.started.append(second)
        check(wait_exit(second) == 0, "the second start did not end with status 0")
        check("fontconfig" not in home.output("second"), "the second start ran set-up")
        check(first.poll() is None, "the first instance ended on a second start")
        check(home.backend_pid() == backend and alive(backend), "the backend was started again")
        # One backend only: no second controller started another.
        backends = [pid for pid in os.listdir("/proc") if pid.isdigit() and
                    executable(pid).startswith(home.app_dir + "/")]
        check(len(backends) == 1, f"{len(backends)} backends run over one data folder")
    finally:
        shutil.rmtree(other_runtime, ignore_errors=True)
    first.send_signal(signal.SIGTERM)
    check(wait_exit(first) == 0, "the first instance did not end with status 0")


def main():
    app, name = sys.argv[1], sys.argv[2]
    # A start that cannot create its folders never reaches the backend.
    return run_scenario(globals(), app, name, needs_port=name != "unwritable_data_folder")


if __name__ == "__main__":
    sys.exit(main())
