#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz/corpus/ (run once; the files are kept in the tree).
Each seed is a valid input of its target: the fuzzers start from there."""
import os
import struct

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    os.makedirs(os.path.join(top, target), exist_ok=True)
    with open(os.path.join(top, target, name), "wb") as f:
        f.write(data)


def u16le(text, field=None):
    b = text.encode("utf-16-le") + b"\0\0"
    return b.ljust(field, b"\0") if field else b


def frame(type_, payload=b"", handle=0):
    return struct.pack("<iIQiI8s", type_, len(payload), handle, 0, 0, b"\0" * 8) + payload


SHARED, DEDICATED = 1, 2  # the fuzz target maps these handles to its datastores
# ---- frame_dispatch: mode byte, receive-size byte, frames ----
LOGGED_IN_MOUNTED = 0x13
login = frame(1, b"\x01\0\0\0" + u16le("ann", 512)) + frame(1, b"\x02\0\0\0" + b"\x11" * 16 + b"\0" * 496)
put("frame_dispatch", "login_list_mount", bytes([0, 0]) + login + frame(3) + frame(4, u16le("pub")) +
    frame(4, u16le("homes")) + frame(49, b"\0" * 4))
open_a = frame(16, struct.pack("<IIII", 0xC0000000, 0, 3, 0) + u16le("\\a.txt"), SHARED)
put("frame_dispatch", "open_read_write_close", bytes([LOGGED_IN_MOUNTED, 0]) + open_a +
    frame(20, struct.pack("<QQI", 1, 0, 5), SHARED) +
    frame(21, struct.pack("<QQQII", 1, 2, 2, 3, 3) + b"xyz", SHARED) +
    frame(18, struct.pack("<Q", 1), SHARED) +
    frame(19, struct.pack("<QII24sQ", 1, 2, 0, b"", 3), SHARED) +
    frame(22, struct.pack("<Q", 1), SHARED))
put("frame_dispatch", "folders_cut_receives", bytes([LOGGED_IN_MOUNTED, 7]) +
    frame(17, struct.pack("<I", 50) + u16le("\\", 520) + u16le("*", 524), SHARED) +
    frame(23, u16le("\\new"), SHARED) +
    frame(16, struct.pack("<IIII", 0xC0000000, 0, 1, 0) + u16le("\\new\\f.txt"), SHARED) +
    frame(26, struct.pack("<QQI", 1, 0, 1) + u16le("\\new\\g.txt"), SHARED) +
    frame(22, struct.pack("<Q", 1), SHARED) +
    frame(25, struct.pack("<QI", 0, 0) + u16le("\\new\\g.txt"), SHARED) +
    frame(24, u16le("\\new"), SHARED) + frame(5, b"", SHARED))
put("frame_dispatch", "inbox_encryption", bytes([LOGGED_IN_MOUNTED, 0]) +
    frame(50, u16le("\\c.txt", 512) + u16le("bob"), DEDICATED) +
    frame(51, u16le("\\c.txt", 512) + u16le("bob"), DEDICATED) +
    frame(32, bytes([1, 1]) + bytes(range(16)) + b"\0" * 6 + u16le("\\sub"), SHARED) +
    frame(33, bytes([1]) + b"\0" * 7 + u16le("\\sub"), SHARED) +
    open_a + frame(32, bytes([1, 0]) + bytes(range(16)) + b"\0" * 6 + struct.pack("<Q", 1), SHARED) +
    frame(33, b"\0" * 8 + struct.pack("<Q", 1), SHARED))
put("frame_dispatch", "oversize", bytes([0, 0]) + struct.pack("<iIQ", 16, 0x7fffffff, 1) + b"\0" * 16)

# ---- control PDUs: bind and request ----
NDR = struct.pack("<IHH8sI", 0x8a885d04, 0x1ceb, 0x11c9, bytes([0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60]), 2)


def control_interface():
    # Read from the interface header, so the seeds follow it.
    src = open(os.path.join(os.path.dirname(top), "..", "control", "control_interface.h")).read()
    import re
    m = re.search(r"kControlInterface\{\s*\{(0x[0-9a-fA-F]+),\s*(0x[0-9a-fA-F]+),\s*(0x[0-9a-fA-F]+),\s*\{([^}]*)\}\},\s*(\d+),\s*(\d+)", src)
    node = bytes(int(x, 16) for x in m.group(4).split(","))
    return struct.pack("<IHH8sHH", int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), node,
                       int(m.group(5)), int(m.group(6)))


def pdu(type_, body, call_id=1, flags=3):
    return struct.pack("<BBBB4sHHI", 5, 0, type_, flags, b"\x10\0\0\0", 16 + len(body), 0, call_id) + body


def bind(interface):
    return pdu(11, struct.pack("<HHI", 5840, 5840, 0) + struct.pack("<B3x", 1) +
               struct.pack("<HB1x", 0, 1) + interface + NDR)


def request(opnum, stub, call_id=2):
    return pdu(0, struct.pack("<IHH", len(stub), 0, opnum) + stub, call_id)


iface = control_interface()
record = struct.pack("<q", 0)  # a handle
get_ds = struct.pack("<qI", 1, 1052)  # handle, out array size
put("control_pdu", "bind", bind(iface))
put("control_pdu", "request", request(1, struct.pack("<q", 0)))
put("control_pdu", "fault", pdu(3, struct.pack("<IHBBI4x", 0, 0, 0, 0, 0x1c010002)))
put("control_stream", "bind_next_datastore", bind(iface) + request(1, struct.pack("<q", 0)) +
    request(2, get_ds, 3))
put("control_stream", "bad_version", b"\x04" + bind(iface)[1:])
# NDR stubs: the procedure number byte, then the stub.
put("control_ndr", "next_datastore", bytes([1]) + struct.pack("<q", 0))
put("control_ndr", "get_datastore", bytes([2]) + get_ds)
put("control_ndr", "set_client", bytes([10]) + struct.pack("<qI", 1, 688) + struct.pack("<I", 688) + b"\x41" * 688)
put("control_ndr", "link_group", bytes([6]) + struct.pack("<qii", 1, 0, 0) +
    struct.pack("<III", 6, 0, 6) + b"staff\0")

# ---- HTTP ----
put("http_request", "get", b"GET /index.html?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
put("http_request", "post", b"POST /cgi/a%20b/../c HTTP/1.0\r\nContent-Length: 5\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    b"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nCookie: a=b\r\n\r\nx=1&y")
put("http_request", "digest", b"GET / HTTP/1.1\r\nAuthorization: Digest username=\"admin\", realm=\"localhost\", "
    b"nonce=\"0123456789abcdef0123456789abcdef\", uri=\"/\", qop=auth, nc=00000001, cnonce=\"ab\", "
    b"response=\"0123456789abcdef0123456789abcdef\"\r\nRange: bytes=0-5\r\n\r\n")
put("http_forms", "simple", b"name\0\x20name=alice&pw=x%41y&name=b+c")
put("http_forms", "empty_values", b"a\0\x05a=&a=1&&a=%zz%4")

# ---- log lines: tag mode, level, tag, message ----
put("scrivlet_line", "tagged", b"\x01" + struct.pack("<i", 3) + b"Login\0user alice from 10.0.0.1")
put("scrivlet_line", "untagged", b"\x00" + struct.pack("<i", -7) + b"\0" + "naïve ümlaut %s %n".encode())

# ---- store records: selector, owner, record bytes ----
ds = u16le("pub", 512) + struct.pack("<iiiii", -1, 1, 0, 1, 0) + u16le("/srv/pub", 512) + b"\0" * 8
put("store_records", "datastore", b"\x00" + struct.pack("<I", 0) + ds)
rule = struct.pack("<iI4sBBB17sQ8s", -1, 0x0100007f, b"", 0, 0, 0, b"", 0, b"") + b"host\0".ljust(128, b"\0") + b"\0" * 512
put("store_records", "rule", b"\x01" + struct.pack("<I", 30001) + rule)
config = struct.pack("<IH6sIH", 0, 6260, b"", 0x0100007f, 6280) + b"admin\0".ljust(256, b"\0") + b"pw\0".ljust(256, b"\0")
put("store_records", "config", b"\x02" + struct.pack("<I", 0) + config)


# ---- the HTTP engine end to end: flags, page length, page, request ----
def engine(name, flags, page, request):
    put("http_engine", name, bytes([flags]) + struct.pack("<H", len(page)) + page + request)


engine("ssi_page", 0, b'<html><!--#include file="sub/inc.txt" --><!--#if yes --><!--#call echo hi there -->'
       b'<!--#else -->no<!--#endif --></html>\n', b"GET /p.shtml HTTP/1.1\r\nHost: localhost\r\n\r\n")
engine("digest", 1, b"", b'GET /index.html HTTP/1.1\r\nAuthorization: Digest username="admin", realm="localhost", '
       b'nonce="0123456789abcdef0123456789abcdef", uri="/index.html", qop=auth, nc=00000001, cnonce="abcd", '
       b'response="0123456789abcdef0123456789abcdef", algorithm=MD5\r\n\r\n')
engine("form_post", 0, b"", b"POST /form HTTP/1.1\r\nContent-Length: 16\r\n"
       b"Content-Type: application/x-www-form-urlencoded\r\n\r\nname=a%41b&x=yz\n")
engine("keepalive_two", 0, b'x<!--#include virtual="/sub/page.shtml" -->y',
       b"GET /p.shtml HTTP/1.1\r\nConnection: keep-alive\r\n\r\nHEAD /sub/ HTTP/1.1\r\n\r\n")

# ---- the digest Authorization header, after "Digest " ----
put("http_digest", "curl", b'username="admin", realm="localhost", nonce="0123456789abcdef0123456789abcdef", '
    b'uri="/index.html?a=b", cnonce="MzM2NzQ0", nc=00000001, qop=auth, '
    b'response="0123456789abcdef0123456789abcdef", algorithm=MD5')
put("http_digest", "bare_and_odd", b',, username=admin,uri=/x  nc=0000000A qop="auth" nonce="unclosed')
put("http_digest", "repeated", b'nc=ffffffff nc="0000001" username="" username="b,c d" opaque="x" =x x= "')

# ---- one SSI tag's text, between "<!--#" and "--" ----
put("ssi_tag", "include_file", b'include file="sub/inc%2Etxt" ')
put("ssi_tag", "include_virtual", b'include\tvirtual="/a b/c.shtml"')
put("ssi_tag", "include_bare", b'include "x%00y"')
put("ssi_tag", "if_call", b'if yes some input \t')
put("ssi_tag", "exec", b'exec "ls%20-l%20/tmp" ')
put("ssi_tag", "else", b'else   ')
put("ssi_tag", "unknown", b'echo var="DATE_LOCAL"')
