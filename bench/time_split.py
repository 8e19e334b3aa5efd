#!/usr/bin/env python3
"""Where the CPU time of a run goes: the program's own threads and the browser's processes.

  bench/time_split.py INPUT ENCODER... [-- VARIABLE=VALUE...]

Runs each ENCODER (the WebCodecs engine at 30 fps, plus the variables given) on the PNG stream
INPUT, the encoders interleaved, REPEATS times (default 3), and samples every thread of the
program and of its descendants every 100 ms (/proc/PID/task/TID/stat). A thread's time is its last
sample, so the last 100 ms of each are missed. Prints, per encoder, the median wall time and the
median CPU seconds of each part: the program's threads by name (its decoders are "frames"), the
renderer's threads grouped by name, and the browser's other processes by type.
"""

import os
import re
import statistics
import subprocess
import sys
import time

PERIOD_S = 0.1


def children_of():
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            table.setdefault(parent, []).append(int(entry))
        except OSError:
            continue
    return table


def tree(root):
    table, pids, todo = children_of(), [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(table.get(pid, []))
    return pids


def kind(pid, root):
    if pid == root:
        return "program"
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().replace(b"\0", b" ").split()  # Chromium joins its arguments
    except OSError:
        return "gone"
    for word in words:
        if word.startswith(b"--utility-sub-type="):
            return "utility " + word.split(b"=")[1].decode().split(".")[-1]
        if word.startswith(b"--type="):
            return word.split(b"=")[1].decode()
    if not words:
        return "gone"
    return "browser" if b"chrom" in words[0] else os.path.basename(words[0].decode())


def sample(root, seen):
    ticks = os.sysconf("SC_CLK_TCK")
    for pid in tree(root):
        group = kind(pid, root)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / ticks
            # Numbered threads (ThreadPoolForeg, frames-3) count under one name.
            seen[(pid, tid)] = (group, re.sub(r"[-:]?\d+$", "", name), cpu)


def run(encoder, input_path, variables):
    env = dict(os.environ, OVK_ENGINE="webcodecs", OVK_FRAME_RATE="30", **variables)
    started = time.monotonic()
    with open(input_path, "rb") as stdin:
        child = subprocess.Popen([encoder], stdin=stdin, stdout=subprocess.DEVNULL, env=env)
    seen = {}
    while child.poll() is None:
        sample(child.pid, seen)
        time.sleep(PERIOD_S)
    wall = time.monotonic() - started
    parts = {}
    for group, name, cpu in seen.values():
        key = f"{group}: {name}" if group in ("program", "renderer") else group
        parts[key] = parts.get(key, 0) + cpu
    return wall, parts


def main():
    arguments = sys.argv[1:]
    split = arguments.index("--") if "--" in arguments else len(arguments)
    input_path, encoders = arguments[0], arguments[1:split]
    variables = dict(v.split("=", 1) for v in arguments[split + 1:])
    repeats = int(os.environ.get("REPEATS", "3"))
    results = {e: [] for e in encoders}
    for _ in range(repeats):
        for encoder in encoders:
            results[encoder].append(run(encoder, input_path, variables))
    print(f"{repeats} repeats; load average {open('/proc/loadavg').read().split()[:3]}")
    for encoder, runs in results.items():
        walls = [wall for wall, _ in runs]
        keys = sorted({k for _, parts in runs for k in parts})
        medians = {k: statistics.median(p.get(k, 0) for _, p in runs) for k in keys}
        total = statistics.median(sum(p.values()) for _, p in runs)
        print(f"\n{encoder}: wall {statistics.median(walls):.2f} s "
              f"[{min(walls):.2f}-{max(walls):.2f}], CPU {total:.1f} s")
        for key in sorted(keys, key=lambda k: -medians[k]):
            if medians[key] >= 0.05:
                print(f"  {medians[key]:6.2f}  {key}")


main()
