"""A scripted MongoDB peer on top of mockupdb.

    mock = MockMongo(max_wire_version=13).run()     # handshake and ping answered for you
    svc = start_service({"DB": mock.uri})
    fut = in_background(svc.get, "/currency?date=20261215")
    find = mock.receives_command("find")            # blocks (bounded) for the next command
    find["filter"]                                  # OrderedDict; int64 shows as bson.int64.Int64
    find.raw_doc                                    # the exact BSON bytes of the command body
    reply_cursor(find, [doc1], cursor_id=42)        # firstBatch, more to come
    reply_cursor(mock.receives_command("getMore"), [doc2])   # nextBatch, cursor 0
    find.command_err(code=2, errmsg="boom")         # or an error reply (ok: 0)
    reply_raw(find, cursor_bytes("test.valute", [b"...corrupt bson..."]))

MockReplicaSet(3) runs several members that answer hello with setName/hosts/primary; members
may carry tags, answer hello late (their round-trip time) and change roles (`step_down`).
MockRouters(2) runs query routers of a sharded cluster (hello with msg "isdbgrid").
A member or router can go silent (`go_silent`: it takes every request and answers none) and
answer every find with a record that names it (`answer_finds`).

Requests that an autoresponder answers never reach receives_command(); every request
is still listed in `history` (a snapshot is safe to read from any thread).
"""
import datetime
import socket
import struct
import threading
import time

import bson
import mockupdb
from bson.int64 import Int64

HANDSHAKE_COMMANDS = ("hello", "ismaster")  # "isMaster" matches case-insensitively
QUIET_COMMANDS = ("buildinfo", "endsessions", "getlasterror", "getparameter")
OP_MSG = 2013
OP_REPLY = 1
_HEADER = struct.Struct("<iiii")


def _receive_request(client, server):
    # mockupdb decodes a request into dicts and forgets its bytes; tests of exact BSON types
    # and of what was sent need the bytes, and every request (autoresponded ones too).
    header = mockupdb.mock_server_receive(client, 16)
    length, request_id, _, opcode = _HEADER.unpack(header)
    body = mockupdb.mock_server_receive(client, length - 16)
    if opcode not in mockupdb.OPCODES:
        raise NotImplementedError(f"cannot unpack opcode {opcode}")
    request = mockupdb.OPCODES[opcode].unpack(body, client, server, request_id)
    request.raw = header + body
    request.raw_doc = _first_section(body) if opcode == OP_MSG else None
    record = getattr(server, "record_request", None)
    if record:
        record(request)
    return request


def _first_section(body):
    """Bytes of the body document (section kind 0) of an OP_MSG body."""
    pos = 4  # flag bits
    while pos < len(body):
        kind = body[pos]
        (size,) = struct.unpack_from("<i", body, pos + 1)
        if kind == 0:
            return body[pos + 1:pos + 1 + size]
        pos += 1 + size
    return None


mockupdb.mock_server_receive_request = _receive_request


class _RecordingMockupDB(mockupdb.MockupDB):
    def __init__(self, port=None, **kwargs):
        super().__init__(port=port, **kwargs)
        # Bind IPv4 loopback only ("localhost" could be ::1 for the service).
        self._address = ("127.0.0.1", port)
        self._history = []
        self._history_lock = threading.Lock()

    def record_request(self, request):
        with self._history_lock:
            self._history.append(request)

    def history(self):
        with self._history_lock:
            return list(self._history)


class MockMongo:
    """One scripted server. `hello_fields` are merged into the handshake answer."""

    def __init__(self, max_wire_version=13, min_wire_version=0, hello_fields=None,
                 auto_ping=True, request_timeout=10, port=None, round_trip=0.0, name=None):
        self.max_wire_version = max_wire_version
        self.min_wire_version = min_wire_version
        self.hello_fields = dict(hello_fields or {})
        self.round_trip = round_trip  # seconds every hello answer waits: the measured latency
        self.name = name
        self.hellos_answered = 0  # hello and legacy hello answers sent so far
        self._silence = None
        self.server = _RecordingMockupDB(port=port, request_timeout=request_timeout)
        self._quiet = self.server.autoresponds(self._answer_quiet)
        self.ping_responder = self.server.autoresponds("ping") if auto_ping else None
        self._handshake = self.server.autoresponds(self._answer_handshake)

    def run(self):
        self.server.run()
        return self

    def stop(self):
        # mockupdb's accept loop polls once a second; a connection wakes it, and it ends at
        # once when it sees the server stopped, so stopping takes milliseconds, not a second.
        self.server._stopped = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            self.server._accept_thread.join(2)  # before stop() lists the connection threads
        except (OSError, AttributeError):
            pass
        self.server.stop()

    def __enter__(self):
        return self.run()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self.server.port

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def uri(self):
        return f"mongodb://{self.address}/"

    def hello_document(self):
        doc = {
            "ismaster": True,
            "isWritablePrimary": True,
            "helloOk": True,
            "maxBsonObjectSize": 16 * 1024 * 1024,
            "maxMessageSizeBytes": 48000000,
            "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.now(datetime.timezone.utc),
            "logicalSessionTimeoutMinutes": 30,
            "connectionId": 1,
            "minWireVersion": self.min_wire_version,
            "maxWireVersion": self.max_wire_version,
            "readOnly": False,
        }
        doc.update(self.hello_fields)
        return doc

    def _answer_handshake(self, request):
        if _name(request) not in HANDSHAKE_COMMANDS:
            return False
        if self.round_trip:
            time.sleep(self.round_trip)  # this connection's thread only
        replied = request.replies(self.hello_document())
        self.hellos_answered += 1
        return replied

    def _answer_quiet(self, request):
        if _name(request) not in QUIET_COMMANDS:
            return False
        extra = {"version": "6.0.0", "versionArray": [6, 0, 0, 0]} if _name(request) == "buildinfo" else {}
        return request.replies(extra)

    # --- scripting -------------------------------------------------------------------------
    def answer_finds(self, record=None):
        """Answer every find at once with one record (default: a USD record whose _id is this
        server's name, so an HTTP answer tells which server read it)."""
        doc = record or {"_id": self.name or self.address, "char_code": "USD", "value": 1.0}
        return self.server.autoresponds(
            lambda r: _name(r) == "find" and reply_cursor(r, [doc]))

    def go_silent(self):
        """From now on take every request, hello included, and answer none: a server that
        hangs (its connections stay open and new ones are accepted)."""
        if self._silence is None:
            self._silence = self.server.autoresponds(lambda r: True)

    def answer_again(self):
        if self._silence is not None:
            self._silence.cancel()
            self._silence = None

    def receives(self, *matchers, timeout=10):
        """The next request that no autoresponder took; AssertionError if none in `timeout`."""
        return self.server.receives(*matchers, timeout=timeout)

    def receives_command(self, name, timeout=10):
        """The next unanswered request, asserted to be the command `name` (any letter case)."""
        request = self.server.receives(timeout=timeout)
        if request is None:
            raise AssertionError("mock server stopped while waiting for a request")
        if _name(request) != name.lower():
            raise AssertionError(f"expected command {name!r}, got {request!r}")
        return request

    def driver_version(self):
        """(major, minor) of the client's driver, from the metadata of its first handshake:
        for texts and checks of the driver that the service passes on as they are."""
        for request in self.server.history():
            if _name(request) in HANDSHAKE_COMMANDS and "client" in request.doc:
                version = request.doc["client"]["driver"]["version"]
                return tuple(int(part) for part in version.split(".")[:2])
        raise AssertionError("no handshake with the client's metadata was received")

    def history(self, name=None):
        """Every request received so far, or only the commands called `name`."""
        requests = self.server.history()
        return requests if name is None else [r for r in requests if _name(r) == name.lower()]


class _MockGroup:
    """Several scripted servers run, stopped and scripted together (`members`)."""

    def run(self):
        for m in self.members:
            m.run()
        return self

    def stop(self):
        _stop_all(self.members)

    def answer_finds(self):
        for m in self.members:
            m.answer_finds()


class MockReplicaSet(_MockGroup):
    """Members that describe one replica set; `primary` is an index or None (no primary).
    `tags` gives each member's tag document (None: no tags) and `round_trips` each member's
    hello delay in seconds; members are named m0, m1, ... (see MockMongo.answer_finds)."""

    def __init__(self, members=3, set_name="rs0", primary=0, tags=None, round_trips=None,
                 **member_kwargs):
        self.set_name = set_name
        self.primary = primary
        self.tags = list(tags or [None] * members)
        delays = list(round_trips or [0.0] * members)
        self.members = [MockMongo(name=f"m{i}", round_trip=delays[i], **member_kwargs)
                        for i in range(members)]
        self._lock = threading.Lock()
        self._election = 1
        for index, member in enumerate(self.members):
            member.hello_document = self._hello_for(index, member.hello_document)

    def _hello_for(self, index, base):
        def hello():
            doc = base()
            with self._lock:
                primary, election = self.primary, self._election
            is_primary = index == primary
            hosts = [m.address for m in self.members]
            doc.update({
                "setName": self.set_name,
                "setVersion": 1,
                "hosts": hosts,
                "me": hosts[index],
                "ismaster": is_primary,
                "isWritablePrimary": is_primary,
                "secondary": not is_primary,
            })
            if primary is not None:
                doc["primary"] = hosts[primary]
                doc["electionId"] = bson.ObjectId(f"{election:024x}")
            if self.tags[index] is not None:
                doc["tags"] = dict(self.tags[index])
            return doc
        return hello

    def answer_finds(self):
        """Each member answers a find with a record that names it (MockMongo.answer_finds), as
        a real member does: one that is not primary refuses a find that does not let a
        secondary answer (no "$readPreference", or mode primary) with "not primary and
        secondaryOk=false". `finds_seen` lists every find as (member, whether it was primary
        then, the mode the find asked for)."""
        self.finds_seen = []
        for index, member in enumerate(self.members):
            member.server.autoresponds(self._find_responder(index, member))

    def _find_responder(self, index, member):
        record = {"_id": member.name, "char_code": "USD", "value": 1.0}

        def respond(request):
            if _name(request) != "find":
                return False
            mode = dict(request.doc.get("$readPreference") or {}).get("mode", "primary")
            with self._lock:
                primary = index == self.primary
                self.finds_seen.append((member.name, primary, mode))
            if not primary and mode == "primary":
                return request.command_err(code=13435, errmsg="not primary and secondaryOk=false")
            return reply_cursor(request, [record])
        return respond

    def step_down(self, new_primary):
        """Another member (an index, or None for none) is primary from now on: every member's
        hello says so, as after an election (a newer electionId)."""
        with self._lock:
            self.primary = new_primary
            self._election += 1

    @property
    def uri(self):
        hosts = ",".join(m.address for m in self.members)
        return f"mongodb://{hosts}/?replicaSet={self.set_name}"


class MockRouters(_MockGroup):
    """Query routers of one sharded cluster: each answers hello with msg "isdbgrid" and no
    replica set fields; named r0, r1, ..."""

    def __init__(self, routers=2, **kwargs):
        fields = {"msg": "isdbgrid", **kwargs.pop("hello_fields", {})}
        self.members = [MockMongo(name=f"r{i}", hello_fields=fields, **kwargs)
                        for i in range(routers)]

    @property
    def uri(self):
        return "mongodb://" + ",".join(m.address for m in self.members) + "/"


def _stop_all(servers):
    """Stops servers at once."""
    threads = [threading.Thread(target=m.stop) for m in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)


def _name(request):
    name = getattr(request, "command_name", None)
    return name.lower() if request.is_command and name else None


# --- replies -------------------------------------------------------------------------------
def namespace(request):
    """'db.collection' that a find or getMore request addresses."""
    coll = request.doc.get("find") or request.doc.get("collection")
    return f"{request.doc.get('$db', request.namespace)}.{coll}"


def reply_cursor(request, docs, cursor_id=0):
    """Answer a find (firstBatch) or getMore (nextBatch); a non-zero cursor_id means more."""
    batch = "nextBatch" if _name(request) == "getmore" else "firstBatch"
    return request.replies({
        "cursor": {"id": Int64(cursor_id), "ns": namespace(request), batch: list(docs)},
        "ok": 1.0,
    })


class _RawReply(mockupdb.OpMsgReply):
    def __init__(self, raw_doc):
        super().__init__({})
        self._raw_doc = bytes(raw_doc)

    def reply_bytes(self, request):
        if request.opcode == OP_MSG:
            data = struct.pack("<IB", 0, 0) + self._raw_doc
            opcode = OP_MSG
        else:  # legacy OP_QUERY: one-document OP_REPLY
            data = struct.pack("<iqii", 0, 0, 0, 1) + self._raw_doc
            opcode = OP_REPLY
        return _HEADER.pack(16 + len(data), 1, request.request_id, opcode) + data


def reply_raw(request, raw_doc):
    """Answer with these exact bytes as the reply document (may be malformed BSON)."""
    return request.replies(_RawReply(raw_doc))


def cursor_bytes(ns, raw_docs, cursor_id=0, batch="firstBatch"):
    """BSON bytes of {cursor: {id, ns, <batch>: [raw_docs...]}, ok: 1.0}, docs copied verbatim."""
    items = b"".join(_element(0x03, str(i), d) for i, d in enumerate(raw_docs))
    cursor = _document(
        _element(0x12, "id", struct.pack("<q", cursor_id))
        + _element(0x02, "ns", _string(ns))
        + _element(0x04, batch, _document(items)))
    return _document(_element(0x03, "cursor", cursor) + _element(0x01, "ok", struct.pack("<d", 1.0)))


def encode(doc):
    """BSON bytes of a mapping (for building documents to corrupt)."""
    return bson.BSON.encode(doc)


def _document(elements):
    return struct.pack("<i", len(elements) + 5) + elements + b"\x00"


def _element(kind, key, value):
    return bytes([kind]) + key.encode() + b"\x00" + value


def _string(text):
    data = text.encode() + b"\x00"
    return struct.pack("<i", len(data)) + data
