"""Where the cost of a path goes, per function: the steady state of one call.

Reads two callgrind profiles kept by `compare.py --cache-sim --keep DIR` (the
loop of n calls and the loop of 2n, of one implementation and path), and
prints for each function the difference divided by n: its own events (self)
and those of everything it calls (inclusive), with the estimate of
compare.py. The simulated caches start cold in both processes, and the first
n calls are the same in both, so cold misses cancel here as they do in the
totals.

    python bench/functions.py DIR/cpython-38/lean/ours-put-2000.callgrind \\
        DIR/cpython-38/lean/ours-put-4000.callgrind [--object validator] [--top 25] [--sort inclusive]

Inclusive figures add up what each call records as it returns, as
callgrind_annotate --inclusive=yes does. A function entered again before it
returns (our vectorcall entry, when a ruling hands over to another method
of ours; the interpreter's loop) is named apart for that level by callgrind
(`name'2`), so the outer level's inclusive figure holds the inner one's.
Self figures add up to the totals exactly. The names are what the object's symbol
table gives: build the module unstripped to see its functions (see
bench/README.md).
"""

import argparse
import re
import sys
from collections import defaultdict

EVENTS = ("Ir", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw", "Bc", "Bcm", "Bi", "Bim")


def estimate(e):
    return (e["Ir"] + 10 * (e["I1mr"] + e["D1mr"] + e["D1mw"] + e["Bcm"] + e["Bim"])
            + 100 * (e["ILmr"] + e["DLmr"] + e["DLmw"]))


_NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def read(path):
    """{(object, function): (self, inclusive)}, each a list of counts in the file's event order; and the events."""
    names = {"ob": {}, "fn": {}}
    events = None
    npos = 1
    cost_self = defaultdict(lambda: [0] * len(events))
    cost_incl = defaultdict(lambda: [0] * len(events))
    ob = cob = fn = cfn = None
    pending_call = False

    def name(kind, text):
        m = _NAMED.match(text)
        if m is None:
            return text
        key, value = m.group(1), m.group(2)
        table = names[kind]
        if value is not None:
            table[key] = value
        return table.get(key, text)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                fields = line.split()
                values = [int(v) for v in fields[npos:]]
                target = cost_incl if pending_call else cost_self
                key = (ob, fn)
                row = target[key]
                for i, v in enumerate(values):
                    row[i] += v
                if pending_call:
                    pending_call = False
                    if (cob, cfn) == key:
                        for i, v in enumerate(values):  # a direct recursion: already in the callee's self
                            row[i] -= v
                    cob = ob  # a call's object is named for that call only
                continue
            tag, _, rest = line.partition("=")
            if tag == "ob":
                ob = cob = name("ob", rest)
            elif tag == "cob":
                cob = name("ob", rest)
            elif tag == "fn":
                fn = name("fn", rest)
            elif tag == "cfn":
                cfn = name("fn", rest)
            elif tag == "calls":
                pending_call = True
            elif line.startswith("events:"):
                events = line.split(":", 1)[1].split()
            elif line.startswith("positions:"):
                npos = len(line.split(":", 1)[1].split())
            elif tag in ("cfi", "cfl"):
                pass
    table = {}
    for key in set(cost_self) | set(cost_incl):
        s = cost_self.get(key, [0] * len(events))
        c = cost_incl.get(key, [0] * len(events))
        table[key] = (s, [a + b for a, b in zip(s, c)])
    return table, events


def per_call(short, long, n):
    (a, events_a), (b, events_b) = read(short), read(long)
    if events_a != events_b:
        raise SystemExit("the two profiles count different events")
    out = {}
    for key in set(a) | set(b):
        zero = ([0] * len(events_a), [0] * len(events_a))
        sa, ia = a.get(key, zero)
        sb, ib = b.get(key, zero)
        out[key] = tuple({e: (y - x) / n for e, x, y in zip(events_a, xs, ys) if e in EVENTS}
                         for xs, ys in ((sa, sb), (ia, ib)))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("short", help="the profile of the loop of n calls")
    parser.add_argument("long", help="the profile of the loop of 2n calls")
    parser.add_argument("-n", type=int, help="n (default: read from the first file's name, IMPL-PATH-N.callgrind)")
    parser.add_argument("--object", help="only functions of objects whose path contains this")
    parser.add_argument("--sort", choices=("self", "inclusive"), default="self")
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    n = args.n
    if n is None:
        m = re.search(r"-(\d+)\.callgrind$", args.short)
        if m is None:
            parser.error("give -n")
        n = int(m.group(1))
    table = per_call(args.short, args.long, n)
    for e in table.values():
        for part in e:
            for k in EVENTS:
                part.setdefault(k, 0.0)
    which = 0 if args.sort == "self" else 1
    items = [(key, e) for key, e in table.items() if args.object is None or args.object in (key[0] or "")]
    items.sort(key=lambda item: -estimate(item[1][which]))

    def cells(e):
        return [e["Ir"], e["I1mr"], e["D1mr"] + e["D1mw"], e["ILmr"] + e["DLmr"] + e["DLmw"], e["Bcm"] + e["Bim"],
                estimate(e)]

    head = ["self Ir", "I1", "D1", "LL", "mispr", "est", "incl Ir", "I1", "D1", "LL", "mispr", "est"]
    print("per call, n = {:,}".format(n))
    print("".join("{:>9}".format(h) for h in head) + "  function (object)")
    for (ob, fn), (s, i) in items[:args.top]:
        row = cells(s) + cells(i)
        obj = (ob or "?").rsplit("/", 1)[-1]
        print("".join("{:>9,.1f}".format(v) if abs(v) < 100 else "{:>9,.0f}".format(v) for v in row)
              + "  {} ({})".format(fn, obj))
    total = defaultdict(float)
    for key, (s, _) in table.items():
        for k, v in s.items():
            total[k] += v
    print("all functions, self: Ir {:,.0f}, estimate {:,.0f}".format(total["Ir"], estimate(total)))


if __name__ == "__main__":
    sys.exit(main())
