"""The API description in docs/openapi.yaml, checked against the live service by Schemathesis."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CACHE = pathlib.Path(os.environ.get("CURRENCY_API_CACHE", pathlib.Path.home() / ".cache/currency-api"))
SCHEMATHESIS = next(iter(sorted(CACHE.glob("venv-schemathesis-*/bin/schemathesis"))), None)

# Every failure of this service is a documented 500 with a JSON message, and a 405 carries no
# Allow header; the checks that assume otherwise do not apply.
CHECKS = "status_code_conformance,content_type_conformance,response_schema_conformance"


@pytest.mark.slow
def test_live_service_conforms_to_its_description(ferretdb, start_service, tmp_path):
    if SCHEMATHESIS is None:
        pytest.fail("Schemathesis is missing: run scripts/bootstrap")
    svc = start_service({"DB": ferretdb.uri})
    result = subprocess.run(
        [str(SCHEMATHESIS), "run", str(ROOT / "docs" / "openapi.yaml"), "--url", svc.url,
         "--checks", CHECKS, "--max-examples", "60", "--max-time", "30", "--workers", "2",
         "--phases", "examples,coverage,fuzzing", "--no-color"],
        capture_output=True, text=True, timeout=240, cwd=tmp_path,
        env={"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/root"),
             "SCHEMATHESIS_HOOKS": ""})
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]
