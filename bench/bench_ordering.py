"""Sorting generated settings trees: node tree, reference graph, per-item order, sweep hoisting and
flattening, as the controller's sort calls them, for 1,000, 10,000 and 100,000 settings.

Each tree holds references inside groups, between groups and into lists, three nested sweeps (the
second depends on the first), one setting that a tenth of all settings depend on (10,000 at the
largest size) and one group that depends on a hundredth of the groups.  The baseline is the smallest
size; for each tenfold size the growth factor of the time is printed (10 means linear growth).
"""

import gc
import time

import kelvra.Base.run_core as rc

SIZES = (1_000, 10_000, 100_000)
GROUP = 10  # settings per group


def make_tree(n):
    """A settings tree of about `n` leaf settings."""
    tree = {
        "hub": 1.5,
        "sweep0": rc.vol([0, 1, 2]),
        "sweep1": {"v": rc.vol([0.1, 0.2]), "step": "$../sweep0*2"},
        "sweep2": rc.vol(range(4)),
    }
    dependents = n // 10
    for i in range(dependents):
        tree["dep%d" % i] = "$hub*%d" % i
    groups = max(2, (n - dependents) // GROUP)
    for g in range(groups):
        grp = {"leaf0": g}
        for k in range(1, GROUP - 3):
            grp["leaf%d" % k] = "$leaf%d+1" % (k - 1)
        grp["arr"] = [1, "$#0*2", "$#-2"]
        if g:
            grp["prev"] = "$grp%d/leaf3" % (g - 1)
        if g % 50 == 7:
            grp["swept"] = "$sweep1/v*3"
        tree["grp%d" % g] = grp
    tree["total"] = {"t%d" % j: "$grp%d/leaf0" % j for j in range(0, groups, 100)}
    return tree


class GcClock:
    """Seconds the interpreter's cyclic garbage collector runs while the clock is on."""

    def __init__(self):
        self.spent = 0.0
        self._start = 0.0

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        else:
            self.spent += time.perf_counter() - self._start

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def sort_tree(tree):
    """The controller's sort; returns the seconds of each stage."""
    times = {}
    gc.collect()
    with GcClock() as clock:
        _sort_stages(tree, times)
    times["gc"] = clock.spent
    return times, times.pop("nodes")


def _sort_stages(tree, times):
    t0 = time.perf_counter()
    root = rc.toiev(tree)
    t1 = time.perf_counter()
    rc.mark_ref_rec(root, root, "")
    rc.mark_ref_extra(root, [["hub", "sweep2"]])
    t2 = time.perf_counter()
    for key, node in root.v.items():
        rc.topo_KAHN(node)
        node._cabage_key_ = key
    t3 = time.perf_counter()
    ordered = rc.topo_VOL_dict(root.v)
    t4 = time.perf_counter()
    L, CK = [], {}
    for key, node in ordered.items():
        rc.dfs_create_list(node, L, key, CK)
    t5 = time.perf_counter()
    times.update(toiev=t1 - t0, graph=t2 - t1, kahn=t3 - t2, hoist=t4 - t3, flatten=t5 - t4, total=t5 - t0,
                 nodes=len(L))


def best_of(n, repeats):
    best = None
    for _ in range(repeats):
        tree = make_tree(n)
        times, nodes = sort_tree(tree)
        if best is None or times["total"] < best["total"]:
            best = times
    return best, nodes


def main():
    print("sorting settings trees (best of several runs; stages in ms)")
    stages = ("toiev", "graph", "kahn", "hoist", "flatten", "total", "gc")
    print("%9s %8s" % ("settings", "nodes") + "".join("%9s" % k for k in stages) + "%8s%10s%8s" % (
        "growth", "us/set", "w/o gc"))
    previous = None
    for n in SIZES:
        times, nodes = best_of(n, 5 if n <= 10_000 else 2)
        own = times["total"] - times["gc"]
        growth = ("", "") if previous is None else (
            "x%.1f" % (times["total"] / previous[0]), "x%.1f" % (own / previous[1]))
        print("%9d %8d" % (n, nodes) + "".join("%9.1f" % (times[k] * 1e3) for k in stages)
              + "%8s%10.2f%8s" % (growth[0], times["total"] * 1e6 / n, growth[1]))
        previous = (times["total"], own)
    print("growth: total time over that of the size ten times smaller (10 = linear); "
          "w/o gc: the same without the garbage collector's share")


if __name__ == "__main__":
    main()
