#!/usr/bin/python3
"""Apply the Kubernetes manifests in deploy/kubernetes/ with podman and prove that they serve.

    scripts/kube        (needs root)

Installs what is missing (scripts/bootstrap), builds build/currency-api, the reference, and the
container image when podman does not have the one the manifests name (scripts/image). Then:
validates every manifest against the Kubernetes API schemas (kubernetes-validate, offline,
strict: unknown fields fail too); checks that the image's user currency has the user and group
ids the manifests run as; starts a throwaway FerretDB with the sample rates; plays the
manifests with `podman kube play` (the Deployment's replicas become pods) and checks that every
replica answers lookups and an unknown path with the same bytes as build/currency-api, and runs
as the manifests say (the user currency, no capabilities, no privileges to gain, a seccomp
filter, a read-only root); runs the CronJob's pod template once, as a pod of its own, with the
ECB's daily file served on loopback in place of the ECB's address, reads the importer's summary
and checks that every replica answers the imported rates. Whatever it started is stopped and
removed when it ends (`podman kube down`), however it ends.

Each pod has a network namespace of its own with nothing but loopback in it (podman's network
mode none), as a Kubernetes pod has its own. The check reaches a pod's port through a socket
made inside that namespace, and the pod reaches FerretDB (and the importer its source) through
a relay: a socket listening on the pod's loopback whose connections go on to the host's.
Nothing leaves the machine's loopback addresses. podman runs as tests/e2e/support/podman.py
says.
"""
import argparse
import base64
import contextlib
import ctypes
import fcntl
import functools
import http.server
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from support import ferretdb, service  # noqa: E402
from support.podman import (PODMAN, PODMAN_ENV, CheckFailed, image_id, podman,  # noqa: E402
                            run)

MANIFESTS = ROOT / "deploy" / "kubernetes"
CACHE_DIR = pathlib.Path(os.environ.get("CURRENCY_API_CACHE")
                         or pathlib.Path.home() / ".cache" / "currency-api")
# What scripts/image builds: localhost/ is where podman keeps images of its own making.
IMAGE = "localhost/currency-api"
# The oldest Kubernetes the manifests are for (CronJob's timeZone and the Job's
# podFailurePolicy are on by default there) and the newest whose schemas the validator holds.
KUBERNETES_VERSIONS = ("1.29.0", "1.37.0")
VALIDATOR = "kubernetes-validate==1.37.0"
# Where the relays listen inside a pod: the database, and a web server for the importer.
POD_DB_PORT = 27017
POD_WEB_PORT = 8080
# The ECB's daily file that the importer's one-off run reads in place of the ECB's address.
DAILY_FILE = ROOT / "tests" / "fixtures" / "importer" / "ecb-daily.xml"
IMPORTED_DATE = 20261030  # the date of DAILY_FILE's rates; the sample rates lack it
# (target, status the reference must give, bytes its answer must hold).
SERVED = (
    (f"/currency?date={ferretdb.SAMPLE_DATE}&char_code=USD", 200, b'"char_code":"USD"'),
    ("/nowhere", 404, b'{"message":"Not Found"}'),
)
BEFORE_IMPORT = ((f"/currency?date={IMPORTED_DATE}&char_code=GBP", 200, b'{"currency":null}'),)
AFTER_IMPORT = ((f"/currency?date={IMPORTED_DATE}&char_code=GBP", 200, b'"name":"Pound Sterling"'),)
DATE_HEADER = re.compile(rb"\r\nDate: [^\r]*")
CLONE_NEWNET = 0x40000000
PLAYED = []  # the pods a run made, all of which must be gone when it ends
LIBC = ctypes.CDLL(None, use_errno=True)


def say(text):
    print(f"kube: {text}", flush=True)


# --- the manifests -------------------------------------------------------------------------------

def load_manifests():
    """{kind: (file, document)} of the documents in MANIFESTS, one of each kind, and the
    documents in file order."""
    found, documents = {}, []
    for path in sorted(MANIFESTS.glob("*.yaml")):
        for document in yaml.safe_load_all(path.read_text()):
            if document is None:
                continue
            kind = document.get("kind")
            if kind in found:
                raise CheckFailed(f"{path.name}: a second {kind}; the check expects one")
            found[kind] = (path, document)
            documents.append(document)
    missing = {"Deployment", "Service", "CronJob", "PodDisruptionBudget"} - found.keys()
    if missing:
        raise CheckFailed(f"{MANIFESTS} holds no {', '.join(sorted(missing))}")
    return found, documents


def validate(paths):
    """Every manifest against the API schemas of KUBERNETES_VERSIONS, offline."""
    validator = CACHE_DIR / f"venv-{VALIDATOR.replace('==', '-')}" / "bin" / "kubernetes-validate"
    if not os.access(validator, os.X_OK):
        raise CheckFailed(f"{validator} is missing; run scripts/bootstrap")
    for version in KUBERNETES_VERSIONS:
        # In a network namespace of its own: the schemas must come from the package.
        checked = subprocess.run(["unshare", "--net", validator, "--strict", "--quiet",
                                  "--kubernetes-version", version, *map(str, paths)],
                                 capture_output=True, text=True, timeout=120)
        if checked.returncode != 0:
            raise CheckFailed(f"the manifests do not validate against Kubernetes {version}:\n"
                              f"{checked.stdout}{checked.stderr}")
        say(f"{len(paths)} manifests valid against the schemas of Kubernetes {version}")


def pod_specs(manifests):
    """The pod templates to play: the Deployment's, and the CronJob's job as one Pod."""
    deployment = manifests["Deployment"][1]
    job = manifests["CronJob"][1]["spec"]["jobTemplate"]["spec"]["template"]
    return deployment, {"apiVersion": "v1", "kind": "Pod",
                        "metadata": {**job.get("metadata", {}), "name": "currency-import-once"},
                        "spec": job["spec"]}


def containers(pod_spec):
    return pod_spec["spec"]["containers"]


def check_image_and_user(deployment, job_pod, version):
    """Every container names the image scripts/image builds, in this version, and runs as its
    user currency."""
    want = f"{IMAGE}:{version}"
    specs = [*containers(deployment["spec"]["template"]), *containers(job_pod)]
    for spec in specs:
        if spec["image"] != want:
            raise CheckFailed(f"container {spec['name']} runs {spec['image']}, scripts/image "
                              f"builds {want} (CMakeLists.txt's version)")
    ids = {}
    for flag in ("-u", "-g"):
        printed = podman("run", "--rm", "--pull", "never", "--network", "none", "--entrypoint",
                         "/usr/bin/id", want, flag, capture=True).stdout.strip()
        ids[flag] = int(printed)
    for pod in (deployment["spec"]["template"], job_pod):
        context = pod["spec"]["securityContext"]
        if (context.get("runAsUser"), context.get("runAsGroup")) != (ids["-u"], ids["-g"]):
            raise CheckFailed(f"the manifests run as {context.get('runAsUser')}:"
                              f"{context.get('runAsGroup')}, the image's user currency is "
                              f"{ids['-u']}:{ids['-g']}")
    say(f"every container runs {want} as its user currency ({ids['-u']}:{ids['-g']})")
    return ids["-u"]


# --- network namespaces --------------------------------------------------------------------------

@contextlib.contextmanager
def in_network_of(pid):
    """The calling thread in the network namespace of process `pid` meanwhile; sockets made then
    stay in that namespace."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if LIBC.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into the network of process {pid}")
        try:
            yield
        finally:
            if LIBC.setns(home, CLONE_NEWNET) != 0:  # this thread must not go on elsewhere
                os._exit(70)
    finally:
        os.close(target)
        os.close(home)


class Relay:
    """Listens on 127.0.0.1:`port` in the network of process `pid`; each connection goes on to
    127.0.0.1:`to_port` of the host, its bytes copied both ways until either side closes."""

    def __init__(self, pid, port, to_port):
        self.to_port = to_port
        with in_network_of(pid):
            self.listener = socket.create_server(("127.0.0.1", port))
        self.closed = threading.Event()
        self.sockets = set()
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                inside, _ = self.listener.accept()
                outside = socket.create_connection(("127.0.0.1", self.to_port), timeout=10)
                outside.settimeout(None)
            except OSError:
                continue  # closed, or the host's side refused: the pod sees a closed connection
            with self.lock:
                self.sockets |= {inside, outside}
            for source, sink in ((inside, outside), (outside, inside)):
                threading.Thread(target=self._copy, args=(source, sink), daemon=True).start()

    def _copy(self, source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.closed.set()
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            for sock in self.sockets:
                sock.close()


def ask(pid, port, target, timeout=15):
    """GET `target` from 127.0.0.1:`port` in the network of process `pid`; the raw answer."""
    with in_network_of(pid):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    with sock:
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: check\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_file(path, stack):
    """A web server on a free loopback port of the host that serves `path`'s folder."""
    handler = functools.partial(QuietHandler, directory=str(path.parent))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stack.callback(server.server_close)
    stack.callback(server.shutdown)
    return server.server_address[1]


# --- pods ----------------------------------------------------------------------------------------

def podman_pods(*args, timeout=300, check=True):
    """podman(*args) for commands that make, start or remove pods, without podman's complaint
    about health checks: the probes become health checks, which need systemd to run them;
    without one podman runs the pods without them and says so each time."""
    done = subprocess.run([*PODMAN, *map(str, args)], env={**os.environ, **PODMAN_ENV},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)
    for line in done.stderr.splitlines():
        if "unable to get systemd connection" not in line:
            print(line, file=sys.stderr)
    if check and done.returncode != 0:
        raise CheckFailed(f"podman {' '.join(map(str, args))} failed with exit status "
                          f"{done.returncode}")
    return done


def inspect(what, name, template):
    return podman(what, "inspect", "--format", template, name, capture=True).stdout.strip()


def play(name, documents, work, db_port, stack, web_port=None):
    """Plays `documents` as one file with the pods stopped, puts the relays into each pod's
    network, then starts the pods; their names (also added to PLAYED). podman makes pods of the
    Deployments (one per replica) and Pods, and passes over the kinds it does not run."""
    pods = []
    for document in documents:
        if document["kind"] == "Deployment":
            pods += [f"{document['metadata']['name']}-pod-{i}"
                     for i in range(document["spec"].get("replicas", 1))]
        elif document["kind"] == "Pod":
            pods.append(document["metadata"]["name"])
    PLAYED.extend(pods)
    path = work / f"{name}.yaml"
    path.write_text(yaml.safe_dump_all(map(without_ports, documents), sort_keys=False))
    # Pods that a failed play left half made are not podman kube down's to remove.
    stack.callback(podman_pods, "pod", "rm", "--force", "--ignore", *pods, check=False)
    stack.callback(podman_pods, "kube", "down", path, check=False)
    podman_pods("kube", "play", "--replace", "--start=false", "--network", "none", path,
                timeout=600)
    for pod in pods:
        infra = inspect("pod", pod, "{{.InfraContainerID}}")
        podman("start", infra, capture=True)
        pid = int(inspect("container", infra, "{{.State.Pid}}"))
        relays = [Relay(pid, POD_DB_PORT, db_port)]
        if web_port:
            relays.append(Relay(pid, POD_WEB_PORT, web_port))
        for relay in relays:
            stack.callback(relay.close)
        podman_pods("pod", "start", pod)
    say(f"played {name}: pod{'s' if len(pods) > 1 else ''} {', '.join(pods)} started")
    return pods


def without_ports(document):
    """`document` with no container's ports listed. Kubernetes publishes nothing for them (they
    name a port), but podman publishes each on the host's port of the same number, which two
    replicas on one host cannot share and network mode none refuses."""
    if document["kind"] not in ("Deployment", "Pod"):
        return document
    copy = json.loads(json.dumps(document))
    template = copy["spec"]["template"] if copy["kind"] == "Deployment" else copy
    for spec in containers(template):
        spec.pop("ports", None)
    return copy


def main_container(pod, name):
    return f"{pod}-{name}"


def wait_serving(container, port, timeout=60):
    """Waits until `container` listens on `port` in its pod; its process id."""
    deadline = time.monotonic() + timeout
    while True:
        state = json.loads(podman("inspect", container, capture=True).stdout)[0]["State"]
        if not state["Running"]:
            raise CheckFailed(f"{container} exited with status {state['ExitCode']}:\n"
                              f"{logs(container)}")
        try:
            with in_network_of(state["Pid"]):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            with sock:
                sock.settimeout(2)
                sock.connect(("127.0.0.1", port))
            return state["Pid"]
        except OSError:
            pass
        if time.monotonic() >= deadline:
            raise CheckFailed(f"{container} did not listen on :{port} within {timeout} s:\n"
                              f"{logs(container)}")
        time.sleep(0.2)


def logs(container, lines=20):
    shown = podman("logs", "--tail", str(lines), container, capture=True, check=False)
    return shown.stdout


def check_answers(container, pid, port, reference, checks):
    for target, status, holds in checks:
        want = DATE_HEADER.sub(b"", reference.raw(
            f"GET {target} HTTP/1.1\r\nHost: check\r\nConnection: close\r\n\r\n".encode()))
        got = DATE_HEADER.sub(b"", ask(pid, port, target))
        if not want.startswith(f"HTTP/1.1 {status} ".encode()) or holds not in want:
            raise CheckFailed(f"build/currency-api answered GET {target} unexpectedly: {want!r}")
        if got != want:
            raise CheckFailed(f"GET {target}: {container} answered\n  {got!r}\n"
                              f"build/currency-api answered\n  {want!r}")
        say(f"{container}: GET {target}: same answer as build/currency-api (status {status})")


def check_locked_down(container, uid):
    """Every process of `container` runs as `uid`, with no capabilities, no way to gain
    privileges and a seccomp filter, on a read-only root."""
    pids = podman("top", container, "hpid", capture=True).stdout.split()[1:]
    if not pids:
        raise CheckFailed(f"{container} has no processes")
    for pid in pids:
        status = dict(line.split(":\t", 1) for line in
                      pathlib.Path(f"/proc/{pid}/status").read_text().splitlines() if ":\t" in line)
        uids = {int(value) for value in status["Uid"].split()}
        if uids != {uid} or int(status["CapEff"], 16) or int(status["CapBnd"], 16) \
                or status["NoNewPrivs"].strip() != "1" or status["Seccomp"].strip() != "2":
            raise CheckFailed(f"{container}: process {pid} runs with Uid {status['Uid']}, "
                              f"CapEff {status['CapEff']}, CapBnd {status['CapBnd']}, NoNewPrivs "
                              f"{status['NoNewPrivs']}, Seccomp {status['Seccomp']}")
    if inspect("container", container, "{{.HostConfig.ReadonlyRootfs}}") != "true":
        raise CheckFailed(f"{container}'s root is writable")
    say(f"{container}: as user {uid}, no capabilities, no new privileges, seccomp, read-only root")


def run_once(job_pod, work, db_port, web_port, stack, timeout=120):
    """Runs the importer's pod to its end; its summary line."""
    name = containers(job_pod)[0]["name"]
    pod = play(job_pod["metadata"]["name"], [job_pod], work, db_port, stack, web_port)[0]
    container = main_container(pod, name)
    deadline = time.monotonic() + timeout
    while json.loads(podman("inspect", container, capture=True).stdout)[0]["State"]["Running"]:
        if time.monotonic() >= deadline:
            raise CheckFailed(f"{container} still runs after {timeout} s:\n{logs(container)}")
        time.sleep(0.2)
    status = int(inspect("container", container, "{{.State.ExitCode}}"))
    summary = [line for line in podman("logs", container, capture=True).stdout.splitlines()
               if "; total: read " in line]
    if status != 0 or not summary:
        raise CheckFailed(f"{container} ended with status {status}:\n{logs(container)}")
    return re.sub(r" in [\d.]+ s$", "", summary[-1])


def check(version, work, stack):
    manifests, documents = load_manifests()
    validate(sorted({path for path, _ in manifests.values()}))
    deployment, job_pod = pod_specs(manifests)
    uid = check_image_and_user(deployment, job_pod, version)
    port = containers(deployment["spec"]["template"])[0]["ports"][0]["containerPort"]

    db = stack.enter_context(ferretdb.FerretDB(work / "ferretdb"))
    say(f"FerretDB at {db.uri}: {ferretdb.load_sample(db.uri)} sample rates loaded")
    reference = service.Service(env={"DB": db.uri})
    stack.callback(reference.stop)
    reference.start()

    # The Secret, with the database as the pods see it; podman keeps a Secret's data as JSON.
    secret = work / "secret.json"
    secret.write_text(json.dumps(
        {"DB": base64.b64encode(f"mongodb://127.0.0.1:{POD_DB_PORT}/test".encode()).decode()}))
    secrets = podman("secret", "ls", "--format", "{{.Name}}", capture=True).stdout.split()
    if "currency-api" in secrets:  # left by a run that was killed
        podman("secret", "rm", "currency-api", capture=True)
    stack.callback(podman, "secret", "rm", "currency-api", capture=True, check=False)
    podman("secret", "create", "currency-api", secret, capture=True)

    name = containers(deployment["spec"]["template"])[0]["name"]
    replicas = []
    # Every manifest in one file, as `kubectl apply -f deploy/kubernetes/` takes them.
    for pod in play("currency-api", documents, work, db.port, stack):
        container = main_container(pod, name)
        replicas.append((container, wait_serving(container, port)))
    for container, pid in replicas:
        check_answers(container, pid, port, reference, SERVED + BEFORE_IMPORT)
        check_locked_down(container, uid)

    # The CronJob's pod once, reading the daily file from loopback instead of the ECB.
    web_port = serve_file(DAILY_FILE, stack)
    importer = containers(job_pod)[0]
    importer["args"] = [f"http://127.0.0.1:{POD_WEB_PORT}/{DAILY_FILE.name}"]
    summary = run_once(job_pod, work, db.port, web_port, stack)
    say(f"the CronJob's container imported {DAILY_FILE.name}: {summary}")
    for container, pid in replicas:
        check_answers(container, pid, port, reference, AFTER_IMPORT)
    return len(replicas)


def cmake_version():
    return re.search(r"^project\(currency_api VERSION (\S+)",
                     (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)


def main():
    argparse.ArgumentParser(prog="scripts/kube",
                            description=__doc__.splitlines()[0]).parse_args()
    if os.geteuid() != 0:
        print("kube: error: needs root (podman with runc)", file=sys.stderr)
        return 1
    # The cleanup below also runs when the run is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    version = cmake_version()
    try:
        for script, *script_args in ((ROOT / "scripts" / "bootstrap",),
                                     (ROOT / "scripts" / "build", "release")):
            run([script, *script_args], timeout=7200)
        if image_id(f"{IMAGE}:{version}") is None:
            say(f"podman has no {IMAGE}:{version}; building it with scripts/image")
            run([ROOT / "scripts" / "image"], timeout=7200)
        CACHE_DIR.mkdir(parents=True, exist_ok=True)
        with open(CACHE_DIR / "image.lock", "w") as lock, \
                tempfile.TemporaryDirectory(prefix="currency-kube-") as tmp, \
                contextlib.ExitStack() as stack:
            fcntl.flock(lock, fcntl.LOCK_EX)  # the image stays as it is while the pods use it
            replicas = check(version, pathlib.Path(tmp), stack)
        left = [pod for pod in PLAYED
                if podman("pod", "exists", pod, capture=True, check=False).returncode == 0]
        if left:
            raise CheckFailed(f"podman kube down left the pods {', '.join(left)}")
    except (CheckFailed, subprocess.TimeoutExpired, TimeoutError, OSError) as err:
        print(f"kube: error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    say(f"passed ({replicas} replicas served, the importer ran once, everything removed)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
