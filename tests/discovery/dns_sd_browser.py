#!/usr/bin/python3
"""A DNS-SD browser for the tests: browses one service type on one interface
address with python3-zeroconf and prints one tab-separated line per event:
  browsing
  added NAME PORT SERVER ADDRESS,ADDRESS TXT-STRING TXT-STRING ...
  removed NAME
  unresolved NAME
It stops after --seconds, or when its standard input ends.
With --ask NAME it only sends one query for NAME's pointer records from a port
of its own (the way a one-shot resolver asks) and prints each answer:
  answer NAME TARGET"""
import argparse
import socket
import sys
import threading
import time

from zeroconf import DNSOutgoing, DNSQuestion, IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
from zeroconf import DNSIncoming
from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_PTR

lock = threading.Lock()


def emit(*fields):
    with lock:
        sys.stdout.write("\t".join(str(field) for field in fields) + "\n")
        sys.stdout.flush()


def txt_strings(raw):
    strings, at = [], 0
    while raw and at < len(raw):
        length = raw[at]
        strings.append(raw[at + 1:at + 1 + length].decode("utf-8", "replace"))
        at += 1 + length
    return strings


def ask(interface_address, name, seconds):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((interface_address, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_address))
    query = DNSOutgoing(_FLAGS_QR_QUERY, multicast=False, id_=4242)
    query.add_question(DNSQuestion(name, _TYPE_PTR, _CLASS_IN))
    for packet in query.packets():
        sock.sendto(packet, ("224.0.0.251", 5353))
    sock.settimeout(0.2)
    end = time.time() + seconds
    while time.time() < end:
        try:
            data, _ = sock.recvfrom(9000)
        except socket.timeout:
            continue
        for answer in DNSIncoming(data).answers:
            if answer.type == _TYPE_PTR:
                emit("answer", answer.name, answer.alias)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface-address", required=True)
    parser.add_argument("--type", default="_ssh._tcp.local.")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--ask")
    args = parser.parse_args()
    if args.ask:
        ask(args.interface_address, args.ask, args.seconds)
        return

    zc = Zeroconf(interfaces=[args.interface_address], ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            emit("removed", name)
            return
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            emit("unresolved", name)
            return
        emit("added", name, info.port, info.server, ",".join(info.parsed_addresses()),
             *txt_strings(info.text))

    ServiceBrowser(zc, args.type, handlers=[on_change])
    emit("browsing")
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(args.seconds)
    zc.close()


if __name__ == "__main__":
    main()
