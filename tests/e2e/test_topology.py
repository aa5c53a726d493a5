"""Which server a lookup reaches in a replica set and a sharded cluster, and what happens to
lookups and to everything else the service serves when that topology changes under it.

Scripted members answer every find with one record whose id names them (m0, m1, ... in a
replica set, r0, r1 for routers), so an answer tells which member read it; each member's own
history confirms it. In every fault, 404 probes on kept connections spread over all I/O loops
run meanwhile: they must all be answered, and their worst time is listed at the end of the run.
"""
import asyncio
import json
import os
import re
import signal
import time

import pytest
from mockupdb import go

from support import mock_mongo as mock, net
from support.probes import Probes

LOOKUP = "/currency?char_code=USD"
# The worst 404 probe a fault may cost. Generous on purpose: this catches a loop that waits on
# the database (seconds), not a slow answer; the measured figure is printed and benchmarked.
# Sanitizer builds run several times slower, and so does everything a loop does.
PROBE_BOUND_MS = 2000 if os.environ.get("CURRENCY_SANITIZED") == "1" else 500
# What a lookup answers when its socket to a server fails or times out.
NETWORK_FAILURE = re.compile(
    r"socket|connection|stream|failed to (send|read|connect)|timed? ?out|refused|reset|closed"
    r"|no reachable servers|context canceled", re.IGNORECASE)


def lookup(svc, timeout=40):
    """(status, the id of the one record answered, or the failure's text)."""
    resp = svc.get(LOOKUP, timeout=timeout)
    body = resp.json()
    if resp.status == 200:
        records = body["currency"]
        assert len(records) == 1, body
        return 200, records[0]["id"]
    return resp.status, body["message"]


def finds(cluster):
    """{member name: number of finds it received}."""
    return {m.name: len(m.history("find")) for m in cluster.members}


def discovered(cluster):
    """Waits until every member has answered the service a hello: the rules choose among the
    servers known, so a member not yet heard of is rightly passed over."""
    net.wait_until(lambda: all(m.hellos_answered for m in cluster.members), 15,
                   what="every member to answer a hello")
    time.sleep(0.2)  # for the answer to reach the service's view of the topology


def check_probes(probes):
    result = probes.result
    assert not result.failures, result.failures
    assert result.answered == result.sent and result.answered > 0, result
    assert result.worst_ms < PROBE_BOUND_MS, (
        f"a 404 waited {result.worst_ms:.0f} ms while lookups waited on the database")


# --- read modes against a replica set ----------------------------------------------------------
# m0 is the primary unless the case says there is none.
TAGS = [{"dc": "ny", "rack": "1"}, {"dc": "ny", "rack": "2"}, {"dc": "sf"}]
SLOW = 0.15  # a hello round trip well outside the 15 ms latency window

READ_MODES = [
    # (case, connection string options, primary, round trips, members allowed)
    ("primary", "", 0, None, {"m0"}),
    ("primaryPreferred", "readPreference=primaryPreferred", 0, None, {"m0"}),
    ("primaryPreferred: tags do not apply to the primary",
     "readPreference=primaryPreferred&readPreferenceTags=dc:sf", 0, None, {"m0"}),
    ("primaryPreferred without a primary: a secondary with the tags",
     "readPreference=primaryPreferred&readPreferenceTags=dc:sf", None, None, {"m2"}),
    ("secondary", "readPreference=secondary", 0, None, {"m1", "m2"}),
    ("secondary: tags of one member", "readPreference=secondary&readPreferenceTags=dc:sf",
     0, None, {"m2"}),
    ("secondary: tags the primary carries too",
     "readPreference=secondary&readPreferenceTags=dc:ny", 0, None, {"m1"}),
    ("secondary: every tag of a set", "readPreference=secondary&readPreferenceTags=dc:ny,rack:1",
     None, None, {"m0"}),
    ("secondary: the first set that matches",
     "readPreference=secondary&readPreferenceTags=dc:mars&readPreferenceTags=dc:sf"
     "&readPreferenceTags=dc:ny", 0, None, {"m2"}),
    ("secondary: the nearer one", "readPreference=secondary", 0, [0, SLOW, 0], {"m2"}),
    ("secondaryPreferred", "readPreference=secondaryPreferred", 0, None, {"m1", "m2"}),
    ("secondaryPreferred: the primary when no secondary matches",
     "readPreference=secondaryPreferred&readPreferenceTags=dc:mars", 0, None, {"m0"}),
    ("secondaryPreferred: every tag of a set",
     "readPreference=secondaryPreferred&readPreferenceTags=rack:2,dc:ny", 0, None, {"m1"}),
    ("nearest: tags", "readPreference=nearest&readPreferenceTags=dc:ny", 0, None, {"m0", "m1"}),
    ("nearest: tags only the primary carries", "readPreference=nearest&readPreferenceTags=rack:1",
     0, None, {"m0"}),
    ("nearest: the latency window", "readPreference=nearest", 0, [SLOW, 0, SLOW], {"m1"}),
]


@pytest.mark.parametrize("options, primary, round_trips, allowed",
                         [case[1:] for case in READ_MODES], ids=[case[0] for case in READ_MODES])
def test_read_mode_reaches_a_member_it_allows(mock_replica_set, start_service, options, primary,
                                              round_trips, allowed):
    rs = mock_replica_set(members=3, primary=primary, tags=TAGS, round_trips=round_trips)
    rs.answer_finds()
    svc = start_service({"DB": rs.uri + ("&" + options if options else "")}, timeout=30)
    discovered(rs)
    answered = [lookup(svc) for _ in range(4)]
    assert all(status == 200 for status, _ in answered), answered
    assert {member for _, member in answered} <= allowed, answered
    received = finds(rs)
    assert sum(received.values()) == 4 and all(
        n == 0 for name, n in received.items() if name not in allowed), received


# --- a sharded cluster's routers ---------------------------------------------------------------
ROUTER_MODES = [
    # (connection string options, what the find tells the router: None = primary, its default)
    ("", None),
    ("readPreference=primaryPreferred", {"mode": "primaryPreferred"}),
    ("readPreference=secondary", {"mode": "secondary"}),
    ("readPreference=secondaryPreferred", {"mode": "secondaryPreferred"}),
    ("readPreference=secondaryPreferred&readPreferenceTags=dc:sf",
     {"mode": "secondaryPreferred", "tags": [{"dc": "sf"}]}),
    ("readPreference=nearest&readPreferenceTags=dc:ny,rack:1&readPreferenceTags=dc:sf",
     {"mode": "nearest", "tags": [{"dc": "ny", "rack": "1"}, {"dc": "sf"}]}),
]


@pytest.mark.parametrize("options, read_preference", ROUTER_MODES,
                         ids=[o.replace("readPreference", "") or "primary" for o, _ in ROUTER_MODES])
def test_lookups_go_through_a_router_with_the_read_mode(mock_routers, start_service, options,
                                                        read_preference):
    cluster = mock_routers(routers=2)
    cluster.answer_finds()
    svc = start_service({"DB": cluster.uri + ("?" + options if options else "")}, timeout=30)
    discovered(cluster)
    answered = [lookup(svc) for _ in range(3)]
    assert all(status == 200 and member in ("r0", "r1") for status, member in answered), answered
    sent = [f.doc for m in cluster.members for f in m.history("find")]
    assert len(sent) == 3
    for find in sent:
        # Without $readPreference a router reads from each shard's primary.
        got = find.get("$readPreference")
        if read_preference is None:
            assert got in (None, {"mode": "primary"}), find
        else:
            assert got is not None and dict(got) == read_preference, find


# --- faults ------------------------------------------------------------------------------------
def test_primary_that_steps_down_is_replaced_after_rediscovery(mock_replica_set, start_service):
    rs = mock_replica_set(members=3, primary=0)
    rs.answer_finds()
    svc = start_service({"DB": rs.uri}, timeout=30)
    assert lookup(svc) == (200, "m0")

    with Probes(svc, "a primary steps down") as probes:
        # An election the service has not heard of yet: the old primary refuses the next find.
        rs.step_down(1)
        rs.members[0].server.autoresponds(
            lambda r: mock._name(r) == "find" and r.command_err(code=10107, errmsg="not primary"))
        assert lookup(svc) == (500, "not primary")

        deadline = time.monotonic() + 25  # rediscovery; at the latest the next 10 s heartbeat
        meanwhile = []
        while (answer := lookup(svc)) != (200, "m1"):
            assert answer == (500, "not primary") or (
                answer[0] == 500 and NETWORK_FAILURE.search(answer[1])), answer
            meanwhile.append(answer)
            assert time.monotonic() < deadline, f"never reached the new primary: {meanwhile}"
            time.sleep(0.1)
        before = finds(rs)
        assert [lookup(svc) for _ in range(4)] == [(200, "m1")] * 4
        after = finds(rs)
    assert (after["m0"], after["m2"]) == (before["m0"], before["m2"]), (before, after)
    check_probes(probes)


NOT_PRIMARY = "not primary and secondaryOk=false"


def test_primary_reads_reach_only_the_primary_through_step_downs(mock_replica_set, start_service):
    # Over and over: the primary steps down, no member is primary, then the next member is. Each
    # time a burst of lookups runs meanwhile, on kept connections (opened while their member had
    # another role) and new ones. A member that is not primary answers a find only when the
    # find lets a secondary answer; under the mode primary no find may, so every lookup answered
    # was read by the primary of the moment, and the others were refused or waited for it.
    rs = mock_replica_set(members=3, primary=0)
    rs.answer_finds()
    svc = start_service({"DB": rs.uri}, timeout=30)
    discovered(rs)
    assert lookup(svc) == (200, "m0")
    for rounds in range(50):
        new = f"m{(rounds + 1) % 3}"
        rs.step_down(None)
        burst = [go(lookup, svc) for _ in range(8)]
        time.sleep(0.05)  # for the burst to reach the set before it has a primary again
        rs.step_down((rounds + 1) % 3)
        answers = [b(timeout=40) for b in burst]
        assert all(a == (200, new) or a == (500, NOT_PRIMARY) for a in answers), (rounds, answers)
        for _ in range(100):  # the service's view of the set has the new primary
            if (answer := lookup(svc)) == (200, new):
                break
            assert answer == (500, NOT_PRIMARY), (rounds, answer)
            time.sleep(0.05)
        else:
            raise AssertionError(f"round {rounds}: never reached the new primary {new}")
    wrong = [(member, mode) for member, primary, mode in rs.finds_seen
             if not primary and mode != "primary"]
    assert not wrong, f"{len(wrong)} primary reads let a secondary answer: {wrong[:5]}"


def test_silent_secondary_is_left_for_the_other_one(mock_replica_set, start_service):
    rs = mock_replica_set(members=3, primary=0)
    rs.answer_finds()
    svc = start_service({"DB": rs.uri + "&readPreference=secondary"}, timeout=30)
    discovered(rs)
    assert lookup(svc)[0] == 200

    with Probes(svc, "a secondary goes silent") as probes:
        rs.members[1].go_silent()
        # A lookup sent to it waits out its 10 s reply bound; the server's monitor finds it
        # silent within a heartbeat and its own bound, after which only m2 is chosen. Ten in
        # a row: a chance pick of m2 each time while m1 still counted is 1 in 1024.
        deadline = time.monotonic() + 50
        streak, answers = 0, []
        while streak < 10:
            assert time.monotonic() < deadline, f"still reaching the silent member: {answers}"
            answer = lookup(svc)
            answers.append(answer)
            if answer == (200, "m2"):
                streak += 1
            else:
                assert answer[0] == 500 and NETWORK_FAILURE.search(answer[1]), answer
                streak = 0
    assert finds(rs)["m0"] == 0, "a secondary read went to the primary"
    check_probes(probes)


def test_set_without_primary_fails_primary_reads_after_the_selection_bound(mock_replica_set,
                                                                           start_service):
    rs = mock_replica_set(members=2, primary=None)
    rs.answer_finds()
    svc = start_service({"DB": rs.uri}, timeout=30)

    def timed():
        began = time.monotonic()
        answer = lookup(svc, timeout=40)
        return answer, time.monotonic() - began

    with Probes(svc, "no primary, primary reads") as probes:
        waiting = [go(timed) for _ in range(8)]
        results = [w(timeout=60) for w in waiting]
    for answer, took in results:
        assert answer == (500, "no reachable servers")
        assert 9 <= took <= 25, f"failed after {took:.1f} s; selection waits 10 s"
    assert finds(rs) == {"m0": 0, "m1": 0}
    check_probes(probes)


def test_frozen_database_fails_lookups_within_their_bounds(ferretdb, start_service):
    # A stopped (SIGSTOP) server completes TCP handshakes from its backlog and never answers:
    # every lookup runs into a bound of its own (reply, connect, server selection), none hangs.
    svc = start_service({"DB": ferretdb.uri})
    assert svc.get(LOOKUP).status == 200

    def timed():
        began = time.monotonic()
        resp = svc.get(LOOKUP, timeout=60)
        return resp.status, resp.json().get("message", ""), time.monotonic() - began

    with Probes(svc, "a frozen database") as probes:
        os.kill(ferretdb.pid, signal.SIGSTOP)
        try:
            waiting = [go(timed) for _ in range(40)]
            results = [w(timeout=90) for w in waiting]
        finally:
            os.kill(ferretdb.pid, signal.SIGCONT)
    for status, message, took in results:
        assert status == 500 and NETWORK_FAILURE.search(message), (status, message, took)
    print(f"the slowest failure came after {max(took for *_, took in results):.1f} s")
    net.wait_until(lambda: svc.get(LOOKUP, timeout=30).status == 200, 30,
                   what="lookups to succeed once the database runs again")
    check_probes(probes)


# --- a small pool while the database restarts --------------------------------------------------
async def _steady_lookups(port, clients, seconds, timeout):
    """`clients` kept connections sending lookups back to back for `seconds`; every answer as
    (sent at, seconds taken, status, message or "") and every client-side failure as text."""
    request = f"GET {LOOKUP} HTTP/1.1\r\nHost: t\r\n\r\n".encode()
    answers, failures = [], []
    stop_at = time.monotonic() + seconds

    async def client():
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), timeout)
        except (OSError, asyncio.TimeoutError) as err:
            failures.append(f"connect: {err!r}")
            return
        try:
            while time.monotonic() < stop_at:
                sent = time.monotonic()
                writer.write(request)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                body = await asyncio.wait_for(reader.readexactly(length), timeout)
                status = int(head.split(b" ", 2)[1])
                message = ""
                if status != 200:
                    message = json.loads(body)["message"]
                answers.append((sent, time.monotonic() - sent, status, message))
        except asyncio.TimeoutError:
            failures.append(f"a lookup was not answered within {timeout} s")
        except (OSError, asyncio.IncompleteReadError, AttributeError) as err:
            failures.append(f"connection: {err!r}")
        finally:
            writer.close()

    await asyncio.gather(*(client() for _ in range(clients)))
    return answers, failures


def test_small_pool_answers_every_lookup_through_a_database_restart(ferretdb, start_service):
    svc = start_service({"DB": ferretdb.uri + "?maxPoolSize=2"})
    assert svc.get(LOOKUP).status == 200
    with Probes(svc, "the database restarts under a pool of 2") as probes:
        load = go(asyncio.run, _steady_lookups(svc.port, 200, 7, 90))
        time.sleep(1.5)
        stopped = time.monotonic()
        ferretdb.stop()
        time.sleep(0.5)
        ferretdb.start()
        restarted = time.monotonic()
        answers, failures = load(timeout=120)
    assert not failures, failures[:5]
    for sent, took, status, message in answers:
        assert status == 200 or (status == 500 and message), (sent, status, message)
    failed = sum(status != 200 for _, _, status, _ in answers)
    print(f"{len(answers)} lookups, {failed} failed, the slowest answered in "
          f"{max(took for _, took, _, _ in answers):.1f} s")
    assert any(sent < stopped for sent, _, _, _ in answers)
    assert any(status == 200 for sent, _, status, _ in answers if sent > restarted), \
        "lookups did not succeed again after the restart"
    assert svc.returncode is None
    check_probes(probes)
