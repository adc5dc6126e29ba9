"""Signature lines of the list-taking methods: `List[int]` for the address and gap
lists, in the docstring's first line and in the message that refuses arguments."""

import pytest

import trel


class BadLength:
    """A sequence whose len() fails: the error reaches the caller unchanged."""

    def __len__(self):
        raise ZeroDivisionError("no length")

    def __getitem__(self, i):
        return 1


REFUSALS = [
    (lambda bad: trel.CEP(bad), "__init__(): incompatible constructor arguments",
     "    1. trel.CEP(arg0: List[int])"),
    (lambda bad: trel.CEP([1]).do_arrow_batch(bad, [0]), "do_arrow_batch(): incompatible function",
     "    1. (self: trel.CEP, arg0: List[int], arg1: List[int]) -> numpy.ndarray[numpy.uint64]"),
    (lambda bad: trel.NTDigest(1, 100, 500).batch_add_arrow([0], bad),
     "batch_add_arrow(): incompatible function",
     "    1. (self: trel.NTDigest, arg0: List[int], arg1: List[int]) -> None"),
]
IDS = ["CEP.__init__", "CEP.do_arrow_batch", "NTDigest.batch_add_arrow"]


@pytest.mark.parametrize("call, head, line", REFUSALS, ids=IDS)
@pytest.mark.parametrize("bad", ["12", b"12", [1, -2], [1, 2.0], 5],
                         ids=["str", "bytes", "negative", "float", "not-a-sequence"])
def test_refusal_lists_the_signature_line(call, head, line, bad):
    with pytest.raises(TypeError) as info:
        call(bad)
    message = str(info.value)
    assert message.startswith(head)
    assert message.splitlines()[1] == line
    assert "list[int]" not in message


@pytest.mark.parametrize("call", [r[0] for r in REFUSALS], ids=IDS)
def test_failing_length_reaches_the_caller_unchanged(call):
    with pytest.raises(ZeroDivisionError, match="no length"):
        call(BadLength())
