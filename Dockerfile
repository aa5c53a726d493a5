# The service's container image, on Debian 13: a build stage that compiles the service and the
# rates importer (with scripts/build-packages-trixie.txt, the list that scripts/trixie's root has
# too), and a runtime stage that holds the two programs and what they load at run time
# (deploy/runtime-packages-trixie.txt), nothing else. The service is
# the entry point; the importer runs with --entrypoint /usr/local/bin/currency-import.
# Build with podman/buildah or Docker BuildKit (the compiler cache below is a cache mount).

FROM debian:trixie AS build
ARG DEBIAN_FRONTEND=noninteractive
# The packages come first and alone, so changing the sources does not reinstall them.
COPY scripts/build-packages-trixie.txt /tmp/build-packages.txt
RUN apt-get update \
    && xargs -a /tmp/build-packages.txt apt-get install -y --no-install-recommends
WORKDIR /src
COPY CMakeLists.txt ./
COPY src src
# ccache keeps the objects between builds of changed sources; only the executables leave
# this layer.
RUN --mount=type=cache,target=/root/.cache/ccache \
    cmake -S . -B /tmp/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCURRENCY_TEST_HOOKS=OFF \
    && ninja -C /tmp/build currency-api currency-import \
    && install -D -t /out /tmp/build/currency-api /tmp/build/currency-import \
    && rm -rf /tmp/build

FROM debian:trixie-slim
ARG DEBIAN_FRONTEND=noninteractive
# The project's version (CMakeLists.txt); scripts/image passes it.
ARG VERSION=unknown
LABEL org.opencontainers.image.title="currency-api" org.opencontainers.image.version="${VERSION}"
COPY deploy/runtime-packages-trixie.txt /tmp/runtime-packages.txt
# tini is the container's first process: the kernel ignores SIGTERM sent to a first process
# that has no handler for it, as the service has none, so `podman stop` would have to kill it.
RUN apt-get update \
    && xargs -a /tmp/runtime-packages.txt apt-get install -y --no-install-recommends tini \
    && rm -rf /var/lib/apt/lists/* /var/cache/apt/* /var/log/apt /var/log/dpkg.log \
              /tmp/runtime-packages.txt \
    && useradd --system --no-create-home --shell /usr/sbin/nologin currency
COPY --from=build /out/ /usr/local/bin/
USER currency
ENV PORT=:2550
EXPOSE 2550
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/local/bin/currency-api"]
