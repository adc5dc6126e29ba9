"""Instances that never ran __init__ (made by cls.__new__(cls), or unpickled without
their state) hold no object: every method refuses them with TypeError, never a crash
or a hang. Each case runs in a child process, so a crash fails the test alone."""

from __future__ import annotations

import subprocess
import sys

import pytest

CASES = {
    "tdigest-count": "trel.TDigest.__new__(trel.TDigest).count()",
    "tdigest-quantile": "trel.TDigest.__new__(trel.TDigest).quantile(0.5)",
    "tdigest-update": "trel.TDigest.__new__(trel.TDigest).update([1.0, 2.0])",
    "merged-into-a-digest": "trel.TDigest(10, 10).merge([trel.TDigest.__new__(trel.TDigest)])",
    "merged-alone": "trel.TDigest(10, 10).merge(trel.TDigest.__new__(trel.TDigest))",
    "ntdigest-len": "len(trel.NTDigest.__new__(trel.NTDigest))",
    "ntdigest-to-blobs": "trel.NTDigest.__new__(trel.NTDigest).to_blobs()",
    "grouped-update": "trel.GroupedTDigest.__new__(trel.GroupedTDigest).update([1], [1.0])",
    "cep-match": "trel.CEP.__new__(trel.CEP).match([1, 2], [[0], [1]])",
    "arrow-column-export": "trel.ArrowColumn.__new__(trel.ArrowColumn).__arrow_c_array__()",
    "unpickled-without-state": "pickle.loads(b'\\x80\\x02ctrel\\nTDigest\\n)\\x81.').count()",
    "copied": "copy.copy(trel.TDigest.__new__(trel.TDigest))",
    "repr": "repr(trel.GroupedTDigest.__new__(trel.GroupedTDigest))",
}


@pytest.mark.parametrize("call", CASES.values(), ids=CASES.keys())
def test_a_method_of_an_uninitialised_instance_is_a_type_error(call):
    code = ("import copy, pickle, trel\n"
            f"try:\n    {call}\nexcept TypeError as e:\n    print('TypeError', e)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("TypeError this trel.") and "never initialised" in result.stdout


def test_an_instance_made_by_its_constructor_or_unpickled_whole_still_works():
    import pickle

    import numpy as np

    import trel
    d = pickle.loads(pickle.dumps(trel.TDigest(100, 500)))
    d.update(np.array([1.0, 2.0]))
    assert d.count() == 2.0
