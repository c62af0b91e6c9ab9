"""Port discovery and the port properties: query order, descriptor faults, memory-domain names, optional bits, duplicate, empty and undecodable names."""

import pytest

from probe import params, port, ports
from shared import STATUS_PREFIX

INVALID_PORT = "Plugin C ABI 2.0 returned an invalid port"
UNKNOWN_MEMORY = "Plugin C ABI 2.0 returned an unknown memory domain"

MEMORY_NAMES = ["any", "cpu", "pinned_cpu", "shared", "dma_buf", "cuda", "rocm", "vulkan", "opencl", "metal",
                "npu", "dlpack", "external"]
PROPERTIES = ["input_types", "output_types", "input_memory", "output_memory", "optional_inputs"]


def _host(native, fixture_path, **values):
    return native.NativeNodeHost(fixture_path, "fixture", params(**values))


def _direction(direction, item):
    """Parameters that put `item` as the only port of `direction` (with one plain input before an
    output, so that output discovery follows a successful input discovery)."""
    if direction == "input":
        return dict(inputs=item)
    return dict(inputs=ports(("in", "t")), outputs=item)


def _construction_error(native, fixture_path, **values):
    with pytest.raises(RuntimeError) as info:
        _host(native, fixture_path, **values)
    assert type(info.value) is RuntimeError
    return str(info.value)


# ---- discovery ----------------------------------------------------------------------------------


def test_no_ports(native, fixture_path, probe):
    host = _host(native, fixture_path)
    assert probe.calls() == ["version", "features", "create", "input_count", "output_count"]
    assert host.input_types == {} and host.output_types == {}
    assert host.input_memory == {} and host.output_memory == {}
    assert host.optional_inputs == ()


def test_query_order_and_fresh_descriptors(native, fixture_path, probe):
    # Every port fills every field, so a descriptor reused between queries would not be clean.
    full = [port(name=f"i{n}", type=f"T{n}", memory="cuda", optional=0xFF, size=64) for n in range(3)]
    outs = [port(name=f"o{n}", type=f"U{n}", memory="cpu", optional=1, size=48) for n in range(2)]
    host = _host(native, fixture_path, inputs=ports(*full), outputs=ports(*outs))
    node = probe.last_id()
    queries = [e for e in probe.events() if e.get("id") == str(node) and e.name != "create"]
    assert [(e.name, e.get("index")) for e in queries] == [
        ("input_count", None), ("input_port", "0"), ("input_port", "1"), ("input_port", "2"),
        ("output_count", None), ("output_port", "0"), ("output_port", "1"),
    ]
    for e in queries:
        if e.name.endswith("_port"):
            assert (e["desc_size"], e["desc_clean"]) == ("40", "1"), e
    assert list(host.input_types.items()) == [("i0", "T0"), ("i1", "T1"), ("i2", "T2")]
    assert list(host.output_types.items()) == [("o0", "U0"), ("o1", "U1")]
    assert host.input_memory == {"i0": "cuda", "i1": "cuda", "i2": "cuda"}
    assert host.output_memory == {"o0": "cpu", "o1": "cpu"}
    assert host.optional_inputs == ("i0", "i1", "i2")


def test_untouched_fields_mean_any_and_required(native, fixture_path):
    host = _host(native, fixture_path, inputs=ports(("a", "t")), outputs=ports(("b", "u")))
    assert host.input_memory == {"a": "any"}
    assert host.output_memory == {"b": "any"}
    assert host.optional_inputs == ()


def test_many_ports_keep_their_order(native, fixture_path):
    names = [f"p{n:03d}" for n in range(300)]
    host = _host(native, fixture_path, inputs=ports(*[(name, "t") for name in reversed(names)]))
    assert list(host.input_types) == list(reversed(names))


def test_properties_call_nothing_in_the_plugin(native, fixture_path, probe):
    host = _host(native, fixture_path, inputs=ports(port(name="a", type="t", optional=1)), outputs=ports(("b", "u")))
    probe.reset()
    for name in PROPERTIES:
        getattr(host, name)
    assert probe.calls() == []


def test_each_read_builds_a_new_object(native, fixture_path):
    host = _host(native, fixture_path, inputs=ports(port(name="a", type="t", optional=1)), outputs=ports(("b", "u")))
    for name in ["input_types", "output_types", "input_memory", "output_memory"]:
        first = getattr(host, name)
        assert getattr(host, name) is not first
        expected = dict(first)
        first.clear()
        first["x"] = "y"
        assert getattr(host, name) == expected
    assert host.optional_inputs is not host.optional_inputs
    assert host.optional_inputs == ("a",)


def test_count_too_large_to_hold_fails_before_any_query(native, fixture_path, probe):
    _construction_error(native, fixture_path, input_count=2**63 - 1)
    node = probe.last_id()
    assert probe.calls_for(node) == ["create", "input_count", "destroy"]


@pytest.mark.parametrize("direction", ["input", "output"])
def test_count_too_large_to_hold_is_the_hosts_own_error(native, fixture_path, direction):
    with pytest.raises(RuntimeError) as info:
        _host(native, fixture_path, **{f"{direction}_count": 2**63 - 1})
    assert type(info.value) is RuntimeError
    assert str(info.value) == "port count exceeds what the host can hold"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert getattr(info.value, "__notes__", []) == []


# ---- memory domains -----------------------------------------------------------------------------


@pytest.mark.parametrize("direction", ["input", "output"])
@pytest.mark.parametrize("memory", MEMORY_NAMES)
def test_memory_domain_accepted(native, fixture_path, direction, memory):
    host = _host(native, fixture_path, **_direction(direction, port(name="p", type="t", memory=memory)))
    assert getattr(host, f"{direction}_memory")["p"] == memory


def test_all_memory_domains_at_once(native, fixture_path):
    items = [port(name=m, type="t", memory=m) for m in MEMORY_NAMES]
    host = _host(native, fixture_path, inputs=ports(*items), outputs=ports(*items))
    assert host.input_memory == {m: m for m in MEMORY_NAMES}
    assert host.output_memory == {m: m for m in MEMORY_NAMES}


REJECTED_MEMORY = ["", "CPU", "Cuda", "ANY", "cpu ", " cpu", "cpu\t", "pinned-cpu", "dma-buf", "gpu",
                   "cudaa", "cud", "anything", "ány"]


@pytest.mark.parametrize("direction", ["input", "output"])
@pytest.mark.parametrize("memory", REJECTED_MEMORY, ids=repr)
def test_memory_domain_rejected(native, fixture_path, probe, direction, memory):
    assert _construction_error(native, fixture_path,
                               **_direction(direction, port(name="p", type="t", memory=memory))) == UNKNOWN_MEMORY
    node = probe.last_id()
    assert probe.calls_for(node)[-1] == "destroy"
    assert "last_error" not in probe.calls()


# ---- descriptor faults --------------------------------------------------------------------------

# Rows: port attributes, expected construction text (None: accepted).
DESCRIPTORS = [
    pytest.param(dict(name="p", type="t", memory="cpu", optional=1, size=39), INVALID_PORT, id="size-39-all-filled"),
    pytest.param(dict(name="p", type="t", size=0), INVALID_PORT, id="size-0"),
    pytest.param(dict(type="t"), INVALID_PORT, id="null-name"),
    pytest.param(dict(name="p"), INVALID_PORT, id="null-type"),
    pytest.param(dict(optional=0), INVALID_PORT, id="nothing-filled"),
    pytest.param(dict(name="p", type="t", memory="bogus", size=39), INVALID_PORT, id="invalid-before-memory"),
    pytest.param(dict(memory="bogus"), INVALID_PORT, id="null-texts-before-memory"),
    pytest.param(dict(status=-4), STATUS_PREFIX + "-4", id="status-untouched-descriptor"),
    pytest.param(dict(name="p", type="t", size=39, status=6), STATUS_PREFIX + "6", id="status-before-invalid"),
    pytest.param(dict(memory="bogus", status=2), STATUS_PREFIX + "2", id="status-before-memory"),
    pytest.param(dict(name="p", type="t", size=40), None, id="size-40"),
    pytest.param(dict(name="p", type="t", size=64), None, id="size-64"),
    pytest.param(dict(name="p", type="t", size=0xFFFFFFFF), None, id="size-max"),
    pytest.param(dict(name="p", type=""), None, id="empty-type"),
]


@pytest.mark.parametrize("direction", ["input", "output"])
@pytest.mark.parametrize("attributes, text", DESCRIPTORS)
def test_descriptor(native, fixture_path, probe, direction, attributes, text):
    values = _direction(direction, port(**attributes))
    if text is None:
        host = _host(native, fixture_path, **values)
        assert getattr(host, f"{direction}_types") == {"p": attributes["type"]}
        return
    assert _construction_error(native, fixture_path, **values) == text
    node = probe.last_id()
    calls = probe.calls_for(node)
    assert calls[-1] == "destroy" and "close" not in calls


def test_input_failure_stops_discovery(native, fixture_path, probe):
    parameters = dict(inputs=ports(("a", "t"), port(name="b", type="t", size=39), ("c", "t")),
                      outputs=ports(("o", "t")))
    assert _construction_error(native, fixture_path, **parameters) == INVALID_PORT
    node = probe.last_id()
    assert [(e.name, e.get("index")) for e in probe.events() if e.get("id") == str(node)] == [
        ("create", None), ("input_count", None), ("input_port", "0"), ("input_port", "1"), ("destroy", None),
    ]


def test_output_failure_after_inputs(native, fixture_path, probe):
    parameters = dict(inputs=ports(("a", "t"), ("b", "t")), outputs=ports(("o", "t"), port(name="q", status=11)),
                      last_error="output port q")
    assert _construction_error(native, fixture_path, **parameters) == STATUS_PREFIX + "11: output port q"
    node = probe.last_id()
    assert probe.calls_for(node) == ["create", "input_count", "input_port", "input_port", "output_count",
                                     "output_port", "output_port", "last_error", "destroy"]


# ---- optional bit -------------------------------------------------------------------------------


@pytest.mark.parametrize("byte, optional", [(0, False), (1, True), (2, False), (3, True), (0x80, False),
                                            (0xFE, False), (0xFF, True)])
def test_optional_bit_zero_only(native, fixture_path, byte, optional):
    host = _host(native, fixture_path, inputs=ports(("r", "t"), port(name="x", type="t", optional=byte)),
                 outputs=ports(port(name="o", type="t", optional=1)))
    assert host.optional_inputs == (("x",) if optional else ())


def test_optional_inputs_in_port_order(native, fixture_path):
    host = _host(native, fixture_path, inputs=ports(port(name="c", type="t", optional=1), ("b", "t"),
                                                    port(name="a", type="t", optional=3)))
    assert host.optional_inputs == ("c", "a")


# ---- names --------------------------------------------------------------------------------------


def test_duplicate_names(native, fixture_path):
    items = ports(port(name="x", type="A", memory="cpu", optional=1), ("y", "C"),
                  port(name="x", type="B", memory="cuda", optional=1))
    host = _host(native, fixture_path, inputs=items, outputs=items)
    for direction in ["input", "output"]:
        assert list(getattr(host, f"{direction}_types").items()) == [("x", "B"), ("y", "C")]
        assert list(getattr(host, f"{direction}_memory").items()) == [("x", "cuda"), ("y", "any")]
    assert host.optional_inputs == ("x", "x")


def test_empty_name(native, fixture_path):
    host = _host(native, fixture_path, inputs=ports(port(name="", type="t", optional=1)), outputs=ports(("", "u")))
    assert host.input_types == {"": "t"}
    assert host.output_types == {"": "u"}
    assert host.input_memory == {"": "any"}
    assert host.optional_inputs == ("",)


def test_utf8_names_and_types(native, fixture_path):
    host = _host(native, fixture_path, inputs=ports(port(name="café", type="видео/кадр", optional=1)),
                 outputs=ports(("出力", "🚀")))
    assert host.input_types == {"café": "видео/кадр"}
    assert host.output_types == {"出力": "🚀"}
    assert host.optional_inputs == ("café",)


# Rows: where the undecodable bytes sit, and which properties must fail to decode them.
UNDECODABLE = [
    pytest.param("input", "name", False, {"input_types", "input_memory"}, id="input-name"),
    pytest.param("input", "name", True, {"input_types", "input_memory", "optional_inputs"}, id="optional-input-name"),
    pytest.param("input", "type", True, {"input_types"}, id="input-type"),
    pytest.param("output", "name", True, {"output_types", "output_memory"}, id="output-name"),
    pytest.param("output", "type", False, {"output_types"}, id="output-type"),
]


@pytest.mark.parametrize("direction, field, optional, failing", UNDECODABLE)
def test_undecodable_text_fails_only_where_decoded(native, fixture_path, direction, field, optional, failing):
    bad = dict(name=b"ok", type=b"t", optional=1 if optional else 0, memory=b"cpu")
    bad[field] = b"\xff\xfe" + bad[field]
    items = ports(port(**bad))
    plain = ports(port(name="plain", type="t", optional=1))
    host = _host(native, fixture_path, **({"inputs": items, "outputs": plain} if direction == "input"
                                          else {"inputs": plain, "outputs": items}))
    bad_field = {"name": "name", "type": "type_name"}[field]
    note = f"{direction} port 0: {bad_field} '\\xff\\xfe{bad[field][2:].decode()}' is not UTF-8"
    for name in PROPERTIES:
        if name in failing:
            with pytest.raises(UnicodeDecodeError) as caught:
                getattr(host, name)
            # The decoding error as Python makes it, with a note naming the port and field.
            assert caught.value.reason == "invalid start byte" and caught.value.object[:2] == b"\xff\xfe"
            assert caught.value.__notes__ == [note], name
        else:
            getattr(host, name)
    # The lists are unchanged by a failed read.
    for name in failing:
        with pytest.raises(UnicodeDecodeError):
            getattr(host, name)
    assert host.is_source is False


@pytest.mark.parametrize("optional", [pytest.param(0, id="required"), pytest.param(1, id="optional")])
def test_input_name_not_utf8_in_process(native, fixture_path, optional):
    """Such a port is never found in the inputs: an optional one is absent, a required one fails with
    the decoding error of the missing-input text, noted with the port and field."""
    host = _host(native, fixture_path, inputs=ports(port(name=b"\xffin", type="t", optional=optional)),
                 outputs=ports(("out", "t")))
    if optional:
        host.process({"\udcffin": b"never matched"})
        return
    with pytest.raises(UnicodeDecodeError) as caught:
        host.process({})
    assert caught.value.__notes__ == ["input port 0: name '\\xffin' is not UTF-8"]
