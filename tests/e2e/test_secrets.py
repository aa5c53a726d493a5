"""The database password never shows: not in standard output, not in standard error, neither on
a normal start nor on any way that start-up can fail."""
import urllib.parse

import pytest

from support import ferretdb as ferret, net

# With characters that a connection string must escape; either half of it, raw or escaped,
# counts as a leak.
PASSWORD = "Zq9-secret/PW@?"
ESCAPED = urllib.parse.quote(PASSWORD, safe="")
FRAGMENTS = ("Zq9-secret", "PW@?", "PW%40%3F")
USER = ferret.Auth().username


def with_password(db, port=None, options=""):
    return f"mongodb://{USER}:{ESCAPED}@127.0.0.1:{port or db.port}/test{options}"


def closed_port(_):
    return {"DB": with_password(None, net.free_port())}


# Each case: what the service is started with, given a FerretDB factory.
FAILING_STARTS = {
    "refused login": lambda make: {"DB": with_password(make(auth=True))},
    "bad option": lambda _: {"DB": with_password(None, 1, "?bogus=1")},
    "option without value": lambda _: {"DB": with_password(None, 1, "?ssl")},
    "bad readPreference": lambda _: {"DB": with_password(None, 1, "?readPreference=fastest")},
    "bad escape in password": lambda _: {
        "DB": f"mongodb://{USER}:{ESCAPED}%zz@127.0.0.1:1/test"},
    "unsupported mechanism": lambda _: {"DB": with_password(None, 1, "?authMechanism=GSSAPI")},
    # An "@" not written as %40: what follows it up to the last "@" may be password too.
    "unescaped @ in the password": lambda _: {
        "DB": f"mongodb://{USER}:p@Zq9-secret@127.0.0.1:1/test"},
    "unescaped @ before the colon": lambda _: {
        "DB": f"mongodb://{USER}@Zq9-secret:x@127.0.0.1:1/test"},
    # A "?" not written as %3F: the reader takes what follows it as options.
    "unescaped ? in the password": lambda _: {
        "DB": f"mongodb://{USER}:Zq9-secret?PW@127.0.0.1:1/test"},
    "unescaped / and ? in the password": lambda _: {
        "DB": f"mongodb://{USER}:a/Zq9-secret?PW@127.0.0.1:1/test"},
    "closed port": pytest.param(closed_port, marks=pytest.mark.slow),
    "untrusted certificate": pytest.param(
        lambda make: {"DB": with_password(None, make(tls=True).tls_port, "?ssl=true")},
        marks=pytest.mark.slow),
}


def assert_no_password(svc):
    for stream, lines in (("stdout", svc.stdout_raw()), ("stderr", svc.stderr_raw())):
        leaks = [line for line in lines
                 if any(fragment.encode() in line for fragment in FRAGMENTS)]
        assert not leaks, f"the password shows on {stream}: {leaks}"


def test_normal_start_and_lookups_never_show_the_password(ferretdb_factory, start_service):
    db = ferretdb_factory(auth=ferret.Auth(password=PASSWORD))
    svc = start_service({"DB": db.uri})
    assert svc.get("/currency?char_code=USD").status == 200
    assert svc.get("/currency").status == 500
    assert any("Config" in r for r in svc.records())
    svc.stop()
    assert_no_password(svc)


@pytest.mark.parametrize("env", FAILING_STARTS.values(), ids=FAILING_STARTS.keys())
def test_failed_start_never_shows_the_password(ferretdb_factory, start_service, env):
    svc = start_service(env(ferretdb_factory), wait_for_start=False)
    assert svc.wait_exit(40) == 2, svc.transcript()
    records = svc.records()
    assert records[-1]["level"] == "panic" and records[-1]["msg"].startswith(
        "DB init false with err: "), records
    assert svc.stderr_raw(), "a failure report goes to standard error"
    assert_no_password(svc)
