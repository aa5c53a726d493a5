# Build stage: the same scripts as CI.
FROM debian:bookworm AS build
RUN apt-get update && apt-get install -y --no-install-recommends sudo ca-certificates git \
    && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN CURRENCY_SKIP_FERRETDB=1 scripts/bootstrap && scripts/build release

# Runtime stage: the binary and the shared libraries it links, nothing else.
FROM debian:bookworm-slim
COPY deploy/runtime-packages.txt /tmp/runtime-packages.txt
RUN apt-get update \
    && xargs -a /tmp/runtime-packages.txt apt-get install -y --no-install-recommends \
    && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages.txt \
    && useradd --system --no-create-home --shell /usr/sbin/nologin currency
COPY --from=build /src/build/currency-api /usr/local/bin/currency-api
USER currency
ENV PORT=:2550
EXPOSE 2550
ENTRYPOINT ["/usr/local/bin/currency-api"]
