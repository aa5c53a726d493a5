"""Shared fixtures of the black-box tests.

Real database (FerretDB, SQLite backend, sample rates in test.valute):
  ferretdb             shared instance, restarted for you if an earlier test stopped it;
                       .uri .port .stop() .start() .restart() .client()
  ferretdb_factory     ferretdb_factory(auth=False, tls=False, sample=True) -> a private,
                       started FerretDB, stopped after the test. auth=True creates the user
                       Auth() (SCRAM; the user lives in database "test", so .uri ends in /test);
                       tls=True adds a listener with a certificate of `test_ca` (.tls_uri,
                       .tls_port, .ca_file).
  test_ca              TlsFiles(ca_file, cert_file, key_file) of a throwaway CA (session).
Scripted peer (mockupdb):
  mock_mongo           a started MockMongo with maxWireVersion 13; handshake, ping, buildInfo
                       and endSessions answered; .uri .receives_command() .history()
  mock_mongo_factory   mock_mongo_factory(max_wire_version=6, auto_ping=False, ...) -> started
  mock_replica_set     mock_replica_set(members=3, set_name="rs0", primary=0, tags=None,
                       round_trips=None) -> started
  mock_routers         mock_routers(routers=2) -> started query routers of a sharded cluster
Service:
  start_service        start_service(env=None, bin=None, wait_for_start=True, timeout=15,
                       preexec=None)
                       -> support.service.Service; stopped after the test, and the test fails
                       if a sanitizer reported anything on its stderr.
  empty_lookup_service one started service per test module, on a scripted peer that answers
                       every find with no documents; a sanitizer report fails the module.
Markers: @pytest.mark.slow tests are skipped when CURRENCY_SANITIZED=1 (the ASan run).
The worst answer times of support.probes.Probes blocks are listed at the end of the run.
"""
import glob
import os

import pytest

from support import ferretdb as ferret, mock_mongo as mock, probes, service as svc


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running; skipped under the sanitizer build")
    _remove_stale_driver_counters()


def _remove_stale_driver_counters():
    """The MongoDB driver's counter files (/dev/shm/mongoc-<pid>) that processes which ended
    abnormally left behind: a new process that gets such a pid warns on standard error, which
    tests of the exact output would take for the service's own."""
    for path in glob.glob("/dev/shm/mongoc-*"):
        pid = path.rsplit("-", 1)[1]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            try:
                os.unlink(path)
            except OSError:
                pass


def pytest_terminal_summary(terminalreporter):
    if probes.RESULTS:
        terminalreporter.section("404 probes on the same loops")
        for what, result in probes.RESULTS:
            terminalreporter.write_line(f"{what}: {result.summary()}")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("CURRENCY_SANITIZED") != "1":
        return
    skip = pytest.mark.skip(reason="slow test skipped under sanitizers (CURRENCY_SANITIZED=1)")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


# --- FerretDB ----------------------------------------------------------------------------------
def _start_ferretdb(workdir, auth=None, tls=None, sample=True):
    db = ferret.start(workdir, auth=auth, tls=tls)
    if sample:
        ferret.load_sample(db.uri, db=auth.database if auth else "test")
    return db


@pytest.fixture(scope="session")
def _shared_ferretdb(tmp_path_factory):
    db = _start_ferretdb(tmp_path_factory.mktemp("ferretdb"))
    yield db
    db.stop()


@pytest.fixture
def ferretdb(_shared_ferretdb):
    return _shared_ferretdb.start()  # no-op unless an earlier test stopped it


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return ferret.make_test_ca(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def ferretdb_factory(tmp_path_factory, test_ca):
    started = []

    def make(auth=False, tls=False, sample=True):
        if auth is True:
            auth = ferret.Auth()
        db = _start_ferretdb(tmp_path_factory.mktemp("ferretdb"), auth=auth or None,
                             tls=test_ca if tls else None, sample=sample)
        started.append(db)
        return db

    yield make
    for db in started:
        db.stop()


# --- mockupdb ----------------------------------------------------------------------------------
def _started(kind):
    """A factory of scripted servers of `kind`, each stopped when the test ends."""
    started = []

    def make(**kwargs):
        server = kind(**kwargs).run()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


@pytest.fixture
def mock_mongo_factory():
    yield from _started(mock.MockMongo)


@pytest.fixture
def mock_mongo(mock_mongo_factory):
    return mock_mongo_factory()


@pytest.fixture
def mock_replica_set():
    yield from _started(mock.MockReplicaSet)


@pytest.fixture
def mock_routers():
    yield from _started(mock.MockRouters)


# --- the service -------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def empty_lookup_service():
    peer = mock.MockMongo().run()
    peer.server.autoresponds(lambda r: mock._name(r) == "find" and mock.reply_cursor(r, []))
    process = svc.Service(env={"DB": peer.uri}).start()
    yield process
    process.stop()
    peer.stop()
    assert not process.sanitizer_reports(), "\n".join(process.stderr_lines())


@pytest.fixture
def start_service():
    started = []

    def start(env=None, bin=None, wait_for_start=True, timeout=15, args=(), user=None,
              preexec=None):
        process = svc.Service(env=env, bin=bin, args=args, user=user, preexec=preexec)
        started.append(process)
        return process.start(wait_for_start=wait_for_start, timeout=timeout)

    yield start
    reports = []
    for process in started:
        process.stop()
        if process.sanitizer_reports():
            reports.append("\n".join(process.stderr_lines()))
    if reports:
        pytest.fail("sanitizer reported on stderr:\n" + "\n".join(reports))
