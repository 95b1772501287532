/* The responder library (libmdnsd) behind a small C interface: its headers use
 * "class" as a field name and cannot be included from C++. */
#ifndef HALYX_DISCOVERY_MDNSD_ADAPTER_H
#define HALYX_DISCOVERY_MDNSD_ADAPTER_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mdns_daemon mdns_daemon_t;
typedef struct mdns_adapter_inbound mdns_adapter_inbound;
typedef void (*mdns_adapter_conflict_fn)(char* name, int type, void* arg);

/* Turns the library's own messages on standard output and error off. */
void mdns_adapter_silence_log(void);

mdns_daemon_t* mdns_adapter_new(int frame_bytes);
void mdns_adapter_free(mdns_daemon_t* daemon);

/* Records to publish. Shared: a pointer. Unique (probed first): the others. */
void mdns_adapter_publish_ptr(mdns_daemon_t* daemon, const char* name, const char* target,
                              unsigned long ttl);
void mdns_adapter_publish_srv(mdns_daemon_t* daemon, const char* name, unsigned short port,
                              const char* host, unsigned long ttl,
                              mdns_adapter_conflict_fn conflict, void* arg);
void mdns_adapter_publish_txt(mdns_daemon_t* daemon, const char* name, const char* data,
                              unsigned short length, unsigned long ttl,
                              mdns_adapter_conflict_fn conflict, void* arg);
void mdns_adapter_publish_a(mdns_daemon_t* daemon, const char* name, struct in_addr address,
                            unsigned long ttl, mdns_adapter_conflict_fn conflict, void* arg);

/* Sends what is due on the socket and sets how long until more is due.
 * Returns 0, or non-zero when a send failed. */
int mdns_adapter_send_due(mdns_daemon_t* daemon, int socket_fd, struct timeval* next);

/* Sends every record once more with a time to live of zero. */
void mdns_adapter_send_goodbye(mdns_daemon_t* daemon, int socket_fd);

/* Buffers for received messages: the packet buffer holds at least
 * mdns_adapter_packet_capacity() bytes and is zero past the received bytes. */
mdns_adapter_inbound* mdns_adapter_inbound_new(void);
void mdns_adapter_inbound_free(mdns_adapter_inbound* inbound);
unsigned char* mdns_adapter_inbound_packet(mdns_adapter_inbound* inbound);
size_t mdns_adapter_packet_capacity(void);

/* Hands a received message of length bytes to the daemon: questions that ask
 * for a unicast answer are answered by multicast (the library skips them
 * otherwise); names that equal one of own_names without regard to letter case
 * are matched to it (the library compares exactly); responses that name none
 * of own_names are dropped (the daemon asks no questions, and they would only
 * fill its cache). Clears the packet buffer again, so that the parser never
 * reads a previous message's bytes. Returns 1 when the message was handed
 * over. */
int mdns_adapter_receive(mdns_daemon_t* daemon, mdns_adapter_inbound* inbound, size_t length,
                         const char* const* own_names, size_t own_count, struct in_addr from,
                         unsigned short from_port);

#ifdef __cplusplus
}
#endif

#endif
