/* The responder library's public headers include the "config.h" of its own
 * build, which Debian's libmdnsd-dev does not ship. These are the facts those
 * headers ask for on this platform. */
#ifndef HALYX_LIBMDNSD_CONFIG_H
#define HALYX_LIBMDNSD_CONFIG_H
#define HAVE_NETINET_IN_H 1
#define HAVE_SYS_SOCKET_H 1
#endif
