#!/usr/bin/env python3
"""Whole-process comparison of the backend unpack with `zstd -d` + sync.

Usage: bench/unpack_bench.py [build-dir] [runs]

Generates a 46,678,016-byte payload from the machine's shared libraries (so it
compresses like an executable), compresses it with the build step's tool
(8 MiB window, no content size), then times, in fresh processes:
  unpack:  unpack_bench unpack frame exe   (decode, write, fsync, rename)
  zstd:    zstd -d -q frame -o exe, then sync exe
and reports the median wall times, their ratio, and the peak resident set of
each process next to the same program doing nothing.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 46_678_016


def peak_rss_kib(cmd):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(out.stderr.strip().splitlines()[-1])


def timed(cmds):
    start = time.perf_counter()
    for cmd in cmds:
        subprocess.run(cmd, check=True)
    return time.perf_counter() - start


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    bench = os.path.join(build, "bench", "unpack_bench")
    embed = os.path.join(build, "tools", "zd_embed_backend")
    work = tempfile.mkdtemp(prefix="zd-unpack-bench-")
    try:
        payload = os.path.join(work, "payload")
        libdir = "/usr/lib/x86_64-linux-gnu"
        with open(payload, "wb") as out:
            written = 0
            for name in sorted(os.listdir(libdir)):
                path = os.path.join(libdir, name)
                if ".so" not in name or not os.path.isfile(path) or os.path.islink(path):
                    continue
                data = open(path, "rb").read()[: SIZE - written]
                out.write(data)
                written += len(data)
                if written >= SIZE:
                    break
        assert os.path.getsize(payload) == SIZE, "not enough libraries for the payload"
        frame = os.path.join(work, "frame.zst")
        subprocess.run([embed, payload, "0.30.0", frame, os.path.join(work, "v.hpp"),
                        os.path.join(work, "d.cpp")], check=True)
        print(f"payload {SIZE} bytes, frame {os.path.getsize(frame)} bytes")

        def fresh(name):
            d = os.path.join(work, name)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            return os.path.join(d, "zentrel")

        ours, theirs = [], []
        for _ in range(runs):
            exe = fresh("ours")
            ours.append(timed([[bench, "unpack", frame, exe]]))
            exe = fresh("theirs")
            theirs.append(timed([["zstd", "-d", "-q", "-f", frame, "-o", exe], ["sync", exe]]))
        check = fresh("check")
        subprocess.run([bench, "unpack", frame, check], check=True)
        assert open(check, "rb").read() == open(payload, "rb").read(), "unpacked bytes differ"

        idle = peak_rss_kib([bench, "idle"])
        ours_rss = peak_rss_kib([bench, "unpack", frame, fresh("rss")])
        zstd_rss = peak_rss_kib(["zstd", "-d", "-q", "-f", frame, "-o", fresh("rss2")])
        mo, mt = statistics.median(ours), statistics.median(theirs)
        print(f"unpack_backend: median {mo * 1000:.0f} ms over {runs} runs")
        print(f"zstd -d + sync: median {mt * 1000:.0f} ms over {runs} runs")
        print(f"time ratio unpack / zstd: {mo / mt:.2f} (goal <= 1.2)")
        print(f"peak RSS: unpack {ours_rss} KiB, idle {idle} KiB, "
              f"above idle {(ours_rss - idle) / 1024:.1f} MiB (goal <= 16); zstd -d {zstd_rss} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
