#!/usr/bin/python3
"""A DNS-SD browser for the tests: browses one service type on one interface
address with python3-zeroconf and prints one tab-separated line per event:
  browsing
  added NAME PORT SERVER ADDRESS,ADDRESS TXT-STRING TXT-STRING ...
  removed NAME
  unresolved NAME
It stops after --seconds, or when its standard input ends."""
import argparse
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface-address", required=True)
    parser.add_argument("--type", default="_ssh._tcp.local.")
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()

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
