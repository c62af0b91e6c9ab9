"""Status texts of failed node calls: signed decimal statuses, the plugin's last_error text, and when last_error is called."""

import pytest

from probe import params, port, ports
from shared import STATUS_PREFIX

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
LONG_TEXT = "Ошибка устройства: ünïcödé ✓ 🚀 — 設備錯誤 " * 400

# Rows: status, parameters that shape last_error, expected text, last_error calls.
STATUS_TEXTS = [
    pytest.param(5, dict(null="last_error"), STATUS_PREFIX + "5", 0, id="5-no-last_error"),
    pytest.param(-1, dict(), STATUS_PREFIX + "-1", 1, id="-1-null-text"),
    pytest.param(-1, dict(last_error=""), STATUS_PREFIX + "-1", 1, id="-1-empty-text"),
    pytest.param(-1, dict(last_error="device lost"), STATUS_PREFIX + "-1: device lost", 1, id="-1-text"),
    pytest.param(INT32_MAX, dict(last_error="x"), STATUS_PREFIX + "2147483647: x", 1, id="int32-max"),
    pytest.param(INT32_MIN, dict(), STATUS_PREFIX + "-2147483648", 1, id="int32-min"),
    pytest.param(INT32_MIN, dict(null="last_error"), STATUS_PREFIX + "-2147483648", 0, id="int32-min-no-last_error"),
    pytest.param(-1, dict(last_error=LONG_TEXT), STATUS_PREFIX + "-1: " + LONG_TEXT, 1, id="long-utf8-text"),
    pytest.param(3, dict(last_error=" tab\tnewline\n: kept "), STATUS_PREFIX + "3:  tab\tnewline\n: kept ", 1,
                 id="text-unchanged"),
]


def _failing_call(native, fixture_path, where, status, extra):
    """Constructs (and for open/close drives) a host whose first `where` call returns `status`;
    returns the RuntimeError once the host is gone."""
    if where == "input_port":
        args = dict(inputs=ports(port(name="bad", type="t", status=status), ("next", "t")))
    elif where == "output_port":
        args = dict(inputs=ports(("in", "t")), outputs=port(name="bad", type="t", status=status))
    elif where == "open":
        args = dict(status_open=status)
    else:
        args = dict(status_close=status)
    host = None
    try:
        host = native.NativeNodeHost(fixture_path, "fixture", params(**args, **extra))
        host.open("n", "/r")
        host.close()
    except RuntimeError as caught:
        error = caught
    else:
        pytest.fail(f"{where} did not fail")
    finally:
        host = None  # the traceback keeps this frame alive; the host must not outlive the call
    assert type(error) is RuntimeError
    return error


@pytest.mark.parametrize("where", ["open", "close", "input_port", "output_port"])
@pytest.mark.parametrize("status, extra, text, last_error_calls", STATUS_TEXTS)
def test_status_text(native, fixture_path, probe, where, status, extra, text, last_error_calls):
    error = _failing_call(native, fixture_path, where, status, extra)
    assert str(error) == text
    calls = probe.calls()
    assert calls.count("last_error") == last_error_calls
    if last_error_calls:
        # Asked right after the failing call, before anything else reaches the node.
        assert calls[calls.index(where) + 1] == "last_error"


def test_last_error_called_once_per_failure(native, fixture_path, probe):
    host = native.NativeNodeHost(fixture_path, "fixture", params(status_open=9, last_error="no"))
    for _ in range(3):
        with pytest.raises(RuntimeError) as failure:
            host.open("n", "/r")
        assert str(failure.value) == "Plugin C ABI 2.0 call failed with status 9: no"
    assert probe.calls("open", "last_error") == ["open", "last_error"] * 3


def test_last_error_not_called_on_success(native, fixture_path, probe):
    host = native.NativeNodeHost(fixture_path, "fixture",
                                 params(inputs=ports(("a", "t")), outputs=ports(("b", "t")), last_error="never"))
    host.open("n", "/r")
    host.close()
    del host
    assert "last_error" not in probe.calls()


def test_close_in_destruction_does_not_consult_last_error(native, fixture_path, probe):
    host = native.NativeNodeHost(fixture_path, "fixture", params(status_close=4, last_error="ignored"))
    host.open("n", "/r")
    del host  # the close status is ignored here
    assert probe.calls()[-2:] == ["close", "destroy"]
    assert "last_error" not in probe.calls()


def test_each_node_reports_its_own_last_error(native, fixture_path, probe):
    first = native.NativeNodeHost(fixture_path, "fixture", params(status_open=1, last_error="first"))
    second = native.NativeNodeHost(fixture_path, "fixture", params(status_open=2, last_error="second"))
    with pytest.raises(RuntimeError) as one:
        first.open("n", "/r")
    with pytest.raises(RuntimeError) as two:
        second.open("n", "/r")
    assert str(one.value) == STATUS_PREFIX + "1: first"
    assert str(two.value) == STATUS_PREFIX + "2: second"
    first_id, second_id = probe.created_ids()
    assert [e["id"] for e in probe.events("last_error")] == [str(first_id), str(second_id)]
