"""A fresh interpreter that imports trel with one path variable (TREL_SORT, TREL_CRC)
set as asked, or unset: paths are chosen once per process."""

from __future__ import annotations

import os
import subprocess
import sys


def run_with(variable: str, value: str | None, code: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != variable}
    if value is not None:
        env[variable] = value
    return subprocess.run([sys.executable, "-c", f"import trel\n{code}"], env=env,
                          capture_output=True, text=True, timeout=120)
