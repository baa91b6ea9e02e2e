#!/usr/bin/env python3
"""Whole-process figures of zentrel-desktop, run inside scripts/with-session.sh:

  python3 bench/shell_bench.py build/default/shell/zentrel-desktop [runs]

- overhead: process start to the backend UI answered to the window, minus the
  stand-in backend's own time from start to answering /commands when started
  alone (medians, backend already installed);
- first start: the same time with an empty home (unpacking included), minus
  the warm median;
- idle memory and CPU on the status page and on the backend UI: resident set
  of the shell and its WebKit processes, CPU over a 10 s window.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PAGE = 4096
TICKS = os.sysconf("SC_CLK_TCK")


def make_home(test_keys=""):
    d = tempfile.mkdtemp(prefix="zd-bench-")
    env = dict(os.environ)
    for key, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
        env[key] = os.path.join(d, sub)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    env["ZD_OPENER_LOG"] = os.path.join(d, "opener.log")
    write_config(env, test_keys)
    return d, env


def write_config(env, test_keys=""):
    conf = os.path.join(env["XDG_CONFIG_HOME"], "zentrel")
    os.makedirs(conf, exist_ok=True)
    text = "general:\n  web:\n    bind: 127.0.0.1:7823\n    token: bench\n"
    if test_keys:
        text += "test:\n" + test_keys
    with open(os.path.join(conf, "config.yaml"), "w") as f:
        f.write(text)


def session_log(env):
    p = os.path.join(env["XDG_DATA_HOME"], "com.zentrel.desktop", "logs", "zentrel-session.log")
    try:
        with open(p, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(query, limit=60.0, step=0.005):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if query():
            return True
        time.sleep(step)
    return False


def note(text):
    print(text, file=sys.stderr, flush=True)


def quit_app(proc):
    layout = subprocess.run(
        ["gdbus", "call", "--session", "--dest", f"org.kde.StatusNotifierItem-{proc.pid}-1",
         "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
         "-1", "[]"], capture_output=True, text=True).stdout
    m = re.search(r"\((\d+), \{'label': <'Quit Zentrel'>", layout)
    if m:
        subprocess.run(["gdbus", "call", "--session", "--dest",
                        f"org.kde.StatusNotifierItem-{proc.pid}-1", "--object-path", "/MenuBar",
                        "--method", "com.canonical.dbusmenu.Event", "--", m.group(1), "clicked",
                        "<0>", "0"], capture_output=True)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        print("quit through the tray did not end the program; killing it", file=sys.stderr)
        proc.kill()
        proc.wait()


def time_to_ui(app, env):
    # The previous run's session log would answer at once.
    log = os.path.join(env["XDG_DATA_HOME"], "com.zentrel.desktop", "logs", "zentrel-session.log")
    if os.path.exists(log):
        os.remove(log)
    start = time.monotonic()
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = wait_for(lambda: "GET / 200" in session_log(env))
    elapsed = time.monotonic() - start
    note(f"run: {elapsed:.3f} s" if ok else "run: the backend UI was not reached")
    return proc, (elapsed if ok else None)


def backend_alone(backend, env):
    start = time.monotonic()
    proc = subprocess.Popen([backend], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def answers():
        try:
            with urllib.request.urlopen("http://127.0.0.1:7823/commands?token=bench", timeout=1) as r:
                return r.status == 200
        except Exception:
            return False

    ok = wait_for(answers, step=0.002)
    elapsed = time.monotonic() - start
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    return elapsed if ok else None


def tree(pid):
    """pid and all its descendants."""
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def shell_pids(pid):
    # The shell and its web engine processes; not the backend it supervises.
    return [p for p in tree(pid) if comm(p) != "zentrel"]


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE // 1024
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def idle(proc, settle=5.0, window=10.0):
    time.sleep(settle)
    pids = shell_pids(proc.pid)
    before = {p: cpu_ticks([p]) for p in pids}
    time.sleep(window)
    pids = shell_pids(proc.pid)
    per = {}
    for p in pids:
        per[comm(p)] = per.get(comm(p), 0) + cpu_ticks([p]) - before.get(p, 0)
    note("  CPU by process: " + ", ".join(
        f"{name} {100.0 * t / TICKS / window:.1f} %" for name, t in sorted(per.items())))
    used = sum(per.values()) / TICKS
    return rss_kib(pids), 100.0 * used / window


def main():
    app = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    backend = os.path.join(os.path.dirname(os.path.dirname(app)), "backend", "zentrel")

    home, env = make_home()
    try:
        first_proc, first = time_to_ui(app, env)
        quit_app(first_proc)
        warm = []
        for _ in range(runs):
            proc, t = time_to_ui(app, env)
            quit_app(proc)
            if t is not None:
                warm.append(t)
        alone = [t for t in (backend_alone(backend, env) for _ in range(runs)) if t is not None]
    finally:
        shutil.rmtree(home, ignore_errors=True)

    home2, env2 = make_home("  startup_delay_ms: 60000\n")
    try:
        proc = subprocess.Popen([app], env=env2, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        status_rss, status_cpu = idle(proc)
        quit_app(proc)
        write_config(env2)
        proc, _ = time_to_ui(app, env2)
        ui_rss, ui_cpu = idle(proc)
        quit_app(proc)
    finally:
        shutil.rmtree(home2, ignore_errors=True)

    w, b = statistics.median(warm), statistics.median(alone)
    print(f"start to backend UI (warm, median of {len(warm)}): {w * 1000:.0f} ms")
    print(f"backend alone to /commands (median of {len(alone)}): {b * 1000:.0f} ms")
    print(f"shell overhead: {(w - b) * 1000:.0f} ms")
    if first is not None:
        print(f"first start to backend UI: {first * 1000:.0f} ms "
              f"(unpacking and first-run costs: {(first - w) * 1000:.0f} ms over warm)")
    print(f"idle on the status page: RSS {status_rss / 1024:.1f} MiB, CPU {status_cpu:.1f} %")
    print(f"idle on the backend UI:  RSS {ui_rss / 1024:.1f} MiB, CPU {ui_cpu:.1f} %")


if __name__ == "__main__":
    main()
