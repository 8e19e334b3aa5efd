"""Helpers of bench/encoder_vs_ffmpeg: measuring one run of a command, summary statistics and the
Bjontegaard delta rate.

  measure MODE STDIN STDOUT COMMAND...
      Runs COMMAND with standard input from the file STDIN and standard output into the file
      STDOUT, and prints "wall_s first_byte_s cpu_s own_hwm_kib maxrss_kib group_pss_kib status".
      cpu_s is the user and system time of the whole process tree: this process makes itself the
      child subreaper, so that the processes that the command's children leave behind when they
      die (the browser's zygote, renderers and helpers, killed with the browser's group) are
      re-parented to it and reaped here instead of by init, and their time counts among its
      children's. first_byte_s is -1 when nothing was written. own_hwm_kib is the command's own
      high-water mark (VmHWM) sampled every 50 ms; maxrss_kib is what wait4 reports (it covers
      the descendants that the command reaped). group_pss_kib, sampled only in MODE "memory"
      (reading PSS costs about 40 ms a sample and slows the run), is the largest sum of PSS over
      the command and its descendants: the encoder and the browser's processes.
  stats VALUE...
      Prints "median minimum maximum".
  split PATH PARTS
      Splits the PNG stream at PATH into PARTS streams of consecutive frames, PATH.0 and on.
  bdrate RATES_A PSNRS_A RATES_B PSNRS_B
      Prints the Bjontegaard delta rate of A against B in percent (positive: A needs more bits for
      the same quality), or "-" when the quality ranges do not overlap. Each argument is a comma
      list; rates in any unit, the same for both.
"""

import ctypes
import math
import os
import resource
import signal
import statistics
import subprocess
import sys
import threading
import time

PERIOD_S = 0.05
PR_SET_CHILD_SUBREAPER = 36
# How long the re-parented descendants may outlive the command before they are killed.
STRAGGLER_GRACE_S = 10


def field_kib(path, key):
    try:
        with open(path) as f:
            return next((int(line.split()[1]) for line in f if line.startswith(key)), 0)
    except OSError:
        return 0


def parents():
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                table[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    return table


def descendants(root):
    table = parents()

    def descends(pid):
        while pid in table and pid != root:
            pid = table[pid]
        return pid == root

    return [pid for pid in table if pid != root and descends(pid)]


def tree_pss_kib(root):
    return sum(field_kib(f"/proc/{pid}/smaps_rollup", "Pss:")
               for pid in [root, *descendants(root)])


def split(path, parts):
    """Splits the PNG stream at path into parts streams of consecutive frames, path.0, path.1, ...
    (the frames end at their IEND chunks)."""
    data = open(path, "rb").read()
    end_marker = b"IEND\xaeB`\x82"
    ends, at = [], data.find(end_marker)
    while at >= 0:
        ends.append(at + len(end_marker))
        at = data.find(end_marker, at + 1)
    parts = int(parts)
    start = 0
    for part in range(parts):
        end = ends[(part + 1) * len(ends) // parts - 1] if ends else len(data)
        with open(f"{path}.{part}", "wb") as out:
            out.write(data[start:end])
        start = end


def copy_out(src, dst, started, first):
    with open(dst, "wb") as out:
        while chunk := os.read(src, 1 << 16):
            if not first:
                first.append(time.monotonic() - started)
            out.write(chunk)


def reap_stragglers():
    """Reaps every re-parented descendant; kills, by pid, those still alive after the grace."""
    deadline = time.monotonic() + STRAGGLER_GRACE_S
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid:
            continue
        if time.monotonic() > deadline:
            left = [p for p, parent in parents().items() if parent == os.getpid()]
            print(f"warning: killing {len(left)} processes left behind: {left}", file=sys.stderr)
            for p in left:
                os.kill(p, signal.SIGKILL)
            deadline = math.inf
        time.sleep(0.01)


def measure(mode, stdin_path, stdout_path, *command):
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")
    started = time.monotonic()
    with open(stdin_path, "rb") as stdin:
        child = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE)
    first, ended = [], {}
    reader = threading.Thread(target=copy_out,
                              args=(child.stdout.fileno(), stdout_path, started, first))
    reader.start()

    def reap():
        _, status, usage = os.wait4(child.pid, 0)
        ended.update(at=time.monotonic(), status=status, usage=usage)

    waiter = threading.Thread(target=reap)
    waiter.start()
    own = group = 0
    while waiter.is_alive():
        own = max(own, field_kib(f"/proc/{child.pid}/status", "VmHWM:"))
        if mode == "memory":
            group = max(group, tree_pss_kib(child.pid))
        waiter.join(PERIOD_S)
    reap_stragglers()
    reader.join()
    tree = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"{ended['at'] - started:.3f} {first[0] if first else -1:.3f} "
          f"{tree.ru_utime + tree.ru_stime:.2f} {own} {ended['usage'].ru_maxrss} {group} "
          f"{os.waitstatus_to_exitcode(ended['status'])}")


def stats(*values):
    numbers = sorted(float(v) for v in values)
    print(f"{statistics.median(numbers):.3f} {numbers[0]:.3f} {numbers[-1]:.3f}")


def solve(matrix, vector):
    """Solves matrix * x = vector by Gaussian elimination with partial pivoting."""
    n = len(vector)
    rows = [list(map(float, row)) + [float(v)] for row, v in zip(matrix, vector)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(rows[r][col]))
        rows[col], rows[pivot] = rows[pivot], rows[col]
        for r in range(col + 1, n):
            factor = rows[r][col] / rows[col][col]
            rows[r] = [a - factor * b for a, b in zip(rows[r], rows[col])]
    x = [0.0] * n
    for r in reversed(range(n)):
        x[r] = (rows[r][n] - sum(rows[r][c] * x[c] for c in range(r + 1, n))) / rows[r][r]
    return x


def cubic_fit(xs, ys):
    """The least-squares cubic through the points, as (centre, c0..c3) of
    y = c0 + c1 t + c2 t^2 + c3 t^3 with t = x - centre (centred, so that the normal equations
    stay well conditioned)."""
    centre = statistics.fmean(xs)
    ts = [x - centre for x in xs]
    normal = [[sum(t ** (i + j) for t in ts) for j in range(4)] for i in range(4)]
    return centre, solve(normal, [sum(y * t ** i for t, y in zip(ts, ys)) for i in range(4)])


def integral(fit, low, high):
    centre, coefficients = fit
    low, high = low - centre, high - centre
    return sum(c / (i + 1) * (high ** (i + 1) - low ** (i + 1))
               for i, c in enumerate(coefficients))


def bdrate(rates_a, psnrs_a, rates_b, psnrs_b):
    """The Bjontegaard delta rate: the log-rate of each curve as a cubic of PSNR, integrated over
    the PSNR range that both cover; the mean difference, as a rate ratio less one."""
    curves = []
    for rates, psnrs in ((rates_a, psnrs_a), (rates_b, psnrs_b)):
        rates = [float(r) for r in rates.split(",")]
        psnrs = [float(p) for p in psnrs.split(",")]
        curves.append((psnrs, cubic_fit(psnrs, [math.log10(r) for r in rates])))
    low = max(min(psnrs) for psnrs, _ in curves)
    high = min(max(psnrs) for psnrs, _ in curves)
    if high <= low:
        print("-")
        return
    (_, fit_a), (_, fit_b) = curves
    mean = (integral(fit_a, low, high) - integral(fit_b, low, high)) / (high - low)
    print(f"{(10 ** mean - 1) * 100:+.1f}")


def main():
    command, *arguments = sys.argv[1:]
    {"measure": measure, "stats": stats, "bdrate": bdrate, "split": split}[command](*arguments)


main()
