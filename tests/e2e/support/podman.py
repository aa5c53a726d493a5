"""podman as scripts/image and scripts/package run it, and the Debian base images they start from.

    podman("run", "--rm", ..., capture=True)     # raises CheckFailed on a non-zero exit status
    make_image("name:tag", packages, work)       # mmdebstrap + podman import, once per name

podman runs with the runtime runc (crun refuses this kind of machine's cgroup layout) and with
scripts/containers.conf (through CONTAINERS_CONF). No image registry is needed: base images are
made from Debian's packages. Not thread-safe; one script run at a time holds the images (see
the callers' lock).
"""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[3]
PODMAN = ["podman", "--runtime", "runc"]
PODMAN_ENV = {"CONTAINERS_CONF": str(ROOT / "scripts" / "containers.conf")}
# Debian's minimal system with /usr merged by symlinks (the usrmerge package would bring in
# Perl).
MMDEBSTRAP = ["mmdebstrap", "--variant=minbase",
              "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr"]
# Like Debian's slim images: without documentation, manual pages or translations (the images
# keep these dpkg settings for the packages installed later).
SLIM = [f"--dpkgopt={option}" for option in (
    "path-exclude=/usr/share/doc/*", "path-include=/usr/share/doc/*/copyright",
    "path-exclude=/usr/share/man/*", "path-exclude=/usr/share/info/*",
    "path-exclude=/usr/share/locale/*", "path-exclude=/usr/share/lintian/*")]
IMAGE_PATH = "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class CheckFailed(Exception):
    pass


def run(args, timeout, capture=False, check=True, stdin=subprocess.DEVNULL, cwd=None):
    done = subprocess.run([str(a) for a in args], env={**os.environ, **PODMAN_ENV}, cwd=cwd,
                          stdin=stdin, timeout=timeout, text=True,
                          stdout=subprocess.PIPE if capture else None)
    if check and done.returncode != 0:
        raise CheckFailed(f"{' '.join(map(str, args))} failed with exit status {done.returncode}")
    return done


def podman(*args, timeout=300, capture=False, check=True, stdin=subprocess.DEVNULL):
    return run([*PODMAN, *args], timeout, capture=capture, check=check, stdin=stdin)


def image_id(name):
    found = podman("image", "inspect", "--format", "{{.Id}}", name, capture=True, check=False)
    return found.stdout.strip() if found.returncode == 0 else None


def make_images(names, work, say, packages=(), command="bash", slim=True, release="bookworm"):
    """Makes the images `names` (those podman lacks) from one Debian system of `release` with
    `packages` added, slim or not; `command` is their default command."""
    missing = [name for name in names if image_id(name) is None]
    if not missing:
        return
    say(f"making {', '.join(missing)} from Debian's packages (once; a few minutes)")
    tar = pathlib.Path(work) / f"{release}.tar"
    include = [f"--include={','.join(packages)}"] if packages else []
    run([*MMDEBSTRAP, *(SLIM if slim else ()), *include, release, tar], timeout=1800)
    for name in missing:
        podman("import", "--change", IMAGE_PATH, "--change", f'CMD ["{command}"]', tar, name,
               capture=True)
    tar.unlink()
