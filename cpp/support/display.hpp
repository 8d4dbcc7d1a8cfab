// Whether Qt finds a display.  Qt ends the whole process (SIGABRT, with a message about reinstalling
// the application) when an application is made and its platform has no display to open: on X11 and
// Wayland systems without DISPLAY or WAYLAND_DISPLAY (xcb, Qt's usual platform there, needs DISPLAY),
// or with a DISPLAY on which no X server answers (a closed ssh session's forwarding, a stopped
// virtual display), unless QT_QPA_PLATFORM chooses another platform (offscreen, vnc, ...).  Code
// that is about to make an application asks first and raises an error instead.
#pragma once

#include <string>

namespace kv {

// Why Qt would find no display if an application were made now, as "no display (...)" or "no
// display: no X server answers on DISPLAY=..."; "" when it would find one, when an application
// exists already (it found one), and on Windows and macOS, which always have theirs.  A DISPLAY of
// another host is left to Qt.
std::string missing_display();

// Whether an X server answers on `display` ("[host]:N[.screen]", or a socket path with the display
// number after its last ":"): a connection to where it listens is accepted within two seconds (and
// closed at once).  A display on another host is taken as answering; one without a display number
// answers nowhere.
bool x_server_answers(const std::string &display);

}  // namespace kv
