#!/usr/bin/env python3
"""zentrel-desktop side by side with a bare web view (bench/bare_webview.cpp),
run inside scripts/with-session.sh:

  python3 bench/shell_bench.py [--full] [--rounds N] [--idle S] BUILD_DIR

The short form (the default, for CI) takes few rounds and short idle windows;
--full takes 10 rounds and three 30 s idle windows of each kind. Runs are interleaved: each round
starts both programs, in alternating order. Figures are printed, never judged.

- start: process start to the backend UI's load event, which the stand-in
  backend logs with the monotonic clock (config key test.log_load_clock). The
  program starts the backend itself; the backend's own start (process start
  to answering /commands, measured alone in the same round) is subtracted
  from its time. The bare program is started once the backend answers.
- PSS: the sum of Pss in /proc/<pid>/smaps_rollup over each process tree (the
  program or the bare one with its web engine processes; the backend is left
  out), idle on the backend UI and on the status page. Both run at once on
  the same page and are read at the same moment, so that the pages they share
  with each other and with the rest of the machine are split alike. On the UI
  the bare program loads from the program's backend. Its status page is the
  program's own index.html with its spinner shown and its scripts left out.
- idle CPU: user and system time of the same trees over the same window.
- quit: SIGTERM (which quits the program like its Quit item) to the process's
  end, with the backend UI shown.
"""

import argparse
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

TICKS = os.sysconf("SC_CLK_TCK")
PORT = 7823
TOKEN = "bench"
LOADED = re.compile(r"^ui loaded since monotonic (\d+) ns$", re.M)


def note(text):
    print(text, file=sys.stderr, flush=True)


class Home:
    """A private HOME with the XDG folders and the backend's config.yaml."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zd-bench-")
        self.env = dict(os.environ)
        for key, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
            self.env[key] = os.path.join(self.root, sub)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env["ZD_OPENER_LOG"] = os.path.join(self.root, "opener.log")
        self.session_log = os.path.join(self.env["XDG_DATA_HOME"], "com.zentrel.desktop", "logs",
                                        "zentrel-session.log")
        self.own_log = os.path.join(self.root, "backend.log")

    def configure(self, startup_delay_ms=0):
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "zentrel")
        os.makedirs(conf, exist_ok=True)
        text = (f"general:\n  web:\n    bind: 127.0.0.1:{PORT}\n    token: {TOKEN}\n"
                "test:\n  log_load_clock: true\n")
        if startup_delay_ms:
            text += f"  startup_delay_ms: {startup_delay_ms}\n"
        with open(os.path.join(conf, "config.yaml"), "w") as f:
            f.write(text)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(query, limit=60.0, step=0.002):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = query()
        if value:
            return value
        time.sleep(step)
    return None


def loaded_at(log_path):
    """The monotonic time (ns) of the first load report in the log."""
    m = LOADED.search(read(log_path))
    return int(m.group(1)) if m else None


def answers():
    try:
        url = f"http://127.0.0.1:{PORT}/commands?token={TOKEN}"
        with urllib.request.urlopen(url, timeout=1) as r:
            return r.status == 200
    except Exception:
        return False


def port_free():
    return wait_for(lambda: not answers(), limit=10.0, step=0.01)


def ui_url():
    return f"http://127.0.0.1:{PORT}/?token={TOKEN}"


def stop(proc, limit=15.0):
    """SIGTERM, then the seconds until the process has ended."""
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        note(f"pid {proc.pid} did not end within {limit} s of SIGTERM; killing it")
        proc.kill()
        proc.wait()
    return time.monotonic() - start


# --- process trees -----------------------------------------------------------

def children():
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return kids


def comm(pid):
    return read(f"/proc/{pid}/comm").strip()


def tree(pid):
    """The process and its descendants, less the backend and what it started."""
    kids, out, todo = children(), [], [pid]
    while todo:
        p = todo.pop()
        if comm(p) == "zentrel":
            continue
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pid):
    m = re.search(r"^Pss:\s+(\d+) kB", read(f"/proc/{pid}/smaps_rollup"), re.M)
    return int(m.group(1)) if m else 0


def cpu_ticks(pid):
    try:
        fields = read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (IndexError, ValueError):
        return 0


def idle_figures(roots, settle, window):
    """For each named root process: PSS (KiB) of its tree at the end of the
    window, its split by process name, and CPU (% of one core) over the window."""
    time.sleep(settle)
    before = {p: cpu_ticks(p) for root in roots.values() for p in tree(root)}
    time.sleep(window)
    out = {}
    for name, root in roots.items():
        pids = tree(root)
        used = sum(cpu_ticks(p) - before.get(p, 0) for p in pids)
        split = {}
        for p in pids:
            split[comm(p)] = split.get(comm(p), 0) + pss_kib(p)
        out[name] = (sum(split.values()), split, 100.0 * used / TICKS / window)
    return out


# --- the two programs --------------------------------------------------------

class Bench:
    def __init__(self, build, acceleration):
        self.app = os.path.join(build, "shell", "zentrel-desktop")
        self.bare = os.path.join(build, "bench", "bare_webview")
        self.backend = os.path.join(build, "backend", "zentrel")
        self.acceleration = acceleration
        self.home = Home()
        self.status_page = os.path.join(self.home.root, "status.html")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "index.html")
        page = read(source)
        page = re.sub(r"<script[^>]*>\s*</script>", "", page)
        page = page.replace('id="spinner" hidden', 'id="spinner"')
        with open(self.status_page, "w") as f:
            f.write(page)

    def start_backend(self):
        """Starts the backend alone; the process and the seconds it took to answer."""
        log = open(self.home.own_log, "w")
        start = time.monotonic()
        proc = subprocess.Popen([self.backend], env=self.home.env, stdout=log,
                                stderr=subprocess.STDOUT)
        log.close()
        ok = wait_for(answers, limit=30.0)
        return proc, (time.monotonic() - start if ok else None)

    def start_program(self):
        """The program and the seconds from its start to the UI's load event."""
        if os.path.exists(self.home.session_log):
            os.remove(self.home.session_log)
        start = time.monotonic_ns()
        proc = subprocess.Popen([self.app], env=self.home.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        at = wait_for(lambda: loaded_at(self.home.session_log), limit=60.0)
        return proc, ((at - start) / 1e9 if at else None)

    def start_bare(self, url, stay=True, log=None):
        start = time.monotonic_ns()
        args = [self.bare, f"--acceleration={self.acceleration}"] + (["--stay"] if stay else [])
        with open(os.path.join(self.home.root, "bare.log"), "w") as err:
            proc = subprocess.Popen(args + [url], env=self.home.env, stdout=subprocess.DEVNULL,
                                    stderr=err)
        if log is None:
            return proc, None
        at = wait_for(lambda: loaded_at(log), limit=60.0)
        return proc, ((at - start) / 1e9 if at else None)

    # One round: the backend alone, the bare program on it, the program.
    def round(self, bare_first, settle):
        out = {}

        def bare_part():
            port_free()
            backend, alone = self.start_backend()
            out["backend"] = alone
            proc, took = self.start_bare(ui_url(), log=self.home.own_log)
            out["bare"] = took
            time.sleep(settle)
            out["bare_quit"] = stop(proc)
            stop(backend)

        def program_part():
            port_free()
            proc, took = self.start_program()
            out["program"] = took
            time.sleep(settle)
            out["quit"] = stop(proc)

        for part in ((bare_part, program_part) if bare_first else (program_part, bare_part)):
            part()
        return out

    def idle_pair(self, status_page, settle, window):
        """Both programs side by side on the same page, measured over the same
        window: PSS splits the pages shared with the rest of the machine
        alike, however many other processes map them meanwhile."""
        port_free()
        self.home.configure(startup_delay_ms=600000 if status_page else 0)
        if status_page:
            program = subprocess.Popen([self.app], env=self.home.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            reached = True
        else:
            program, reached = self.start_program()
        bare = None
        figures = None
        if reached:
            # On the UI the bare program loads from the program's backend.
            url = "file://" + self.status_page if status_page else ui_url()
            bare, _ = self.start_bare(url)
            figures = idle_figures({"program": program.pid, "bare": bare.pid}, settle, window)
            stop(bare)
        stop(program)
        self.home.configure()
        return figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build directory, e.g. build/default")
    parser.add_argument("--full", action="store_true", help="10 rounds, 30 s idle windows")
    parser.add_argument("--rounds", type=int, help="rounds of start and quit")
    parser.add_argument("--idle", type=float, help="seconds of each idle window")
    parser.add_argument("--acceleration", default="auto", choices=("auto", "default", "never"),
                        help="the bare program's hardware acceleration (auto: as the program)")
    args = parser.parse_args()
    rounds = args.rounds or (10 if args.full else 3)
    window = args.idle or (30.0 if args.full else 3.0)
    settle = 5.0 if args.full else 2.0

    bench = Bench(os.path.abspath(args.build), args.acceleration)
    try:
        bench.home.configure()
        # The first start unpacks the backend; it is not counted.
        proc, _ = bench.start_program()
        stop(proc)
        samples = []
        for i in range(rounds):
            r = bench.round(bare_first=i % 2 == 0, settle=1.0)
            note("round {}: program {}, bare {}, backend alone {}, quit {}, bare quit {}".format(
                i + 1, *(ms(r[k]) if r.get(k) is not None else "-"
                         for k in ("program", "bare", "backend", "quit", "bare_quit"))))
            samples.append(r)
        # PSS and CPU wander from one start to the next (most with GL
        # compositing): the long form takes the median of three.
        idle = {}
        for _ in range(3 if args.full else 1):
            for name, status_page in (("ui", False), ("status", True)):
                figures = bench.idle_pair(status_page, settle, window)
                if figures is None or min(f[0] for f in figures.values()) == 0:
                    last = read(os.path.join(bench.home.root, "bare.log")).strip().splitlines()
                    note(f"idle on {name}: a program was not running at the end; left out"
                         f" (the bare program's last words: {last[-1] if last else 'none'})")
                    continue
                for who, f in figures.items():
                    idle.setdefault((who, name), []).append(f)
    finally:
        bench.home.remove()

    def col(key):
        return [s.get(key) for s in samples]

    program, bare, alone = median(col("program")), median(col("bare")), median(col("backend"))
    paired = median([s["program"] - s["backend"] - s["bare"] for s in samples
                     if None not in (s.get("program"), s.get("backend"), s.get("bare"))])
    print(f"rounds: {rounds}, idle window: {window:.0f} s (medians)")
    print(f"start to UI loaded: program {ms(program)}, bare {ms(bare)}, "
          f"backend alone to /commands {ms(alone)}")
    print(f"start overhead over bare (program - backend - bare): {ms(program - alone - bare)}"
          f" (per-round median {ms(paired)})")
    print(f"quit with the UI shown: program {ms(median(col('quit')))} "
          f"(max {ms(max(v for v in col('quit') if v is not None))}), "
          f"bare {ms(median(col('bare_quit')))}")
    def middle(samples):
        """The sample of median PSS, with the median CPU."""
        if not samples:
            return None
        by_pss = sorted(samples, key=lambda f: f[0])
        pss, split, _ = by_pss[(len(by_pss) - 1) // 2]
        return pss, split, statistics.median(f[2] for f in samples)

    for name, label in (("ui", "backend UI"), ("status", "status page")):
        p, b = middle(idle.get(("program", name))), middle(idle.get(("bare", name)))
        if p is None or b is None:
            print(f"idle on the {label}: not reached")
            continue
        print(f"idle on the {label}: PSS program {p[0] / 1024:.1f} MiB, bare {b[0] / 1024:.1f} MiB,"
              f" ratio {p[0] / b[0]:.3f}; CPU program {p[2]:.1f} %, bare {b[2]:.1f} %")
        for who, fig in (("program", p), ("bare", b)):
            split = ", ".join(f"{n} {k / 1024:.1f}" for n, k in sorted(fig[1].items()))
            print(f"  PSS by process ({who}, MiB): {split}")


if __name__ == "__main__":
    main()
