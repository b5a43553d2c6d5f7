#!/usr/bin/python3
"""An HTTP/2 server over TLS for tests that can break the protocol on purpose.

It writes raw frames (python3-hyperframe) and codes header blocks with
python3-hpack, so that every frame is ours to choose, however wrong. TLS is
Python's own, offering ALPN "h2" only.

    scripted_h2_server.py --port P --control-port C --cert PEM --key PEM

serves connections on P, each on a thread of its own, as the last script
told. A script is a line sent to C:

    BEHAVIOUR[,BEHAVIOUR...] LOG

The first connection that completes its handshake after the script gets the
first behaviour, the next one the second, and so on; the last one holds for
all later connections. The line is answered "ok", or "error: WHY" when it is
refused. Before the first script every connection gets "none", logged to
standard output.

A behaviour changes the server's first answer on its connection, or its
SETTINGS; every other request is answered plainly (none): status 200,
"content-type: text/plain" and the request's :path as the body.

    none                a plain answer
    goaway_below        GOAWAY whose last stream is below the request's
                        stream, NO_ERROR; the connection stays open
    rst_stream          RST_STREAM INTERNAL_ERROR on the request's stream
    push_promise        PUSH_PROMISE of stream 2 on the request's stream
    unsolicited_data    DATA on the stream after the request's, never opened
    first_not_settings  the server's first frame is a PING, not SETTINGS;
                        nothing follows, not even a SETTINGS acknowledgement
    priority            PRIORITY on the request's stream, then the answer
    informational       two 100 responses, then the answer
    continuation        the answer's header block in a HEADERS frame and two
                        CONTINUATION frames, each cut inside a string
    missing_status      an answer without ":status"
    non_numeric_status  an answer with ":status: abc"
    window_overrun      status 200, then one byte more DATA than the
                        client's stream window (its SETTINGS_INITIAL_WINDOW_SIZE)
    goaway_close        GOAWAY with the request's stream as the last one,
                        ENHANCE_YOUR_CALM and debug data "slow down", then
                        a close
    close_silently      a close, without GOAWAY
    max_streams_1       SETTINGS_MAX_CONCURRENT_STREAMS 1 in the server's
                        SETTINGS; plain answers

Every line of a script's LOG begins "conn=N", the connection's number under
the script. Then:

    conn=N no-h2 alpn=ALPN first=JSON   no "h2" negotiated; the first line the
                                        client sent; the connection is closed
    conn=N read=R recv PREFACE          the client's connection preface
    conn=N read=R recv TYPE stream=S flags=F[ DETAILS]
    conn=N read=R recv FIELDS stream=S JSON   a whole header block, decoded
    conn=N send TYPE stream=S flags=F[ DETAILS]
    conn=N end                          the connection is over

R numbers the reads from the socket, so frames that arrived together share
it; F is "-" or the frame's flag names joined by ",". DETAILS: SETTINGS
NAME=VALUE... in the frame's order; WINDOW_UPDATE increment=I; RST_STREAM
error=NAME; GOAWAY last_stream=L error=NAME debug=JSON; DATA length=N;
PRIORITY depends_on=D weight=W; PUSH_PROMISE promised=P. A connection that
never completes its handshake (a probe for the listening port) leaves no line.
"""

import argparse
import json
import os
import ssl
import sys
import threading

import hpack
from hyperframe import frame as frames

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from scripted_tls_server import serve_scripts  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ERRORS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
          "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
          "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]
SETTINGS = {1: "HEADER_TABLE_SIZE", 2: "ENABLE_PUSH", 3: "MAX_CONCURRENT_STREAMS", 4: "INITIAL_WINDOW_SIZE",
            5: "MAX_FRAME_SIZE", 6: "MAX_HEADER_LIST_SIZE"}
TYPES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE", 6: "PING",
         7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}
BEHAVIOURS = ["none", "goaway_below", "rst_stream", "push_promise", "unsolicited_data", "first_not_settings",
              "priority", "informational", "continuation", "missing_status", "non_numeric_status",
              "window_overrun", "goaway_close", "close_silently", "max_streams_1"]
MAX_FRAME = 16384  # what a client allows before it says otherwise
DEFAULT_WINDOW = 65535


class Ended(Exception):
    """The client closed the connection, or this server means to."""


def error_name(code):
    return ERRORS[code] if code < len(ERRORS) else "0x%x" % code


def describe(frame):
    """TYPE stream=S flags=F[ DETAILS], as the log shows a frame."""
    kind = TYPES.get(frame.type, "0x%x" % frame.type)
    flags = ",".join(sorted(frame.flags)) or "-"
    text = "%s stream=%d flags=%s" % (kind, frame.stream_id, flags)
    details = {
        frames.SettingsFrame: lambda f: " ".join("%s=%d" % (SETTINGS.get(k, hex(k)), v) for k, v in settings_of(f)),
        frames.WindowUpdateFrame: lambda f: "increment=%d" % f.window_increment,
        frames.RstStreamFrame: lambda f: "error=%s" % error_name(f.error_code),
        frames.GoAwayFrame: lambda f: "last_stream=%d error=%s debug=%s" % (
            f.last_stream_id, error_name(f.error_code), json.dumps(f.additional_data.decode("latin-1"))),
        frames.DataFrame: lambda f: "length=%d" % len(f.data),
        frames.PriorityFrame: lambda f: "depends_on=%d weight=%d" % (f.depends_on, f.stream_weight + 1),
        frames.PushPromiseFrame: lambda f: "promised=%d" % f.promised_stream_id,
    }.get(type(frame))
    detail = details(frame) if details else ""
    return text + (" " + detail if detail else "")


def settings_of(frame):
    """A SETTINGS frame's entries in their order on the wire, repeats kept
    (the library keeps them in a dict)."""
    body = frame.serialize_body()
    return [(int.from_bytes(body[i:i + 2], "big"), int.from_bytes(body[i + 2:i + 6], "big"))
            for i in range(0, len(body) - 5, 6)]


def parse(header, body):
    """The frame of a 9-byte header and its payload."""
    frame, _ = frames.Frame.parse_frame_header(memoryview(header))
    frame.parse_body(memoryview(body))
    return frame


def with_fields(frame, fields):
    """`frame`, ending a header block of `fields`, which the log then shows."""
    frame.fields = fields
    return frame


class Script:
    """How the connections after it are served, and where their lines go."""

    def __init__(self, behaviours=("none",), log=None):
        self.behaviours = list(behaviours)
        self.out = open(log, "w", encoding="utf-8") if log else sys.stdout
        self.connections = 0
        self.lock = threading.Lock()

    @classmethod
    def parse(cls, line):
        """The script of a control line; ValueError tells why it is refused."""
        words = line.rstrip("\r\n").split(" ", 1)
        if len(words) != 2:
            raise ValueError("a script is BEHAVIOUR[,BEHAVIOUR...] LOG")
        behaviours = words[0].split(",")
        for behaviour in behaviours:
            if behaviour not in BEHAVIOURS:
                raise ValueError("unknown: " + behaviour)
        return cls(behaviours, words[1])

    def next_connection(self):
        """The number and behaviour of a connection that just came."""
        with self.lock:
            self.connections += 1
            n = self.connections
        return n, self.behaviours[min(n, len(self.behaviours)) - 1]

    def write(self, connection, text):
        with self.lock:
            self.out.write("conn=%d %s\n" % (connection, text))
            self.out.flush()


class Connection:
    def __init__(self, sock, script):
        self.sock, self.script = sock, script
        self.number, self.behaviour = script.next_connection()
        self.received, self.reads = b"", 0
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.client_window = DEFAULT_WINDOW
        self.answered = 0

    def note(self, text):
        self.script.write(self.number, text)

    def run(self):
        try:
            if self.sock.selected_alpn_protocol() != "h2":
                self.refuse()
            self.serve()
        except (Ended, OSError):
            pass
        except Exception as why:  # a frame or block that cannot be read
            self.note("error %s" % json.dumps("%s: %s" % (type(why).__name__, why)))
        finally:
            self.note("end")
            self.sock.close()

    def refuse(self):
        first = self.read_line()
        self.note("no-h2 alpn=%s first=%s" % (self.sock.selected_alpn_protocol(), json.dumps(first)))
        raise Ended()

    def read_line(self):
        while b"\n" not in self.received:
            more = self.sock.recv(65536)
            if not more:
                break
            self.received += more
        return self.received.split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")

    def take(self, n):
        while len(self.received) < n:
            more = self.sock.recv(65536)
            if not more:
                raise Ended()
            self.reads += 1
            self.received += more
        data, self.received = self.received[:n], self.received[n:]
        return data

    def read_frame(self):
        header = self.take(9)
        frame = parse(header, self.take(int.from_bytes(header[:3], "big")))
        self.note("read=%d recv %s" % (self.reads, describe(frame)))
        return frame

    def send(self, *sent):
        for frame in sent:
            self.note("send " + describe(frame))
            if hasattr(frame, "fields"):
                self.note("send FIELDS stream=%d %s" % (frame.stream_id, json.dumps(frame.fields)))
        self.sock.sendall(b"".join(frame.serialize() for frame in sent))

    def close(self):
        """A clean close of TLS and TCP."""
        self.sock = self.sock.unwrap()
        raise Ended()

    def serve(self):
        preface = self.take(len(PREFACE))
        self.note("read=%d recv %s" % (self.reads, "PREFACE" if preface == PREFACE else json.dumps(
            preface.decode("latin-1"))))
        if preface != PREFACE:
            raise Ended()
        self.send(frames.PingFrame(0, opaque_data=b"scripted") if self.behaviour == "first_not_settings"
                  else frames.SettingsFrame(0, settings=self.settings()))
        while True:
            self.take_frame(self.read_frame())

    def settings(self):
        """The entries of the server's SETTINGS."""
        return {frames.SettingsFrame.MAX_CONCURRENT_STREAMS: 1} if self.behaviour == "max_streams_1" else {}

    def take_frame(self, frame):
        if self.behaviour == "first_not_settings":
            # Nothing follows the PING, not even an acknowledgement: a frame
            # sent while the client ends the connection would race with its
            # GOAWAY.
            return
        if isinstance(frame, frames.SettingsFrame) and "ACK" not in frame.flags:
            for key, value in settings_of(frame):
                if key == 4:
                    self.client_window = value
            self.send(frames.SettingsFrame(0, flags=["ACK"]))
        elif isinstance(frame, frames.PingFrame) and "ACK" not in frame.flags:
            self.send(frames.PingFrame(0, flags=["ACK"], opaque_data=frame.opaque_data))
        elif isinstance(frame, frames.HeadersFrame):
            fields = self.header_block(frame)
            self.answered += 1
            self.answer(frame.stream_id, dict(fields)[":path"], self.behaviour if self.answered == 1 else "none")

    def header_block(self, frame):
        """The decoded fields of the block that `frame` begins."""
        block = frame.data
        while "END_HEADERS" not in frame.flags:
            frame = self.read_frame()
            if not isinstance(frame, frames.ContinuationFrame):
                raise Ended()
            block += frame.data
        fields = [(name.decode("latin-1"), value.decode("latin-1")) for name, value in
                  self.decoder.decode(block, raw=True)]
        self.note("read=%d recv FIELDS stream=%d %s" % (self.reads, frame.stream_id, json.dumps(fields)))
        return fields

    # Answers.

    def headers(self, stream, fields):
        return with_fields(frames.HeadersFrame(stream, data=self.encoder.encode(fields), flags=["END_HEADERS"]),
                           fields)

    def plain(self, stream, path, status="200"):
        body = path.encode()
        fields = [(":status", status)] if status else []
        fields += [("content-type", "text/plain"), ("content-length", str(len(body)))]
        return [self.headers(stream, fields), frames.DataFrame(stream, data=body, flags=["END_STREAM"])]

    def answer(self, stream, path, behaviour):
        getattr(self, "answer_" + behaviour)(stream, path)

    def answer_none(self, stream, path):
        self.send(*self.plain(stream, path))

    def answer_goaway_below(self, stream, path):
        self.send(frames.GoAwayFrame(0, last_stream_id=max(stream - 2, 0), error_code=0))

    def answer_rst_stream(self, stream, path):
        self.send(frames.RstStreamFrame(stream, error_code=ERRORS.index("INTERNAL_ERROR")))

    def answer_push_promise(self, stream, path):
        pushed = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"), (":path", "/pushed")]
        self.send(with_fields(frames.PushPromiseFrame(stream, promised_stream_id=2, data=self.encoder.encode(pushed),
                                                      flags=["END_HEADERS"]), pushed))

    def answer_unsolicited_data(self, stream, path):
        self.send(frames.DataFrame(stream + 2, data=b"stray", flags=["END_STREAM"]))

    def answer_priority(self, stream, path):
        self.send(frames.PriorityFrame(stream, depends_on=0, stream_weight=15), *self.plain(stream, path))

    def answer_informational(self, stream, path):
        self.send(self.headers(stream, [(":status", "100")]), self.headers(stream, [(":status", "100")]),
                  *self.plain(stream, path))

    def answer_continuation(self, stream, path):
        head, body = self.plain(stream, path)
        # Never indexed, so that the cuts fall inside literal strings.
        fields = [(":status", "200", True), ("x-split", "across three frames", True)]
        block = self.encoder.encode(fields)
        third = len(block) // 3
        last = frames.ContinuationFrame(stream, data=block[2 * third:], flags=["END_HEADERS"])
        self.send(frames.HeadersFrame(stream, data=block[:third]),
                  frames.ContinuationFrame(stream, data=block[third:2 * third]),
                  with_fields(last, [field[:2] for field in fields]), body)

    def answer_missing_status(self, stream, path):
        self.send(*self.plain(stream, path, status=None))

    def answer_non_numeric_status(self, stream, path):
        self.send(*self.plain(stream, path, status="abc"))

    def answer_window_overrun(self, stream, path):
        sent = [self.headers(stream, [(":status", "200"), ("content-type", "application/octet-stream")])]
        left = self.client_window + 1
        while left > 0:
            size = min(left, MAX_FRAME)
            sent.append(frames.DataFrame(stream, data=b"w" * size))
            left -= size
        self.send(*sent)

    def answer_goaway_close(self, stream, path):
        self.send(frames.GoAwayFrame(0, last_stream_id=stream, error_code=ERRORS.index("ENHANCE_YOUR_CALM"),
                                     additional_data=b"slow down"))
        self.close()

    def answer_close_silently(self, stream, path):
        self.close()

    def answer_max_streams_1(self, stream, path):
        self.answer_none(stream, path)


def serve(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])

    def serve_one(sock, script):
        threading.Thread(target=handshake_and_serve, args=(context, sock, script), daemon=True).start()

    serve_scripts(args, Script(), serve_one)


def handshake_and_serve(context, sock, script):
    sock.settimeout(60)
    try:
        secured = context.wrap_socket(sock, server_side=True)
    except (OSError, ssl.SSLError):
        sock.close()
        return
    Connection(secured, script).run()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    serve(parser.parse_args())


if __name__ == "__main__":
    main()
