// What the benchmark TELNET host says and understands.
//
// On connect the host sends `kGreeting`. Then every byte it receives is echoed, except
// that `kCommandByte` starts a command line ending in '\n' that is neither echoed nor
// forwarded anywhere:
//   "B<n>"  send n bytes of bulk data (printable, no NUL, no IAC), then echo again;
//           "B0" sends bulk data until the connection closes.
//   "Q"     quiet: read and drop everything from now on, answer only further commands.
//   "E"     echo again.
//   "S<n>"  sink: take the next n bytes without echoing them or reading commands in
//           them, then send `kSunk` (the user-to-host throughput figure).
//   "X"     send `kBye`, then end the connection (FIN); input is dropped from then on.
//   "R"     end the connection at once with a reset (SO_LINGER 0).
#pragma once

#include <string_view>

namespace halyx::bench {

inline constexpr std::string_view kGreeting = "HXREADY\r\n";
inline constexpr char kCommandByte = '\x02';
inline constexpr std::string_view kSunk = "HXSUNK\r\n";
inline constexpr std::string_view kBye = "HXBYE\r\n";

}  // namespace halyx::bench
