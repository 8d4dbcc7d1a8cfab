"""Ctrl+C for a window started from a terminal.

Qt's event loop runs in C++: while it waits, the interpreter never gets to run Python's handler of
SIGINT, so a Ctrl+C would only be noticed at the next Python call, and then as a KeyboardInterrupt
inside some slot. `quit_on_interrupt(app)` makes an interrupt quit the application's event loop
instead (its windows close and `app.exec_()` returns INTERRUPTED, the status a shell gives a
program that Ctrl+C ended), and gives the interpreter a moment every
INTERRUPT_POLL milliseconds to run the handler.
"""

import signal

INTERRUPTED = 128 + signal.SIGINT
INTERRUPT_POLL = 200  # milliseconds between the interpreter's looks at pending signals


def quit_on_interrupt(app):
    """SIGINT (Ctrl+C) quits `app`'s event loop. Returns the timer that wakes the interpreter (it
    lives as long as the application)."""
    from PyQt5 import QtCore

    def interrupted(signum, frame):
        app.closeAllWindows()
        app.exit(INTERRUPTED)

    signal.signal(signal.SIGINT, interrupted)
    timer = QtCore.QTimer(app)
    timer.timeout.connect(lambda: None)  # a Python call: pending signal handlers run right after it
    timer.start(INTERRUPT_POLL)
    return timer
