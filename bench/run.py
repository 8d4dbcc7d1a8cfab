"""Runs every bench/bench_*.py (or those whose names contain one of the arguments): imports each and
calls its main()."""

import importlib.util
import pathlib
import sys


def main():
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))  # benchmarks share their helpers by importing one another
    wanted = sys.argv[1:]
    for path in sorted(here.glob("bench_*.py")):
        if wanted and not any(w in path.stem for w in wanted):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[path.stem] = module
        spec.loader.exec_module(module)
        print(f"== {path.name}")
        module.main()


if __name__ == "__main__":
    main()
