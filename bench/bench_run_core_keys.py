"""Per-point settings access of run_core: reading, writing and testing key paths, rewriting SI numbers,
and finding references, against straightforward Python functions of the
same behaviour, both measured in this run."""

import gc
import time

import regex

import kelvra.Base.run_core as rc

N = 20_000
REPEATS = 5


# ---------------------------------------------------------------- Python baselines


def py_spk(ks):
    return [x for x in ks.split("/") if x != ""]


def py_get_key(t, k):
    if k[0] == "#" and type(t) is list:
        return t[int(k[1:])]
    if k[0] != "#" and type(t) is dict:
        return t[k]
    raise rc.InConsistentException(k)


def py_have_key(t, k):
    if k[0] == "#" and type(t) is list:
        i = int(k[1:])
        return -len(t) <= i < len(t)
    if k[0] != "#" and type(t) is dict:
        return k in t
    return False


def py_get_key_str(r, s, m=lambda x: x):
    t = r
    for k in py_spk(s):
        t = py_get_key(m(t), k)
    return t


def py_have_key_str(r, s, m=lambda x: x):
    t = r
    for k in py_spk(s):
        c = m(t)
        if not py_have_key(c, k):
            return False
        t = py_get_key(c, k)
    return True


def py_on_set_key_str(r, s, v, m=lambda x: x):
    ks = py_spk(s)
    t = r
    for k in ks[:-1]:
        t = m(t)
        if type(t) is dict and k in t:
            t[k] = t.pop(k)
        t = py_get_key(t, k)
    t, k = m(t), ks[-1]
    if k[0] == "#" and type(t) is list:
        t[int(k[1:])] = v
    else:
        if k in t:
            del t[k]
        t[k] = v


NREPS = dict(rc.nreps)


def py_do_nums(s):
    for e in regex.findall(rc.nums, s):
        s = s.replace(e, NREPS[e[-1]].format(e[:-1]), 1)
    return s


def py_get_refs(s):
    return rc.ref1.findall(s) + rc.ref2.findall(s)


# ---------------------------------------------------------------- measuring


def best(f):
    times = []
    gc.disable()  # as timeit does: collections triggered by one side would land on the other's figure
    try:
        for _ in range(REPEATS):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
    finally:
        gc.enable()
    return min(times)


def report(what, ours, base):
    print("%-30s run_core %7.3f us   python %7.3f us   ratio %.2f" % (what, ours / N * 1e6, base / N * 1e6, ours / base))


def main():
    tree = {"dev%d" % i: {"ch": [{"freq": i, "amp": [0.1, 0.2]}, {"freq": -i}], "on": True} for i in range(50)}
    key = "dev25/ch/#0/amp/#1"
    expr = "$dev1/ch/#0/freq * 1.5k + ${dev2/on} * 20m - 3u"

    def loop(f, *args):
        def run():
            for _ in range(N):
                f(*args)

        return run

    print("%d calls per figure, best of %d runs" % (N, REPEATS))
    report("get_key_str (5 levels)", best(loop(rc.get_key_str, tree, key)), best(loop(py_get_key_str, tree, key)))
    report("have_key_str (5 levels)", best(loop(rc.have_key_str, tree, key)), best(loop(py_have_key_str, tree, key)))
    report("on_set_key_str (5 levels)", best(loop(rc.on_set_key_str, tree, key, 1.0)),
           best(loop(py_on_set_key_str, tree, key, 1.0)))
    report("do_nums (3 numbers)", best(loop(rc.do_nums, expr)), best(loop(py_do_nums, expr)))
    report("get_refs (2 references)", best(loop(rc.get_refs, expr)), best(loop(py_get_refs, expr)))


if __name__ == "__main__":
    main()
