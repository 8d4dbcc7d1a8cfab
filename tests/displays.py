"""Displays for the tests of code that checks for one before Qt would end the process."""

import os

from kelvra import _probe


def display_without_server():
    """A display number no X server of this machine answers on."""
    return next(n for n in range(90, 190)
                if not _probe.x_server_answers(":%d" % n) and not _probe.x_server_answers("localhost:%d" % n))


def env_without_display(platform=None, display=None):
    """This process's environment without a display, with QT_QPA_PLATFORM and DISPLAY as given."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    if platform:
        env["QT_QPA_PLATFORM"] = platform
    if display:
        env["DISPLAY"] = display
    return env
