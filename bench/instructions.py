"""Machine instructions per ruling, counted by valgrind: repeatable figures
where wall-clock timings wander with the load of a shared machine.

For each order kind and host (see bench_validator.py) it counts a run of N
calls and one of 2N, and prints the difference divided by N, for the host
reads alone (made from Python), the plain-Python validator and the compiled
one. The last column is what the module costs beyond those reads. From 3.11 on
it includes a price of the C API itself: the interpreter's inline caches make
an attribute read or a call into Python code cheaper from Python bytecode than
through PyObject_GetAttr and vectorcall, so a host made of Python properties
costs the module more than it costs Python code.

Needs valgrind. Run after installing:  python bench/instructions.py [N]
"""

import os
import re
import subprocess
import sys
from pathlib import Path

BENCH = str(Path(__file__).resolve().parent / "bench_validator.py")
# Fixed hashing and one BLAS thread: otherwise the counts differ run to run.
ENV = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


def count(impl, host, kind, n):
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         sys.executable, BENCH, "--loop", impl, host, kind, str(n)],
        env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, check=True).stdout
    return int(re.search(r"refs:\s*([\d,]+)", out).group(1).replace(",", ""))


def per_call(impl, host, kind, n):
    return (count(impl, host, kind, 2 * n) - count(impl, host, kind, n)) / n


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print("CPython {}.{}, instructions per call (valgrind, {} vs {} calls)".format(*sys.version_info[:2], n, 2 * n))
    for host in ("standins", "plain"):
        print("\nhost: {}".format(host))
        print("{:<10}{:>12}{:>12}{:>12}{:>15}".format("order", "host reads", "python", "module", "module - reads"))
        for kind in ("stock", "open", "convert", "put"):
            reads, py, mod = (per_call(impl, host, kind, n) for impl in ("reads", "model", "module"))
            print("{:<10}{:>12.0f}{:>12.0f}{:>12.0f}{:>15.0f}".format(kind, reads, py, mod, mod - reads))
        py, mod = (per_call(impl, host, "cancel", n) for impl in ("model", "module"))
        print("{:<10}{:>12}{:>12.0f}{:>12.0f}".format("cancel", "-", py, mod))


if __name__ == "__main__":
    main()
