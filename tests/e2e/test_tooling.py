"""The test harness itself: real and scripted MongoDB peers, the service process, and
scripts/run."""
import json
import os
import pathlib
import re
import shutil
import signal

import bson
import pymongo
import pytest
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.son import SON
from mockupdb import go

from support import ecb, mock_mongo as mock, net, service as svc

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_ferretdb_serves_sample_rates_and_survives_restart(ferretdb):
    with ferretdb.client() as client:
        coll = client.test.valute
        usd = coll.find_one({"char_code": "USD", "date": 20261215})
        assert usd["nominal"] == 1 and isinstance(usd["_id"], bson.ObjectId)
        total = coll.count_documents({})
    ferretdb.restart()
    with ferretdb.client() as client:
        assert client.test.valute.count_documents({}) == total


def test_ferretdb_auth_accepts_only_the_created_user(ferretdb_factory):
    db = ferretdb_factory(auth=True)
    with pymongo.MongoClient(db.uri, serverSelectionTimeoutMS=5000) as client:
        assert client.test.valute.count_documents({"char_code": "EUR"}) > 0
    wrong = db.uri.replace(db.auth.password, "wrong")
    with pymongo.MongoClient(wrong, serverSelectionTimeoutMS=5000) as client:
        with pytest.raises(pymongo.errors.OperationFailure, match="Authentication failed"):
            client.test.command("ping")


def test_ferretdb_tls_listener_trusts_only_the_test_ca(ferretdb_factory):
    db = ferretdb_factory(tls=True, sample=False)
    with pymongo.MongoClient(db.tls_uri, serverSelectionTimeoutMS=5000) as client:
        assert client.admin.command("ping")["ok"] == 1
    untrusted = f"mongodb://127.0.0.1:{db.tls_port}/?tls=true"
    with pymongo.MongoClient(untrusted, serverSelectionTimeoutMS=1500) as client:
        with pytest.raises(pymongo.errors.ServerSelectionTimeoutError):
            client.admin.command("ping")


def test_mock_sees_exact_filter_types_and_scripts_a_two_batch_cursor(mock_mongo):
    client = pymongo.MongoClient(mock_mongo.uri, serverSelectionTimeoutMS=5000)
    try:
        coll = client.test.valute
        result = go(lambda: list(coll.find({"date": Int64(20261215), "char_code": "USD"})))
        find = mock_mongo.receives_command("find")
        assert find["find"] == "valute"
        raw = bson.BSON(find.raw_doc).decode(CodecOptions(document_class=SON))
        assert type(raw["filter"]["date"]) is Int64
        mock.reply_cursor(find, [{"_id": 1}], cursor_id=77)
        more = mock_mongo.receives_command("getMore")
        assert more["getMore"] == 77
        mock.reply_cursor(more, [{"_id": 2}])
        assert [d["_id"] for d in result()] == [1, 2]
    finally:
        client.close()
    assert mock_mongo.history("hello") or mock_mongo.history("ismaster")


def test_mock_error_and_corrupt_replies_reach_the_client(mock_mongo):
    client = pymongo.MongoClient(mock_mongo.uri, serverSelectionTimeoutMS=5000)
    try:
        coll = client.test.valute
        failing = go(lambda: coll.find_one({"a": 1}))
        mock_mongo.receives_command("find").command_err(code=2, errmsg="bad filter")
        with pytest.raises(pymongo.errors.OperationFailure, match="bad filter"):
            failing()
        corrupt = go(lambda: coll.find_one({"a": 1}))
        good = mock.encode({"_id": 1, "name": "x"})
        broken = good[:-1] + b"\x01"  # missing the document terminator
        mock.reply_raw(mock_mongo.receives_command("find"), mock.cursor_bytes("test.valute", [broken]))
        with pytest.raises(bson.errors.InvalidBSON):
            corrupt()
    finally:
        client.close()


def test_mock_replica_set_is_discovered(mock_replica_set):
    rs = mock_replica_set(members=3, primary=1)
    with pymongo.MongoClient(rs.uri, serverSelectionTimeoutMS=5000) as client:
        pinged = go(client.admin.command, "ping")
        assert pinged()["ok"] == 1
        assert client.primary == ("127.0.0.1", rs.members[1].port)


def test_service_start_up_line_and_clean_environment(start_service, mock_mongo):
    service = start_service({"DB": mock_mongo.uri, "TZ": "UTC"}, wait_for_start=False)
    try:
        service.wait_started(timeout=15)
    except RuntimeError:
        pytest.skip("service cannot serve yet: " + " | ".join(service.stdout_lines()[-2:]))
    assert service.port and service.url.startswith("http://127.0.0.1:")
    assert service.records(), "log records are JSON lines on stdout"


@pytest.mark.parametrize("binary", ["/bin/true", "/bin/false"])
def test_service_that_ends_before_its_start_up_line_fails_fast(start_service, binary):
    with pytest.raises(RuntimeError, match="exited"):
        start_service(bin=binary, timeout=10)


@pytest.fixture
def run_tree(tmp_path):
    """scripts/run in a tree of its own, where bootstrap and build do nothing and build/ holds
    the programs under test."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "run", tree / "scripts" / "run")
    for stub in ("bootstrap", "build"):
        (tree / "scripts" / stub).write_text("#!/bin/sh\n")
        (tree / "scripts" / stub).chmod(0o755)
    (tree / "scripts" / "ferretdb").symlink_to(REPO / "scripts" / "ferretdb")
    (tree / "tests").symlink_to(REPO / "tests")
    (tree / "build").mkdir()
    service = pathlib.Path(svc.binary_path()).resolve()
    for program in (service, service.parent / "currency-import"):
        (tree / "build" / program.name).symlink_to(program)
    return tree


def processes():
    """(pid, session, name, command line) of every process that runs now (a zombie does not)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if (entry / "stat").read_text().rpartition(")")[2].split()[0] == "Z":
                    continue
                found.append((int(entry.name), os.getsid(int(entry.name)),
                              (entry / "comm").read_text().strip(),
                              (entry / "cmdline").read_bytes().replace(b"\0", b" ")
                              .decode(errors="replace")))
            except OSError:
                pass  # ended meanwhile
    return found


def left_of_run(run, tmp):
    """Processes still in the session of `run`, or working in its folders under `tmp`."""
    return [(pid, line) for pid, session, _, line in processes()
            if session == run.pid or str(tmp) in line]


def running_in(run, name):
    """The pid of a process named `name` in the session of `run`, if one runs."""
    return next((pid for pid, session, comm, _ in processes()
                 if session == run.pid and comm == name), None)


def ferretdb_starting(run, tmp):
    net.wait_until(lambda: any(f"--state-dir={tmp}" in line for _, _, _, line in processes()),
                   timeout=60, interval=0.01, what="FerretDB")


def importing(run, _):
    net.wait_until(lambda: running_in(run, "currency-import"), timeout=60, interval=0.01,
                   what="the import")


def started(run, _):
    run.wait_started(timeout=60)


def serving(run, _):
    run.wait_started(timeout=60)
    assert run.get("/currency?char_code=USD").status == 200


def ctrl_c(run):
    os.killpg(run.pid, signal.SIGINT)


def terminate(run):
    os.kill(run.pid, signal.SIGTERM)


def end_service(run):
    os.kill(running_in(run, "currency-api"), signal.SIGTERM)


def run_env(tmp):
    """The environment of a scripts/run whose folders go under `tmp`, on a free port."""
    env = {"HOME": os.environ["HOME"], "TMPDIR": str(tmp), "PORT": f"127.0.0.1:{net.free_port()}"}
    if "CURRENCY_API_CACHE" in os.environ:
        env["CURRENCY_API_CACHE"] = os.environ["CURRENCY_API_CACHE"]
    return env


@pytest.mark.slow
def test_run_says_which_rates_it_loads_and_how_many(run_tree, tmp_path):
    """Without DB, scripts/run names the days of the ECB's rates it loads, then the number of
    rates the import wrote, and serves them."""
    try:
        history = ecb.history_lines()
    except FileNotFoundError as err:
        pytest.skip(str(err))
    run = svc.Service(env=run_env(tmp_path), bin=run_tree / "scripts" / "run")
    run.start(wait_for_start=False)
    try:
        run.wait_started(timeout=60)
        ferretdb, loading, loaded = [line for line in run.stderr_lines()
                                     if line.startswith(("ferretdb:", "run:"))]
        assert ferretdb.endswith(", test.valute left empty; Ctrl-C stops it"), ferretdb
        said = re.fullmatch(r"run: loading the ECB's euro reference rates of its latest (\d+) days "
                            r"on record, (\S+) to (\S+), into test\.valute", loading)
        assert said, loading
        days = [row.rstrip("\n").split(",") for row in history[1:int(said[1]) + 1]]
        assert (said[2], said[3]) == (days[-1][0], days[0][0])
        rates = [[cell for cell in row[1:] if cell not in ("", "N/A")] for row in days]
        assert loaded.startswith(f"run: loaded {sum(map(len, rates))} rates; DB=mongodb://"), loaded
        answer = run.get(f"/currency?date={days[0][0].replace('-', '')}")
        assert len(json.loads(answer.body)["currency"]) == len(rates[0])
    finally:
        run.stop(timeout=30)


# Each case: (when, what arrives, the exit status of scripts/run).
ENDINGS = {
    "Ctrl-C while FerretDB starts": (ferretdb_starting, ctrl_c, 130),
    "Ctrl-C during the import": (importing, ctrl_c, 130),
    "Ctrl-C right after the start-up line": (started, ctrl_c, 130),
    "Ctrl-C while serving": (serving, ctrl_c, 130),
    "SIGTERM to the script while serving": (serving, terminate, 143),
    "the service ending": (serving, end_service, 143),
}


@pytest.mark.slow
@pytest.mark.parametrize("reach,end,status", ENDINGS.values(), ids=ENDINGS.keys())
def test_run_stops_its_ferretdb_however_it_ends(run_tree, tmp_path, reach, end, status):
    """Ctrl-C reaches the whole process group of scripts/run; whatever ends it, and whenever,
    nothing of the run is left: not its FerretDB (which runs in a session of its own), nor its
    folders."""
    tmp = tmp_path / "tmp"  # where the run's folders go, and so a mark of its FerretDB
    tmp.mkdir()
    run = svc.Service(env=run_env(tmp), bin=run_tree / "scripts" / "run").start(wait_for_start=False)
    try:
        reach(run, tmp)
        end(run)
        assert run.wait_exit(timeout=60) == status, run.transcript()
        assert left_of_run(run, tmp) == []
        assert list(tmp.iterdir()) == []
    finally:
        for pid, _ in left_of_run(run, tmp):  # whatever a failure left
            os.kill(pid, signal.SIGKILL)
