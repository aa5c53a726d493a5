"""A real MongoDB-compatible server for tests: FerretDB with its SQLite backend.

    db = start(workdir); load_sample(db.uri)   # shorthand: plain server with the sample rates
    db = FerretDB(workdir)            # plain, no authentication
    db = FerretDB(workdir, auth=Auth("user", "secret"))      # SCRAM, user created in `test`
    db = FerretDB(workdir, tls=make_test_ca(workdir / "pki")) # extra TLS listener
    db.start(); ...; db.stop(); db.start()  # restarts on the same port(s) with the same data

Every instance listens on 127.0.0.1 only, on free ports, with telemetry disabled and its
state and data under `workdir`. Not thread-safe: drive one instance from one thread.
"""
import dataclasses
import os
import pathlib
import runpy
import signal
import subprocess
import urllib.parse

import pymongo

from . import net

VERSION = "v1.24.2"
CACHED_BINARY = pathlib.Path.home() / ".cache" / "currency-api" / f"ferretdb-{VERSION}"
REPO = pathlib.Path(__file__).resolve().parents[3]
SAMPLE_DATE = 20261215  # the latest date of data/sample-rates.json; every currency has it


def load_sample(uri, db="test"):
    """Replace db.valute with the records of data/sample-rates.json; returns their number."""
    loader = runpy.run_path(str(REPO / "data" / "load_sample.py"))
    return loader["load"](uri, db=db)


def binary_path():
    """The FerretDB executable: env FERRETDB_BIN, else the one scripts/bootstrap caches."""
    path = pathlib.Path(os.environ.get("FERRETDB_BIN") or CACHED_BINARY)
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"FerretDB binary {path} is missing; run scripts/bootstrap")
    return path


@dataclasses.dataclass(frozen=True)
class Auth:
    """A user that FerretDB creates at start-up; it authenticates against `database`."""

    username: str = "currency"
    password: str = "s3cret-pass"
    database: str = "test"


@dataclasses.dataclass(frozen=True)
class TlsFiles:
    """PEM files of a throwaway CA and a server certificate for 127.0.0.1 and localhost."""

    ca_file: pathlib.Path
    cert_file: pathlib.Path
    key_file: pathlib.Path


def make_test_ca(directory, timeout=30):
    """Create a CA and a server certificate signed by it (SAN IP:127.0.0.1, DNS:localhost)."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    files = TlsFiles(d / "ca.pem", d / "server.pem", d / "server.key")
    ext = d / "server.ext"
    ext.write_text(
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "extendedKeyUsage=serverAuth\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
    )
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        ["openssl", "req", "-x509", *ec, "-keyout", d / "ca.key", "-out", files.ca_file,
         "-days", "7", "-subj", "/CN=currency-api test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *ec, "-keyout", files.key_file, "-out", d / "server.csr",
         "-subj", "/CN=localhost"],
        ["openssl", "x509", "-req", "-in", d / "server.csr", "-CA", files.ca_file,
         "-CAkey", d / "ca.key", "-CAcreateserial", "-out", files.cert_file, "-days", "7",
         "-extfile", ext],
    ]
    for cmd in steps:
        done = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(map(str, cmd))} failed: {done.stderr.decode()}")
    return files


class FerretDB:
    def __init__(self, workdir, auth=None, tls=None, binary=None, port=None):
        self.workdir = pathlib.Path(workdir)
        self.auth = auth
        self.tls = tls
        self.binary = pathlib.Path(binary) if binary else binary_path()
        self.port = port or net.free_port()
        self.tls_port = net.free_port() if tls else None
        self.log_path = self.workdir / "ferretdb.log"
        self._proc = None
        (self.workdir / "data").mkdir(parents=True, exist_ok=True)

    # --- addresses -------------------------------------------------------------------------
    @property
    def uri(self):
        """Connection string of the plain listener, with credentials when auth is on."""
        return self._uri(self.port)

    @property
    def tls_uri(self):
        """Connection string of the TLS listener, trusting the test CA."""
        if not self.tls:
            raise ValueError("this FerretDB has no TLS listener")
        ca = urllib.parse.quote(str(self.tls.ca_file), safe="/")
        return self._uri(self.tls_port, f"tls=true&tlsCAFile={ca}")

    @property
    def ca_file(self):
        return self.tls.ca_file if self.tls else None

    def _uri(self, port, options=""):
        credentials, database = "", ""
        if self.auth:
            user = urllib.parse.quote(self.auth.username, safe="")
            password = urllib.parse.quote(self.auth.password, safe="")
            credentials, database = f"{user}:{password}@", self.auth.database
        uri = f"mongodb://{credentials}127.0.0.1:{port}/{database}"
        return f"{uri}?{options}" if options else uri

    # --- lifecycle -------------------------------------------------------------------------
    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def start(self, timeout=30):
        """Start and wait (bounded) until a ping answers; raises RuntimeError with the log tail."""
        if self.running():
            return self
        args = [
            str(self.binary),
            "--handler=sqlite",
            f"--sqlite-url=file:{self.workdir / 'data'}/",
            f"--state-dir={self.workdir}",
            f"--listen-addr=127.0.0.1:{self.port}",
            "--telemetry=disable",
            "--debug-addr=-",
            "--log-level=WARN",
        ]
        if self.auth:
            args += [
                "--test-enable-new-auth",
                f"--setup-database={self.auth.database}",
                f"--setup-username={self.auth.username}",
                f"--setup-password={self.auth.password}",
            ]
        if self.tls:
            args += [
                f"--listen-tls=127.0.0.1:{self.tls_port}",
                f"--listen-tls-cert-file={self.tls.cert_file}",
                f"--listen-tls-key-file={self.tls.key_file}",
            ]
        with open(self.log_path, "ab") as log:
            self._proc = subprocess.Popen(
                args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                cwd=self.workdir, start_new_session=True)
        try:
            # For a supervisor that must stop this FerretDB should its starter be gone first
            # (scripts/run); FerretDB works in workdir, which tells a pid used again from it.
            (self.workdir / "ferretdb.pid").write_text(f"{self._proc.pid}\n")
            net.wait_until(self._answers_ping, timeout, interval=0.1, what="FerretDB ping")
        except Exception as err:
            self.stop()
            raise RuntimeError(
                f"FerretDB did not start ({err}); log tail:\n{self.log_tail()}") from err
        except BaseException:  # e.g. Ctrl-C while waiting: leave nothing running
            self.stop()
            raise
        return self

    def _answers_ping(self):
        if self._proc.poll() is not None:
            raise RuntimeError(f"FerretDB exited with status {self._proc.returncode}")
        client = pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=500, connectTimeoutMS=500)
        try:
            client[self.auth.database if self.auth else "admin"].command("ping")
            return True
        except pymongo.errors.PyMongoError:
            return False
        finally:
            client.close()

    def stop(self, timeout=10):
        """Stop by pid: SIGTERM, then SIGKILL after `timeout` seconds. Data stays in workdir."""
        proc, self._proc = self._proc, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)

    def restart(self, timeout=30):
        self.stop()
        return self.start(timeout)

    def client(self, **options):
        """A pymongo client on the plain listener (caller closes it)."""
        options.setdefault("serverSelectionTimeoutMS", 5000)
        return pymongo.MongoClient(self.uri, **options)

    def log_tail(self, lines=30):
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def start(workdir, **kwargs):
    """A started FerretDB (see FerretDB for the keyword arguments)."""
    return FerretDB(workdir, **kwargs).start()
