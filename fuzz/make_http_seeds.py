#!/usr/bin/env python3
"""Writes the hand-made seeds of http1_fuzz and http2_fuzz into fuzz/corpus/http1 and
fuzz/corpus/http2.

Each seed is the run byte of fuzz/http_harness.h and the bytes a client sends. HTTP/2 header
blocks are packed by hand as HPACK literals without indexing (no Huffman coding).

Usage: fuzz/make_http_seeds.py   (from anywhere; rewrites the named seeds, keeps the rest)
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
KEY = "Bearer k3y-for-ws-0042"
BATCH = b'[{"EventID":4624,"Channel":"Security","@timestamp":"2024-03-01T10:00:00Z"},{"x":1}]'

# Run byte: storage outcome (bits 0-1), Loki (bit 2), shutdown halfway (bit 3), write size
# (bits 4-7, an index into the harness's table: 1 is one byte at a time, 7 is 24 bytes).
WHOLE, LOKI, SHUTDOWN = 0x00, 0x04, 0x08
BULK_FAILS, HEARTBEAT_FAILS, LOKI_FAILS = 0x01, 0x02, 0x03


def bytes1(text):
    return text.encode() if isinstance(text, str) else text


def write(folder, name, run, payload):
    path = os.path.join(ROOT, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(bytes([run]) + payload)


def request(method, target, headers=(), body=b"", version="1.1"):
    lines = [f"{method} {target} HTTP/{version}", "Host: ingest.example.com"]
    lines += [f"{n}: {v}" for n, v in headers]
    if body and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunked(body, size=10):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def http1():
    auth = [("Authorization", KEY)]
    events = request("POST", "/v1/events", auth, BATCH)
    seeds = {
        "health": (WHOLE, request("GET", "/v1/health")),
        "events": (WHOLE, events),
        "events_bytewise": (0x10, events),
        "events_loki_24": (LOKI | 0x70, events),
        "events_bulk_fails": (BULK_FAILS, events),
        "events_loki_fails": (LOKI | LOKI_FAILS, events),
        "events_chunked_continue": (0x50, request(
            "POST", "/v1/events",
            auth + [("Transfer-Encoding", "chunked"), ("Expect", "100-continue")],
            chunked(BATCH))),
        "events_null_body": (WHOLE, request("POST", "/v1/events", auth, b"null")),
        "events_bad_json": (WHOLE, request("POST", "/v1/events", auth, b"[1,2]")),
        "events_unauthorized": (WHOLE, request("POST", "/v1/events", [], BATCH)),
        "events_get": (WHOLE, request("GET", "/v1/events", auth)),
        "events_too_large": (WHOLE, request(
            "POST", "/v1/events", auth + [("Content-Length", "10485761")], b"[")),
        "events_short_body": (WHOLE, request(
            "POST", "/v1/events", auth + [("Content-Length", "100")], b"[{}")),
        "heartbeat": (WHOLE, request("PUT", "/v1/heartbeat", auth)),
        "heartbeat_fails": (HEARTBEAT_FAILS, request("POST", "/v1/heartbeat", auth)),
        "pipelined_shutdown": (SHUTDOWN | 0x80, request("GET", "/v1/health") + events +
                               request("GET", "/v1/heartbeat", auth) +
                               request("GET", "/v1/health", [("Connection", "close")])),
        "head_health": (WHOLE, request("HEAD", "/v1/health") + request("GET", "/v1/health")),
        "unclean_path": (WHOLE, request("GET", "/v1/../v1//health?x=1")),
        "unknown_path": (WHOLE, request("GET", "/%2e%2E/x")),
        "http10": (WHOLE, request("GET", "/v1/health", version="1.0")),
        "bad_request_line": (WHOLE, b"GET /v1/health HTTP/9\r\n\r\n"),
        "bad_target": (WHOLE, b"GET v1/health HTTP/1.1\r\nHost: x\r\n\r\n"),
    }
    for name, (run, payload) in seeds.items():
        write("http1", name, run, payload)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 3, 4, 6, 7, 8, 9)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def block(headers):
    out = b""
    for name, value in headers:
        name, value = bytes1(name), bytes1(value)
        out += b"\x00" + hpack_int(len(name), 7, 0) + name + hpack_int(len(value), 7, 0) + value
    return out


def req(method, path, extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", "ingest.example.com"),
            (":path", path)] + list(extra)


def headers(stream, fields, end_stream):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block(fields))


def http2():
    start = PREFACE + frame(SETTINGS, 0, 0)
    auth = [("authorization", KEY), ("content-type", "application/json")]
    events = (headers(3, req("POST", "/v1/events", auth + [("content-length", str(len(BATCH)))]),
                      False) + frame(DATA, 0, 3, BATCH[:20]) + frame(DATA, END_STREAM, 3, BATCH[20:]))
    health = headers(1, req("GET", "/v1/health"), True)
    split = block(req("GET", "/v1/health"))
    seeds = {
        "health": (WHOLE, start + health),
        "health_and_events": (WHOLE, start + health + events),
        "events_bytewise": (0x10, start + events),
        "events_loki_24": (LOKI | 0x70, start + events),
        "events_bulk_fails": (BULK_FAILS, start + events),
        "events_no_length": (WHOLE, start + headers(1, req("POST", "/v1/events", auth), False) +
                             frame(DATA, END_STREAM, 1, BATCH)),
        "events_unauthorized": (WHOLE, start + headers(1, req("POST", "/v1/events"), False) +
                                frame(DATA, END_STREAM, 1, BATCH)),
        "events_reset_by_client": (0x80, start + headers(1, req("POST", "/v1/events", auth),
                                                         False) +
                                   frame(DATA, 0, 1, BATCH[:10]) +
                                   frame(RST_STREAM, 0, 1, struct.pack(">I", 8))),
        "heartbeat_fails": (HEARTBEAT_FAILS, start + headers(
            1, req("PUT", "/v1/heartbeat", auth), True)),
        "head_and_unknown": (WHOLE, start + headers(1, req("HEAD", "/v1/health"), True) +
                             headers(3, req("GET", "/nope?x"), True) +
                             headers(5, req("GET", "/v1//health"), True)),
        "continuation": (WHOLE, start + frame(HEADERS, END_STREAM, 1, split[:9]) +
                         frame(CONTINUATION, END_HEADERS, 1, split[9:])),
        "settings_ping_window": (WHOLE, PREFACE + frame(SETTINGS, 0, 0, struct.pack(
            ">HIHI", 4, 65535, 5, 16384)) + frame(SETTINGS, ACK, 0) +
                                 frame(PING, 0, 0, b"12345678") +
                                 frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)) + health),
        "shutdown_mid_body": (SHUTDOWN | 0x90, start + health + events),
        "goaway_from_client": (WHOLE, start + health + frame(GOAWAY, 0, 0, struct.pack(
            ">II", 0, 0))),
        "bad_preface": (WHOLE, b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + frame(SETTINGS, 0, 0)),
    }
    for name, (run, payload) in seeds.items():
        write("http2", name, run, payload)


if __name__ == "__main__":
    http1()
    http2()
