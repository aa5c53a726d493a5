"""Load scenarios for currency-api, each run alternately against a reference.

Run through scripts/bench, which bootstraps and builds first. Loopback only;
every run is bounded in time. Prints each chosen scenario's table (markdown)
and writes it into its section of bench/RESULTS.md. The scenarios live in
modules of their own over bench/common.py; this file only chooses and runs them.
"""

import argparse
import resource

import core
import frozen
import hostile
import import_bench
import lookup
import rate
import stall
from common import ROOT

# Every scenario is a function of the parsed arguments that returns its markdown section.
SCENARIOS = {"core": core.scenario, "import": import_bench.run, "hostile": hostile.scenario,
             "lookup": lookup.scenario, "records": lookup.records_scenario,
             "frozen": frozen.scenario, "rate": rate.scenario, "stall": stall.scenario,
             "releases": lookup.releases_scenario}

RESULTS = ROOT / "bench" / "RESULTS.md"


def write_section(name, section):
    """Replaces the scenario's section of RESULTS.md, keeping the other scenarios' results."""
    begin, end = f"<!-- scenario:{name} -->", f"<!-- /scenario:{name} -->"
    block = f"{begin}\n{section.rstrip()}\n{end}\n"
    text = RESULTS.read_text() if RESULTS.exists() else "# Benchmark results\n\n"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        text = head + block + rest.split(end, 1)[1].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    RESULTS.write_text(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--idle-connections", type=int, default=10000)
    parser.add_argument("--frozen-lookups", type=int, default=10000)
    parser.add_argument("--direct-find", default=str(ROOT / "build" / "bench-direct-find"))
    parser.add_argument("--only", default=",".join(SCENARIOS),
                        help="comma-separated scenarios to run (default: all): "
                             + ", ".join(SCENARIOS))
    args = parser.parse_args()
    chosen = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s): {', '.join(unknown)}")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in chosen:
        section = SCENARIOS[name](args)
        print(section)
        write_section(name, section)


if __name__ == "__main__":
    main()
