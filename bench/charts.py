"""Charts of the scenarios' results, drawn as SVG files into bench/ beside RESULTS.md, which links
them. matplotlib comes from Debian (python3-matplotlib, installed for the bench only); the files
carry no date or random ids, so an unchanged result draws an unchanged file."""

import matplotlib

matplotlib.use("svg")
matplotlib.rcParams["svg.hashsalt"] = "currency-bench"
matplotlib.rcParams["font.size"] = 9

import matplotlib.pyplot as plt  # noqa: E402

from common import ROOT  # noqa: E402

SERVICE_COLOR, REFERENCE_COLOR = "#1f77b4", "#999999"
PERCENTILES = ("p50", "p75", "p90", "p99")


def _save(fig, name):
    fig.tight_layout()
    fig.savefig(ROOT / "bench" / name, format="svg", metadata={"Date": None})
    plt.close(fig)
    return name


def _bars(ax, labels, service, reference, title):
    width = 0.38
    xs = range(len(labels))
    ax.bar([x - width / 2 for x in xs], service, width, label="service", color=SERVICE_COLOR)
    ax.bar([x + width / 2 for x in xs], reference, width, label="reference",
           color=REFERENCE_COLOR)
    ax.set_xticks(list(xs), labels)
    ax.set_title(title)
    ax.grid(axis="y", alpha=0.3)


def _pair(ax, labels, service, reference, title):
    ax.bar(labels, [service, reference], 0.6, color=[SERVICE_COLOR, REFERENCE_COLOR])
    ax.set_title(title)
    ax.grid(axis="y", alpha=0.3)


def load(name, title, rows):
    """One figure for a set of load scenarios, a row of panels each; `rows` holds (label,
    service result, reference name, reference result). Beside each other: requests/s, CPU µs per
    request, and the latency percentiles of both sides. Returns the file's name."""
    fig, axes = plt.subplots(len(rows), 3, figsize=(10, 3 * len(rows)), squeeze=False)
    for (rps, cpu, latency), (label, r, ref_name, ref) in zip(axes, rows):
        sides = ["service", ref_name]
        _pair(rps, sides, r["rps"], ref["rps"], f"{label}: requests/s (higher is better)")
        _pair(cpu, sides, r["cpu_per_10k"] * 100, ref["cpu_per_10k"] * 100,
              f"{label}: CPU µs per request (lower is better)")
        _bars(latency, list(PERCENTILES), [r[p] for p in PERCENTILES],
              [ref[p] for p in PERCENTILES], f"{label}: latency ms (lower is better)")
        latency.set_yscale("log")
        latency.legend(["service", ref_name], fontsize=8)
    fig.suptitle(title)
    return _save(fig, name)


def growth(name, title, counts, service, reference):
    """Cost of a lookup as the records per answer grow: CPU µs per lookup and lookups/s of both
    sides against the record count (log scales). Returns the file's name."""
    fig, (cpu, rate) = plt.subplots(1, 2, figsize=(8, 3.4))
    for ax, key, scale, label in ((cpu, "cpu_per_10k", 100, "CPU µs per lookup (lower is better)"),
                                  (rate, "rps", 1, "lookups/s (higher is better)")):
        ax.plot(counts, [r[key] * scale for r in service], "o-", color=SERVICE_COLOR,
                label="service")
        ax.plot(counts, [r[key] * scale for r in reference], "s--", color=REFERENCE_COLOR,
                label="direct find loop")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("records per answer")
        ax.set_title(label)
        ax.grid(alpha=0.3, which="both")
    cpu.legend(fontsize=8)
    fig.suptitle(title)
    return _save(fig, name)


def tails(name, title, groups):
    """Latency percentiles at constant offered loads: a row per path, a panel per load, the
    service beside its reference; `groups` holds (label, reference name, rows of (load, rate,
    service result, reference result)). Returns the file's name."""
    columns = max(len(rows) for _, _, rows in groups)
    fig, axes = plt.subplots(len(groups), columns, figsize=(4 * columns, 3 * len(groups)),
                             squeeze=False)
    labels = ["p50", "p99", "p99.9"]
    for panels, (label, ref_name, rows) in zip(axes, groups):
        for ax, (load, rate, service, reference) in zip(panels, rows):
            _bars(ax, labels, [service[p] for p in ("p50", "p99", "p999")],
                  [reference[p] for p in ("p50", "p99", "p999")],
                  f"{label} at {load:.0%} ({rate:,.0f}/s): ms")
            ax.set_yscale("log")
            ax.legend(["service", ref_name], fontsize=8)
    fig.suptitle(title)
    return _save(fig, name)
