// The usage text as its layout rules give it, written out by hand: each entry
// is "  --name", the kind tag, blanks to column 32, the help text with every
// continuation line indented by 32 blanks, the default unless it is the zero
// value, and a single line feed.
#pragma once

#include <string>

namespace halyx::test {

inline std::string expectedUsageEntries() {
    const std::string indent(32, ' ');
    const std::string crlf = "\r\n" + indent;
    return "  --allow-root                  Allow running as root (UID 0)\n"
           "  --cert-dir <string>           Directory containing SSH host certificates" +
           crlf +
           "    (default: current working directory)\n"
           "  --cert-perm <octal>           Permissions (octal) for new certificate files" +
           crlf +
           "    [e.g., \"600\", \"644\"] (default 600)\n"
           "  --cert-rsa-bits <uint>        RSA key size in bits for new certificates" +
           crlf +
           "    [\"1024\" to \"4096\"] (default 2048)\n"
           "  --cert-ecdsa-bits <uint>      ECDSA key size in bits for new certificates" +
           crlf +
           "    [\"256\", \"384\", \"521\"] (default 256)\n"
           "  --ssh-addr <string>           SSH listener address(es)" +
           crlf + "    [e.g., \":2222\", \"[::1]:8000\"]" + crlf +
           "    (multiple allowed) (default \":2222\")\n"
           "  --ssh-delay <float>           Delay for incoming SSH connections" +
           crlf +
           "    [\"0.0\" to \"30.0\" seconds] (no default)\n"
           "  --no-banner                   Disable SSH connection banner\n"
           "  --telnet-host <string>        Default TELNET target [host:port]" +
           crlf +
           "    (default \"127.0.0.1:6180\")\n"
           "  --alt-host <string>           Alternate TELNET target(s) [sshuser@host:port]" +
           crlf +
           "    (multiple allowed)\n"
           "  --debug-telnet                Debug TELNET option negotiation\n"
           "  --debug-server <string>       Enable HTTP debug server listening address" +
           crlf +
           "    [e.g., \":6060\", \"[::1]:6060\"]\n"
           "  --no-sanitize                 Disable ASCII sanitization of error messages" +
           crlf +
           "    (allowing non-ASCII error reports via SSH)\n"
           "  --mdns                        Enable mDNS (Multicast DNS) advertisements" +
           crlf +
           "    (i.e., Bonjour, Avahi announcements)\n"
           "  --keymap                      Enable Emacs keymapping mode by default\n"
           "  --log-dir <string>            Base directory for logs (default \"log\")\n"
           "  --no-log                      Disable all session logging" +
           crlf +
           "    (for console logging see \"--console-log\")\n"
           "  --no-console                  Disable the interactive admin console\n"
           "  --console-log <string>        Enable console logging [\"quiet\", \"noquiet\"]" +
           crlf +
           "    (disabled by default)\n"
           "  --compress-algo <string>      Compression algorithm for log files" +
           crlf + "    [\"gzip\", \"lzip\", \"xz\", \"zstd\"]" + crlf +
           "    (default \"gzip\")\n"
           "  --compress-level <string>     Compression level for gzip, lzip, and zstd" +
           crlf + "    algorithms [\"fast\", \"normal\", \"high\"]" + crlf +
           "    (default \"normal\")\n"
           "  --no-compress                 Disable session and/or console log compression\n"
           "  --log-perm <octal>            Permissions (octal) for new log files" +
           crlf +
           "    [e.g., \"600\", \"644\"] (default 600)\n"
           "  --log-dir-perm <octal>        Permissions (octal) for new log directories" +
           crlf +
           "    [e.g., \"755\", \"750\"] (default 750)\n"
           "  --db-file <string>            Path to persistent statistics storage database" +
           crlf +
           "    (disabled by default)\n"
           "  --db-time <uint>              Elapsed seconds between database updates" +
           crlf +
           "    [0 disables periodic writes] (default 30)\n"
           "  --db-perm <octal>             Permissions (octal) for new database files" +
           crlf +
           "    [e.g., \"600\", \"644\"] (default 600)\n"
           "  --db-loglevel <string>        Database engine (LMDB) logging output level" +
           crlf + "    [level: \"0\" - \"6\", or \"none\" - \"debug\"]" + crlf +
           "    (default \"error\")\n"
           "  --idle-max <uint>             Maximum connection idle time allowed [seconds]\n"
           "  --time-max <uint>             Maximum connection link time allowed [seconds]\n"
           "  --blacklist <string>          Enable blacklist [filename] (no default)\n"
           "  --whitelist <string>          Enable whitelist [filename] (no default)\n"
           "  --utc                         Use UTC (Coordinated Universal Time) for time" +
           crlf +
           "    display and timestamping in log files\n"
           "  --license                     Show license terms and conditions\n"
           "  --version                     Show version information\n";
}

// Everything after the version line, for a program at exePath.
inline std::string expectedUsageBody(const std::string& exePath) {
    return "\r\nUsage for " + exePath + ":\r\n\r\n" + expectedUsageEntries() +
           "  --help                        Show this help and usage information\r\n\r\n"
           "proxy home page (bug reports): <https://github.com/halyx/halyx-proxy>\r\n";
}

}  // namespace halyx::test
