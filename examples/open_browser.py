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
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qt_interrupt import quit_on_interrupt  # noqa: E402  (lives beside this file)


def chosen_platform():
    """The Qt platform QT_QPA_PLATFORM chooses ("" for Qt's own choice), without its options."""
    return os.environ.get("QT_QPA_PLATFORM", "").split(":", 1)[0]


def has_display():
    """Whether Qt has a display to open windows on: on X11 and Wayland systems one of DISPLAY and
    WAYLAND_DISPLAY must name it (DISPLAY for the platform xcb), unless QT_QPA_PLATFORM chooses
    another of Qt's platforms (offscreen, vnc, ...). Windows and macOS always have theirs. The
    browser module checks the same when it is imported."""
    if sys.platform in ("win32", "darwin"):
        return True
    if chosen_platform() == "xcb":
        return bool(os.environ.get("DISPLAY"))
    if chosen_platform():
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def x_server_sockets(display):
    """Where the X server of `display` ("[host]:N[.screen]") listens, as (family, address) pairs to
    try in turn; None when that cannot be told from here (a display on another host)."""
    if display.startswith("/"):  # a socket path, the display number after its last ":" or in it
        return [(socket.AF_UNIX, path) for path in dict.fromkeys([display.rsplit(":", 1)[0], display])]
    host, sep, rest = display.rpartition(":")
    number = rest.split(".", 1)[0]
    if not sep or not number.isdigit():
        return []  # no display number: nothing Qt can connect to either
    if host in ("", "unix"):
        path = "/tmp/.X11-unix/X" + number
        return [(socket.AF_UNIX, path), (socket.AF_UNIX, "\0" + path)]  # on a path, or abstract (Linux)
    port = 6000 + int(number)
    if host == "localhost":
        return [(socket.AF_INET, ("127.0.0.1", port)), (socket.AF_INET6, ("::1", port))]
    if host in ("127.0.0.1", "::1"):
        return [(socket.AF_INET6 if host == "::1" else socket.AF_INET, (host, port))]
    return None


def display_reachable(display):
    """Whether an X server answers on `display`: a connection to where it listens is accepted (and
    closed at once). A display on another host is taken as reachable; Qt finds out."""
    places = x_server_sockets(display)
    if places is None:
        return True
    for family, address in places:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(2.0)
            try:
                s.connect(address)
                return True
            except OSError:
                continue
    return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=".", help="folder of run directories")
    args = parser.parse_args(argv)
    folder = os.path.abspath(args.folder)
    if not os.path.isdir(folder):
        parser.error(f"not a folder: {folder}")
    # Without a display, Qt aborts the whole process when the application is made, with a message
    # about reinstalling: the display is checked before Qt is imported.
    how = "Run it under a display, or without one with QT_QPA_PLATFORM=offscreen (nothing is shown then)."
    if not has_display():
        unset = "QT_QPA_PLATFORM=xcb and DISPLAY is not set" if chosen_platform() == "xcb" else "neither DISPLAY nor WAYLAND_DISPLAY is set"
        sys.exit(f"{parser.prog}: no display ({unset}). {how}")
    display = os.environ.get("DISPLAY")
    x11 = chosen_platform() == "xcb" or not (chosen_platform() or os.environ.get("WAYLAND_DISPLAY"))
    if sys.platform not in ("win32", "darwin") and x11 and display and not display_reachable(display):
        sys.exit(f"{parser.prog}: no display: no X server answers on DISPLAY={display}. {how}")
    from PyQt5 import QtWidgets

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
