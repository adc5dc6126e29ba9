"""What pandas hands over, by its version. pandas 3 keeps strings as Arrow large strings
and its Series export an Arrow stream; pandas 2, the last for CPython 3.10, keeps strings
as objects (pyarrow reads them as string) and its Series export nothing (pa.array reads
them)."""

import pandas as pd
import pytest

ARROW_STRINGS = int(pd.__version__.split(".")[0]) >= 3
STRING, STRING_CODE = ("large_string", "U") if ARROW_STRINGS else ("string", "u")

SERIES_STREAM = hasattr(pd.Series, "__arrow_c_stream__")
needs_series_stream = pytest.mark.skipif(
    not SERIES_STREAM, reason=f"a pandas {pd.__version__} Series exports no Arrow stream")


def exported(series: pd.Series) -> pd.Series:
    """The series itself, read through its own Arrow stream; skips where it has none."""
    if not SERIES_STREAM:
        pytest.skip(f"a pandas {pd.__version__} Series exports no Arrow stream")
    return series
