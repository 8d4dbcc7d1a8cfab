"""Runs an instrument server: builds the server tree from a definition directory and answers the
controller's requests on 127.0.0.1 until a client sets the key "STOP" (as the launcher does) or the
process is interrupted.

    python examples/instrument_server.py --port 5555 --defs examples/demo_definitions

The driver modules that the definitions name must be importable (the launcher puts examples/ on
PYTHONPATH); a VISA instrument of the definitions needs PYVISA_LIBRARY to name its VISA library (the
launcher names the simulated one).
"""

import argparse
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True, help="TCP port to serve on")
    parser.add_argument("--defs", required=True, help="instrument definition directory")
    args = parser.parse_args(argv)

    from kelvra.Base.servers import ServerRoot

    server = ServerRoot(args.port)
    server.load_dir(args.defs)
    print("serving on port %d" % args.port, flush=True)
    try:
        server.main()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
