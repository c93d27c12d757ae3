// Tells the service manager how the server is doing, by the notification
// protocol of systemd: one datagram of "KEY=value" lines to the Unix
// socket that NOTIFY_SOCKET names (a path, or "@name" for the abstract
// namespace). The server sends READY=1 once it serves and STOPPING=1 when
// it begins to stop, each with a STATUS= line for `systemctl status`.
// Written here directly, so no library is needed and nothing changes
// where no service manager set NOTIFY_SOCKET.
//
// Threading: any thread; each call opens and closes its own socket.
#pragma once

#include <string>

namespace usagelog {

// Sends `state` ("READY=1\nSTATUS=…") when NOTIFY_SOCKET is set. True when
// it was sent or there is no service manager to tell; false with *error
// saying why not (the server goes on either way).
bool NotifyServiceManager(const std::string& state, std::string* error);

}  // namespace usagelog
