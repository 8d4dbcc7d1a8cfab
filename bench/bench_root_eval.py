"""Expression evaluation of the run controller (Root.eval_str, as point generation calls it per string
setting per point) against the same steps written in Python, in the same process.

Workload: three expression texts (references only, SI numbers only, both), each evaluated 20,000
times. The baseline finds the references with the same regex patterns, replaces each by a read of
`vb`, rewrites the SI numbers with the same table and evaluates in the same namespace.
"""

import time

import regex
import zmq

from kelvra.Base import run_core as rc

TEXTS = ["$dev-volt * 2 + ${offset}", "1.5m + 20k * 3u", "$dev-volt * 2m + ${offset} / 1k"]
N = 20_000

WORDS = [".."] + list("/!-_~#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
REF1 = regex.compile(r"\$\L<words>+", words=WORDS)
REF2 = regex.compile(r"\$\{\L<words>+\}", words=WORDS)
NUMS = regex.compile(r"[0-9]+\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]")


def baseline_eval(root, s):
    nreps = rc.nreps
    for r in REF1.findall(s) + REF2.findall(s):
        path = r[2:-1] if r[-1] == "}" else r[1:]
        s = s.replace(r, 'self.vb["{}"]'.format(path), 1)
    for e in NUMS.findall(s):
        s = s.replace(e, nreps[e[-1]].format(e[:-1]), 1)
    return eval(s, root.globals)


def timed(fn, root, text):
    t0 = time.perf_counter()
    for _ in range(N):
        fn(root, text)
    return time.perf_counter() - t0


def main():
    sock = zmq.Context.instance().socket(zmq.REP)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    sock.close(0)
    root = rc.Root("127.0.0.1:%d" % port, 100)
    root.vb.update({"dev-volt": 1.5, "offset": 0.25})
    for text in TEXTS:
        assert abs(root.eval_str(text) - baseline_eval(root, text)) < 1e-12
        ours = timed(lambda r, t: r.eval_str(t), root, text)
        base = timed(baseline_eval, root, text)
        print(f"eval_str {text!r:40}  {ours / N * 1e6:7.2f} us  python steps {base / N * 1e6:7.2f} us"
              f"  ratio {ours / base:5.2f}")
    root.__socket__.close(0)


if __name__ == "__main__":
    main()
