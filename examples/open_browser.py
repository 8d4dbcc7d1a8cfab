"""Opens the run browser on a folder of runs.

    python examples/open_browser.py [FOLDER]

FOLDER (default: the current folder) holds run directories, each with its "DATA.hdf5". The browser
lists the folder newest first; Return, a double click or F4 opens a run or a folder, Space marks a
run as important, F5 lists the folder again. The process works in FOLDER, so `pwd()` in the
browser's console and relative paths in its scripts start there.

It needs a display (DISPLAY or WAYLAND_DISPLAY); without one, or when no X server answers on the
DISPLAY of this machine, it stops with a message, unless Qt's platform is chosen, e.g.
QT_QPA_PLATFORM=offscreen, which runs the browser without showing it.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qt_interrupt import quit_on_interrupt  # noqa: E402  (lives beside this file)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=".", help="folder of run directories")
    args = parser.parse_args(argv)
    folder = os.path.abspath(args.folder)
    if not os.path.isdir(folder):
        parser.error(f"not a folder: {folder}")
    # Without a display, Qt would end the whole process when the application is made; the browser's
    # module checks before it makes one, and its ImportError says how to start instead.
    try:
        from kelvra.DataView import record_viewer
    except ImportError as e:
        sys.exit(f"{parser.prog}: {e}")
    from PyQt5 import QtWidgets

    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv)
    quit_on_interrupt(app)

    os.chdir(folder)
    browser = record_viewer.LogBrowser()
    browser.setWindowTitle(f"{browser.title}: {folder}")
    browser.resize(1200, 800)
    browser.show()
    print(f"run browser on {folder}", flush=True)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
