// Where the control socket lives: the server's default and the path its clients (tessarine-ctl,
// the demo Command) connect to. A constant only, so that a client can take it without linking
// the server; any thread.
#pragma once

namespace tessarine {

inline constexpr char SOCKET_PATH[] = "/var/run/tessarine-core.sock";

}  // namespace tessarine
