#!/usr/bin/python3
"""A DNS-SD browser for the tests: browses one service type on one interface
address with python3-zeroconf and prints one JSON line per event:
  {"event": "added", "name": ..., "port": ..., "server": ..., "addresses": [...], "txt": [...]}
  {"event": "removed", "name": ...}
It stops after --seconds, or when its standard input ends."""
import argparse
import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

lock = threading.Lock()


def emit(record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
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
            emit({"event": "removed", "name": name})
            return
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            emit({"event": "unresolved", "name": name})
            return
        emit({"event": "added", "name": name, "port": info.port, "server": info.server,
              "addresses": info.parsed_addresses(), "txt": txt_strings(info.text)})

    ServiceBrowser(zc, args.type, handlers=[on_change])
    emit({"event": "browsing"})
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(args.seconds)
    zc.close()


if __name__ == "__main__":
    main()
