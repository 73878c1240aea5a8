"""An mDNS peer that is not ours, for interop tests: python3-zeroconf on one
address, driven line by line on standard input, reporting on standard output.

Commands:
  browse                       report _tazro._tcp services as they come and go
  register NAME PORT ADDRESS [KEY=VALUE]
  update NAME PORT ADDRESS [KEY=VALUE]
  unregister NAME
  quit
Reports: "ready", "added NAME PORT ADDRESSES" (IPv4 addresses, comma-separated),
"removed NAME", "updated NAME", "registered NAME", "unregistered NAME",
"error TEXT".
"""
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

TYPE = "_tazro._tcp.local."
lock = threading.Lock()


def say(*words):
    with lock:
        print(" ".join(str(w) for w in words), flush=True)


def full(name):
    return name + "." + TYPE


def short(name):
    return name[: -len(TYPE) - 1] if name.endswith("." + TYPE) else name


def info_for(name, port, address, extra):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    properties = dict(item.split("=", 1) for item in extra)
    return ServiceInfo(TYPE, full(name), port=int(port), properties=properties,
                       addresses=[socket.inet_pton(family, address)],
                       server="zc-" + name.lower().replace(" ", "-") + ".local.")


def main():
    zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
    registered = {}

    def resolve(name):
        info = zc.get_service_info(TYPE, name, 3000)
        if info is None:
            say("added", short(name), 0, "-")
            return
        addresses = ",".join(info.parsed_addresses(IPVersion.V4Only)) or "-"
        say("added", short(name), info.port, addresses)

    class Listener:
        def add_service(self, zc, type_, name):
            threading.Thread(target=resolve, args=(name,), daemon=True).start()

        def remove_service(self, zc, type_, name):
            say("removed", short(name))

        def update_service(self, zc, type_, name):
            say("updated", short(name))

    browser = None
    say("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "browse":
                browser = ServiceBrowser(zc, TYPE, Listener())
            elif words[0] == "register":
                info = info_for(words[1], words[2], words[3], words[4:])
                zc.register_service(info, allow_name_change=False)
                registered[words[1]] = info
                say("registered", words[1])
            elif words[0] == "update":
                info = info_for(words[1], words[2], words[3], words[4:])
                zc.update_service(info)
                registered[words[1]] = info
                say("updated-sent", words[1])
            elif words[0] == "unregister":
                zc.unregister_service(registered.pop(words[1]))
                say("unregistered", words[1])
            elif words[0] == "quit":
                break
        except Exception as error:  # reported, so the test sees why
            say("error", repr(error))
    if browser:
        browser.cancel()
    zc.close()


main()
