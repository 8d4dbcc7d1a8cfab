"""Opens the run browser on a folder of runs.

    python examples/open_browser.py [FOLDER]

FOLDER (default: the current folder) holds run directories, each with its "DATA.hdf5". The browser
lists the folder newest first; Return, a double click or F4 opens a run or a folder, Space marks a
run as important, F5 lists the folder again. The process works in FOLDER, so `pwd()` in the
browser's console and relative paths in its scripts start there.

It needs a display (DISPLAY or WAYLAND_DISPLAY); without one it stops with a message, unless Qt's
platform is chosen, e.g. QT_QPA_PLATFORM=offscreen, which runs the browser without showing it.
"""

import argparse
import os
import sys

from PyQt5 import QtWidgets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qt_interrupt import quit_on_interrupt  # noqa: E402  (lives beside this file)


def has_display():
    """Whether Qt has a display to open windows on: on X11 and Wayland systems one of DISPLAY and
    WAYLAND_DISPLAY must name it, unless QT_QPA_PLATFORM chooses Qt's platform (offscreen, vnc, ...).
    Windows and macOS always have theirs."""
    if sys.platform in ("win32", "darwin") or os.environ.get("QT_QPA_PLATFORM"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=".", help="folder of run directories")
    args = parser.parse_args(argv)
    folder = os.path.abspath(args.folder)
    if not os.path.isdir(folder):
        parser.error(f"not a folder: {folder}")
    if not has_display():
        # Without one, Qt aborts the whole process when the application is made (at the browser's
        # import), with a message about reinstalling.
        sys.exit(f"{parser.prog}: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). Run it under a "
                 "display, or without one with QT_QPA_PLATFORM=offscreen (nothing is shown then).")
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv)
    quit_on_interrupt(app)
    from kelvra.DataView import record_viewer

    os.chdir(folder)
    browser = record_viewer.LogBrowser()
    browser.setWindowTitle(f"{browser.title}: {folder}")
    browser.resize(1200, 800)
    browser.show()
    print(f"run browser on {folder}", flush=True)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
