# The service's container image: a build stage that compiles it with the project's own installer,
# and a runtime stage that holds the binary and the shared libraries it loads, nothing else.
# Build with podman/buildah or Docker BuildKit (the compiler cache below is a cache mount).

FROM debian:bookworm AS build
WORKDIR /src
# The packages come first and alone, so changing the sources does not reinstall them.
COPY scripts/bootstrap scripts/bootstrap
RUN CURRENCY_BUILD_ONLY=1 scripts/bootstrap
COPY CMakeLists.txt ./
COPY src src
# ccache keeps the objects between builds of changed sources; only the executable leaves
# this layer.
RUN --mount=type=cache,target=/root/.cache/ccache \
    cmake -S . -B /tmp/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCURRENCY_TEST_HOOKS=OFF \
    && ninja -C /tmp/build currency-api \
    && install -D -t /out /tmp/build/currency-api \
    && rm -rf /tmp/build

FROM debian:bookworm-slim
ARG DEBIAN_FRONTEND=noninteractive
COPY deploy/runtime-packages.txt /tmp/runtime-packages.txt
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
