import pytest


@pytest.fixture
def refused(capfd):
    """Call fn(*args) and assert it fails one precondition check: the exact report
    on standard error and a ValueError carrying the message."""
    from arrow_c import report

    def check(fn, *args, condition, message):
        capfd.readouterr()
        with pytest.raises(ValueError) as info:
            fn(*args)
        err = capfd.readouterr().err
        assert err == report(condition, message)
        assert message in str(info.value)
        return info.value

    return check
