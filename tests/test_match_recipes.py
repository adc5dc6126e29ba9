"""The README's funnel recipes run as written and give the answers their comments show."""

import re
from pathlib import Path

import pytest

import pandas_versions

README = Path(__file__).resolve().parent.parent / "README.md"


def recipes():
    text = README.read_text()
    section = text[text.index("#### Funnels per user, in time"):text.index("### Threads")]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


@pytest.mark.parametrize("code", recipes(), ids=["polars", "pandas"])
def test_funnel_recipe_runs_as_written(code):
    if "import pandas" in code and not pandas_versions.SERIES_STREAM:
        pytest.skip("the pandas recipe reads Series through their Arrow stream: pandas 3")
    scope: dict = {}
    exec(compile(code, str(README), "exec"), scope)
    assert scope["funnel"].tolist() == [3, 1, 1]
    assert scope["per_user"] == {"ann": 1, "bob": 0, "cy": 0}
