#!/usr/bin/env python3
"""The one-machine recipe (scripts/split-encode-join: count, parts at once through GNU parallel,
join) against one encoder process with its default encoders, on the same inputs.

Inputs: ffmpeg's test pattern (testsrc2) as a file of PNG images back to back, at each of SIZES
(default "1920x1080 3840x2160"), FRAMES frames (default 1200). Configurations: one process
(ovk_encoder -o OUT INPUT, the default encoders), and the recipe with PARTS parts (default
"2 4 8"), each part one process with ENCODERS encoders (default "2 4"). Every configuration runs
REPEATS times (default 3), interleaved (A B C ... A B C ...); shown are wall time and the CPU time
(user and system) of the whole process tree, as median [minimum-maximum] of the runs that
succeeded (a failed run is told on standard error and counted). The measuring process
is the child subreaper of the tree, so that the browsers' helpers, which their encoder does not
reap, are counted too. Then the join alone: four parts made once, joined REPEATS times (their
files in the page cache), its wall time per GB of parts. The machine's load average before and
after is printed, since the machine may be shared.

Usage: bench/split_encode_join.py BUILD_DIR   (the build with encoder/ovk_encoder)
"""
import ctypes
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def measure(*command):
    """Runs command as the subreaper of its tree; prints wall seconds, CPU seconds, status."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, _ = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    while True:  # the re-parented descendants
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    tree = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"{wall:.3f} {tree.ru_utime + tree.ru_stime:.2f} {os.waitstatus_to_exitcode(status)}")


def run_measured(command, env):
    """Wall and CPU seconds of command's tree; None when it failed, which is told on stderr."""
    out = subprocess.run([sys.executable, __file__, "--measure", *command], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    if out[2] != "0":
        print(f"failed ({out[2]}): {' '.join(command)}", file=sys.stderr)
        return None
    return float(out[0]), float(out[1])


def shown(values):
    if not values:
        return "      -"
    return f"{statistics.median(values):7.2f} [{min(values):.2f}-{max(values):.2f}]"


def join_cost(encoder, source, frames, work, repeats):
    """Makes four parts of source at once, then times their join alone."""
    per = (frames + 3) // 4
    parts = [os.path.join(work, f"part{i}.webm") for i in range(4)]
    encoding = [subprocess.Popen([encoder, "-q", "-y", "--frames", f"{i * per}:{per}", "-o",
                                  part, source]) for i, part in enumerate(parts)]
    if any(e.wait() != 0 for e in encoding):
        sys.exit("a part failed")
    size = sum(os.path.getsize(p) for p in parts)
    walls = []
    for _ in range(repeats):
        started = time.monotonic()
        subprocess.run([encoder, "join", "-y", "-o", os.path.join(work, "joined.webm"), *parts],
                       check=True)
        walls.append(time.monotonic() - started)
    print(f"  join of 4 parts, {size / 1e6:.1f} MB: wall {shown(walls)}, "
          f"{statistics.median(walls) / (size / 1e9):.2f} s per GB")
    for path in parts + [os.path.join(work, "joined.webm")]:
        os.remove(path)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        return measure(*sys.argv[2:])
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    encoder = os.path.join(os.path.abspath(sys.argv[1]), "encoder/ovk_encoder")
    sizes = os.environ.get("SIZES", "1920x1080 3840x2160").split()
    frames = int(os.environ.get("FRAMES", "1200"))
    parts = [int(p) for p in os.environ.get("PARTS", "2 4 8").split()]
    encoders = [int(e) for e in os.environ.get("ENCODERS", "2 4").split()]
    repeats = int(os.environ.get("REPEATS", "3"))
    print(f"load average before: {os.getloadavg()}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(prefix="split-encode-join-bench.") as work:
        for size in sizes:
            source = os.path.join(work, f"{size}.png")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                            f"testsrc2=size={size}:rate=30", "-frames:v", str(frames), "-c:v",
                            "png", "-f", "image2pipe", "-y", source], check=True)
            out = os.path.join(work, "out.webm")
            configs = [("one process, default encoders",
                        [encoder, "-q", "-y", "-o", out, source], {})]
            for p in parts:
                for e in encoders:
                    configs.append((f"{p} parts x {e} encoders",
                                    # Every part at once, as the figures were first measured.
                                    [os.path.join(ROOT, "scripts/split-encode-join"), "-y", "-j",
                                     str(p), source, out, str(p)],
                                    {"OVK_ENCODER": encoder, "OVK_ARGS": f"-j {e}"}))
            results = {name: ([], []) for name, _, _ in configs}
            for _ in range(repeats):
                for name, command, extra in configs:
                    measured = run_measured(command, {**os.environ, **extra})
                    if measured:
                        results[name][0].append(measured[0])
                        results[name][1].append(measured[1])
            print(f"\n{size}, {frames} frames, {repeats} repeats: wall s, CPU s (process tree)")
            for name, (walls, cpus) in results.items():
                failed = f"  ({repeats - len(walls)} failed)" if len(walls) < repeats else ""
                print(f"  {name:32} wall {shown(walls)}  cpu {shown(cpus)}{failed}")
            join_cost(encoder, source, frames, work, repeats)
            os.remove(source)
    print(f"\nload average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
