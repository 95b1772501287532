#include "discovery/mdnsd_adapter.h"

#include <libmdnsd/mdnsd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The question class bit that asks for a unicast answer. */
#define UNICAST_RESPONSE_BIT 0x8000
/* The parser may read a little past a short message; what lies there is zero. */
#define PACKET_SLACK 16

struct mdns_adapter_inbound {
    unsigned char packet[MAX_PACKET_LEN + PACKET_SLACK];
    struct message parsed;
};

void mdns_adapter_silence_log(void) {
    /* The lowest level: the library logs nothing at it, and its packet dumps
     * stay off (they follow any level above the debug one, "none" included). */
    char lowest[] = "emerg";
    mdnsd_log_level(lowest);
}

mdns_daemon_t* mdns_adapter_new(int frame_bytes) {
    return mdnsd_new(QCLASS_IN, frame_bytes);
}

void mdns_adapter_free(mdns_daemon_t* daemon) {
    mdnsd_free(daemon);
}

void mdns_adapter_publish_ptr(mdns_daemon_t* daemon, const char* name, const char* target,
                              unsigned long ttl) {
    mdns_record_t* record = mdnsd_shared(daemon, name, QTYPE_PTR, ttl);
    mdnsd_set_host(daemon, record, target);
}

void mdns_adapter_publish_srv(mdns_daemon_t* daemon, const char* name, unsigned short port,
                              const char* host, unsigned long ttl,
                              mdns_adapter_conflict_fn conflict, void* arg) {
    mdns_record_t* record = mdnsd_unique(daemon, name, QTYPE_SRV, ttl, conflict, arg);
    char* target = strdup(host);
    if (target != NULL) {
        mdnsd_set_srv(daemon, record, 0, 0, port, target);
        free(target);
    }
}

void mdns_adapter_publish_txt(mdns_daemon_t* daemon, const char* name, const char* data,
                              unsigned short length, unsigned long ttl,
                              mdns_adapter_conflict_fn conflict, void* arg) {
    mdns_record_t* record = mdnsd_unique(daemon, name, QTYPE_TXT, ttl, conflict, arg);
    mdnsd_set_raw(daemon, record, data, length);
}

void mdns_adapter_publish_a(mdns_daemon_t* daemon, const char* name, struct in_addr address,
                            unsigned long ttl, mdns_adapter_conflict_fn conflict, void* arg) {
    mdns_record_t* record = mdnsd_unique(daemon, name, QTYPE_A, ttl, conflict, arg);
    mdnsd_set_ip(daemon, record, address);
    mdnsd_set_address(daemon, address);
}

int mdns_adapter_send_due(mdns_daemon_t* daemon, int socket_fd, struct timeval* next) {
    return mdnsd_step(daemon, socket_fd, false, true, next);
}

void mdns_adapter_send_goodbye(mdns_daemon_t* daemon, int socket_fd) {
    struct timeval ignored = {0, 0};
    mdnsd_shutdown(daemon);
    mdnsd_step(daemon, socket_fd, false, true, &ignored);
}

mdns_adapter_inbound* mdns_adapter_inbound_new(void) {
    return calloc(1, sizeof(mdns_adapter_inbound));
}

void mdns_adapter_inbound_free(mdns_adapter_inbound* inbound) {
    free(inbound);
}

unsigned char* mdns_adapter_inbound_packet(mdns_adapter_inbound* inbound) {
    return inbound->packet;
}

size_t mdns_adapter_packet_capacity(void) {
    return MAX_PACKET_LEN;
}

static int match_own_name(char** name, const char* const* own_names, size_t own_count) {
    if (*name == NULL) {
        return 0;
    }
    for (size_t i = 0; i < own_count; i++) {
        if (strcasecmp(*name, own_names[i]) == 0) {
            *name = (char*)own_names[i];
            return 1;
        }
    }
    return 0;
}

static int prepare(struct message* m, const char* const* own_names, size_t own_count) {
    int ours = 0;
    if (m->header.qr == 0) {
        for (int i = 0; i < m->qdcount; i++) {
            m->qd[i].class &= (unsigned short)~UNICAST_RESPONSE_BIT;
            match_own_name(&m->qd[i].name, own_names, own_count);
        }
        return 1;
    }
    for (int i = 0; i < m->ancount; i++) {
        ours |= match_own_name(&m->an[i].name, own_names, own_count);
    }
    return ours;
}

int mdns_adapter_receive(mdns_daemon_t* daemon, mdns_adapter_inbound* inbound, size_t length,
                         const char* const* own_names, size_t own_count, struct in_addr from,
                         unsigned short from_port) {
    int handed = 0;
    if (length > MAX_PACKET_LEN) {
        length = MAX_PACKET_LEN;
    }
    if (length >= 12) {
        memset(&inbound->parsed, 0, sizeof inbound->parsed);
        if (message_parse(&inbound->parsed, inbound->packet) == 0 &&
            prepare(&inbound->parsed, own_names, own_count)) {
            mdnsd_in(daemon, &inbound->parsed, from, from_port);
            handed = 1;
        }
    }
    memset(inbound->packet, 0, length);
    return handed;
}
