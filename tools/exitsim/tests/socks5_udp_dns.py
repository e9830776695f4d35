#!/usr/bin/env python3
"""A DNS query through a SOCKS5 UDP association.

    socks5_udp_dns.py <socks host:port> <resolver host:port> <name> [type]

Opens the association (greeting, UDP ASSOCIATE), sends one DNS query for <name> (type A unless
given) in a SOCKS5 UDP datagram addressed to the resolver, and prints "answer <address>" for each
address record of the reply. Exits 1 when no matching reply comes or the reply is malformed."""
import ipaddress
import os
import socket
import struct
import sys


def read_exact(s, n):
    b = b""
    while len(b) < n:
        chunk = s.recv(n - len(b))
        if not chunk:
            raise SystemExit(f"SOCKS5 server closed after {len(b)} of {n} bytes")
        b += chunk
    return b


def split_host_port(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def query(name, qtype, ident):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split("."))
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", qtype, 1)


def skip_name(msg, at):
    while True:
        n = msg[at]
        if n & 0xC0 == 0xC0:
            return at + 2
        if n == 0:
            return at + 1
        at += 1 + n


def answers(msg, ident):
    ident_got, flags, qd, an = struct.unpack(">HHHH", msg[:8])
    if ident_got != ident or not flags & 0x8000:
        raise SystemExit(f"not the reply to query {ident:#06x}")
    if flags & 0xF:
        raise SystemExit(f"resolver answered rcode {flags & 0xF}")
    at = 12
    for _ in range(qd):
        at = skip_name(msg, at) + 4
    out = []
    for _ in range(an):
        at = skip_name(msg, at)
        rtype, _, _, rdlen = struct.unpack(">HHIH", msg[at:at + 10])
        at += 10
        rdata = msg[at:at + rdlen]
        at += rdlen
        if rtype in (1, 28):
            out.append(str(ipaddress.ip_address(rdata)))
    return out


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    socks = split_host_port(sys.argv[1])
    resolver = split_host_port(sys.argv[2])
    name = sys.argv[3]
    qtype = {"A": 1, "AAAA": 28}[sys.argv[4] if len(sys.argv) == 5 else "A"]

    control = socket.create_connection(socks, timeout=10)
    control.sendall(b"\x05\x01\x00")
    if read_exact(control, 2) != b"\x05\x00":
        raise SystemExit("greeting refused")
    control.sendall(b"\x05\x03\x00\x01\0\0\0\0\0\0")
    reply = read_exact(control, 10)
    if reply[:2] != b"\x05\x00" or reply[3] != 1:
        raise SystemExit(f"UDP ASSOCIATE refused: {reply.hex()}")
    relay = (str(ipaddress.IPv4Address(reply[4:8])), struct.unpack(">H", reply[8:10])[0])

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(2)
    addr = ipaddress.ip_address(resolver[0])
    header = b"\0\0\0" + (b"\x01" if addr.version == 4 else b"\x04") + addr.packed + struct.pack(">H", resolver[1])
    ident = int.from_bytes(os.urandom(2), "big")
    for _ in range(5):  # UDP: the first query may be lost while the way is set up
        udp.sendto(header + query(name, qtype, ident), relay)
        try:
            data, sender = udp.recvfrom(65535)
        except socket.timeout:
            continue
        if sender != relay:
            raise SystemExit(f"datagram from {sender}, not the relay {relay}")
        if data[:len(header)] != header:
            raise SystemExit(f"reply header {data[:len(header)].hex()} does not name the resolver")
        found = answers(data[len(header):], ident)
        if not found:
            raise SystemExit("the reply holds no address")
        for a in found:
            print("answer", a, flush=True)
        control.close()
        return
    raise SystemExit("no reply through the association")


if __name__ == "__main__":
    main()
