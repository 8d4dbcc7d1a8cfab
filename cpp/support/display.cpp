/*
 * Predicts whether Qt could open a display, reading the interpreter's state through Python's sys
 * and os modules and, where an X server would be used, trying a real connection. missing_display
 * goes from cheap tests to costly ones: platform, existing application, environment variables, and
 * the socket probe last. The probe, x_server_answers, splits the display string into a socket path
 * or a TCP port; two address builders then fill in the socket address, and both end in accepts.
 */
#include "support/display.hpp"

#include "support/errors.hpp"
#include "support/module_scope.hpp"
#include "support/py_ops.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace kv {

namespace {

Name n_environ{"environ"}, n_get{"get"}, n_platform{"platform"}, n_modules{"modules"}, n_QApplication{"QApplication"},
    n_instance{"instance"};
Imported os_module{"os"}, sys_module{"sys"};

// An unset variable and one set to "" both come back as "", so callers treat them alike.
std::string env(const char *name) {
    return message_text(call_method(get_attr(os_module.get(), n_environ), n_get, text(name), text("")));
}

// Whether something accepts a connection at `address` within two seconds (it is closed at once).
bool accepts(int family, const void *address, socklen_t size) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval wait{2, 0};
    // On Linux the send timeout also bounds a blocking connect, so it must be set before the call;
    // without it an unresponsive address could hold the caller far longer.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    bool ok = ::connect(fd, static_cast<const sockaddr *>(address), size) == 0;
    ::close(fd);
    return ok;
}

bool unix_accepts(const std::string &path, bool abstract) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte (Linux)
    // Refuses a name that would overrun the array: with the 108-byte sun_path of Linux, a path of
    // 107 bytes passes and one of 108 does not.
    if (path.size() + offset >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path + offset, path.data(), path.size());
    return accepts(AF_UNIX, &a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + 1));
}

bool inet_accepts(const char *host, int port) {
    // Only numeric addresses work here: inet_pton does no name lookup, and a host it cannot read
    // gives false.
    if (std::strchr(host, ':')) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET6, host, &a.sin6_addr) == 1 && accepts(AF_INET6, &a, sizeof a);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host, &a.sin_addr) == 1 && accepts(AF_INET, &a, sizeof a);
}

}  // namespace

bool x_server_answers(const std::string &display) {
    if (!display.empty() && display[0] == '/') {
        // "/tmp/sock:0" tries "/tmp/sock" first and then the whole string; without a colon both
        // are the same and the second try is skipped.
        std::string path = display.substr(0, display.rfind(':'));
        return unix_accepts(path, false) || (path != display && unix_accepts(display, false));
    }
    // The last colon is the separator, so "::1:10.0" gives host "::1" and number "10".
    size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    // At most five digits, so std::stoi below can neither fail nor overflow.
    if (number.empty() || number.size() > 5 ||
        !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    // Display N listens on TCP port 6000 + N: "localhost:10.0" leads to 6010.
    int port = 6000 + std::stoi(number);
    if (host.empty() || host == "unix") {
        std::string path = "/tmp/.X11-unix/X" + number;
        return unix_accepts(path, false) || unix_accepts(path, true);
    }
    if (host == "localhost") return inet_accepts("127.0.0.1", port) || inet_accepts("::1", port);
    if (host == "127.0.0.1" || host == "::1") return inet_accepts(host.c_str(), port);
    return true;
}

std::string missing_display() {
    std::string platform = message_text(get_attr(sys_module.get(), n_platform));
    if (platform == "win32" || platform == "darwin") return "";
    // Looks in sys.modules instead of importing, so asking the question never loads PyQt5.
    py::object widgets = call_method(get_attr(sys_module.get(), n_modules), n_get, text("PyQt5.QtWidgets"));
    if (!widgets.is_none() && !call_method(get_attr(widgets, n_QApplication), n_instance).is_none()) return "";
    std::string chosen = env("QT_QPA_PLATFORM");
    // Options may follow the plugin name: "vnc:size=800x600" gives "vnc".
    std::string plugin = chosen.substr(0, chosen.find(':'));
    std::string display = env("DISPLAY");
    bool wayland = !env("WAYLAND_DISPLAY").empty();
    if (chosen.empty() && display.empty() && !wayland) return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    if (plugin == "xcb" && display.empty()) return "no display (QT_QPA_PLATFORM=xcb and DISPLAY is not set)";
    // The two returns above leave `display` non-empty whenever this is true.
    bool x11 = plugin == "xcb" || (chosen.empty() && !wayland);
    if (x11 && !x_server_answers(display)) return "no display: no X server answers on DISPLAY=" + display;
    return "";
}

}  // namespace kv
