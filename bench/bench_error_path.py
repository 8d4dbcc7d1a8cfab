"""The error path of run_core's functions: an error raised in a function's body and caught by its
caller, and an error raised below a function (in a Python callable it calls) passing through it,
against Python functions of the same behaviour, both measured in this run. The package's functions
add a traceback entry of their own on the way out, as a Python function's frame does."""

import kelvra.Base.run_core as rc
from bench_run_core_keys import N, REPEATS, best, py_get_key, py_get_key_str, report


def failing_map(t):
    raise LookupError("no such place")


def raising(f, *args):
    def run():
        for _ in range(N):
            try:
                f(*args)
            except Exception:
                pass

    return run


def main():
    tree = {"dev": {"ch": [1.0]}}
    print("%d raises per figure, best of %d runs" % (N, REPEATS))
    report("get_key: raised in its body", best(raising(rc.get_key, tree, "#0")), best(raising(py_get_key, tree, "#0")))
    report("get_key_str: passed on", best(raising(rc.get_key_str, tree, "dev/ch", failing_map)),
           best(raising(py_get_key_str, tree, "dev/ch", failing_map)))


if __name__ == "__main__":
    main()
