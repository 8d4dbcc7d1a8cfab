"""Point generation: points per second of Root.gen over a 100 x 100 sweep with ten dependent
expression settings, against a plain Python nested loop that evaluates the same ten expressions
with eval, measured in the same run."""

import time

import zmq

from kelvra.Base import run_core as rc

N = 100
EXPRESSIONS = ["x + y"] + ["e%d * 2 + 1" % i for i in range(9)]


def _dead_addr():
    ctx = zmq.Context.instance()
    s = ctx.socket(zmq.REP)
    port = s.bind_to_random_port("tcp://127.0.0.1")
    s.close(0)
    return "127.0.0.1:%d" % port


def build_root():
    root = rc.Root(_dead_addr(), 200)
    root.base["!x"] = rc.vol(range(N))
    root.base["!y"] = rc.vol(range(N))
    root.base["e0"] = "${!x} + ${!y}"
    for i in range(1, 10):
        root.base["e%d" % i] = "${e%d} * 2 + 1" % (i - 1)
    root.sort()
    return root


def run_gen(root):
    count = 0
    for _ in root.gen([], 0):
        count += 1
    return count


def run_plain():
    count = 0
    ns = {}
    for x in range(N):
        ns["x"] = x
        for y in range(N):
            ns["y"] = y
            for i, text in enumerate(EXPRESSIONS):
                ns["e%d" % i] = eval(text, ns)
            count += 1
    return count


def best_rate(fn, *args, repeat=3):
    best = 0.0
    for _ in range(repeat):
        t0 = time.perf_counter()
        n = fn(*args)
        dt = time.perf_counter() - t0
        best = max(best, n / dt)
    return best


def main():
    root = build_root()
    gen_rate = best_rate(run_gen, root)
    plain_rate = best_rate(run_plain)
    print("point generation, %d x %d sweep, 10 dependent expressions" % (N, N))
    print("  Root.gen          : %10.0f points/s" % gen_rate)
    print("  plain eval loop   : %10.0f points/s" % plain_rate)
    print("  ratio gen / plain : %10.2f" % (gen_rate / plain_rate))


if __name__ == "__main__":
    main()
