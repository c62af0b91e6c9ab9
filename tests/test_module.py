"""The module's shape: names, documentation, flags and members of both types, subclassing, and argument errors raised before any plugin is loaded."""

import gc
import sys
import weakref

import pytest

from conftest import plugin_path, run_isolated
from probe import params, ports
from shared import HOST_METHOD_DOCS, MODULE, MODULE_DOC, NBYTES_DOC, TYPE_DOCS

# Type flag bits, as CPython defines them.
HEAPTYPE = 1 << 9
BASETYPE = 1 << 10
HAVE_GC = 1 << 14

HOST_PROPERTIES = ["input_types", "output_types", "input_memory", "output_memory", "optional_inputs", "is_source"]


def _public(namespace):
    return [name for name in vars(namespace) if not (name.startswith("__") and name.endswith("__"))]


def test_module_name_and_doc(native):
    assert native.__name__ == MODULE
    assert native.__doc__ == MODULE_DOC


def test_module_has_exactly_the_two_types_in_order(native):
    assert _public(native) == ["NativeBufferView", "NativeNodeHost"]
    assert isinstance(native.NativeBufferView, type)
    assert isinstance(native.NativeNodeHost, type)


ON_LINUX = sys.platform.startswith("linux")


@pytest.mark.skipif(not ON_LINUX, reason="reads /proc/self/maps")
def test_import_loads_nothing_else():
    out = run_isolated(
        "import sys\n"
        "before = set(sys.modules)\n"
        "import varnok._native_plugin\n"
        "print(sorted(set(sys.modules) - before))\n"
        "print(any('fixture' in line for line in open('/proc/self/maps')))\n"
    )
    added, mapped = out.splitlines()
    assert added == str(sorted(["varnok", MODULE]))
    assert mapped == "False"


@pytest.mark.parametrize("name, subclassable", [("NativeBufferView", False), ("NativeNodeHost", True)])
def test_type_identity_doc_and_flags(native, name, subclassable):
    cls = getattr(native, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == MODULE
    assert repr(cls) == f"<class '{MODULE}.{name}'>"
    assert cls.__doc__ == TYPE_DOCS[name]
    assert cls.__bases__ == (object,)
    assert bool(cls.__flags__ & BASETYPE) is subclassable
    assert not cls.__flags__ & HAVE_GC
    assert not cls.__flags__ & HEAPTYPE


def test_host_methods_and_properties_in_order(native):
    host_type = native.NativeNodeHost
    assert _public(host_type) == [*HOST_METHOD_DOCS, *HOST_PROPERTIES]
    for name, doc in HOST_METHOD_DOCS.items():
        assert type(vars(host_type)[name]).__name__ == "method_descriptor"
        assert getattr(host_type, name).__doc__ == doc
    for name in HOST_PROPERTIES:
        descriptor = vars(host_type)[name]
        assert type(descriptor).__name__ == "getset_descriptor"
        assert descriptor.__doc__ is None


def test_buffer_view_members(native):
    view_type = native.NativeBufferView
    assert _public(view_type) == ["nbytes"]
    assert type(vars(view_type)["nbytes"]).__name__ == "getset_descriptor"
    assert view_type.nbytes.__doc__ == NBYTES_DOC


def test_buffer_view_cannot_be_instantiated(native):
    with pytest.raises(TypeError):
        native.NativeBufferView()
    with pytest.raises(TypeError):
        native.NativeBufferView.__new__(native.NativeBufferView)


def test_buffer_view_cannot_be_subclassed(native):
    with pytest.raises(TypeError):
        type("DerivedView", (native.NativeBufferView,), {})


def test_host_takes_no_weak_reference_but_a_subclass_does(native, fixture_path):
    """A framework that needs weak references to its hosts derives a class of its own."""
    with pytest.raises(TypeError):
        weakref.ref(native.NativeNodeHost(fixture_path, "fixture"))

    class Host(native.NativeNodeHost):
        pass

    host = Host(fixture_path, "fixture")
    assert weakref.ref(host)() is host


def test_host_instances_are_not_gc_tracked(native, fixture_path):
    assert not gc.is_tracked(native.NativeNodeHost.__new__(native.NativeNodeHost))
    assert not gc.is_tracked(native.NativeNodeHost(fixture_path, "fixture"))


@pytest.mark.parametrize("name", HOST_PROPERTIES)
def test_host_properties_are_read_only(native, fixture_path, probe, name):
    host = native.NativeNodeHost(fixture_path, "fixture", params(inputs=ports(("a", "t"))))
    before = getattr(host, name)
    with pytest.raises(AttributeError):
        setattr(host, name, before)
    with pytest.raises(AttributeError):
        delattr(host, name)
    assert getattr(host, name) == before


def test_buffer_view_nbytes_is_read_only(native, fixture_path):
    # A source node emits one output on its only port; its payload is a NativeBufferView.
    host = native.NativeNodeHost(
        fixture_path, "fixture", params(outputs=ports(("out", "bytes")), mode="source", payload="abc")
    )
    view = host.process({})["out"].payload
    assert type(view) is native.NativeBufferView
    with pytest.raises(AttributeError):
        view.nbytes = 0
    with pytest.raises(AttributeError):
        del view.nbytes
    assert view.nbytes == 3


class _Marker:
    pass


def test_host_subclass_works_and_is_freed_through_derived_type(native, fixture_path, probe):
    class DerivedHost(native.NativeNodeHost):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.marker = _Marker()

        def describe(self):
            return sorted(self.input_types)

    type_refs = sys.getrefcount(DerivedHost)
    host = DerivedHost(fixture_path, "fixture", params(inputs=ports(("b", "t"), ("a", "t"))))
    assert type(host) is DerivedHost
    assert isinstance(host, native.NativeNodeHost)
    assert host.describe() == ["a", "b"]
    host.open("n", "/run")
    node = probe.last_id()
    host_ref = weakref.ref(host)
    marker_ref = weakref.ref(host.marker)

    del host
    assert host_ref() is None
    assert marker_ref() is None  # the derived part (its __dict__) was released too
    assert sys.getrefcount(DerivedHost) == type_refs  # the instance's reference to its heap type
    assert probe.calls_for(node)[-2:] == ["close", "destroy"]


def test_host_subclass_with_slots(native, fixture_path, probe):
    class SlottedHost(native.NativeNodeHost):
        __slots__ = ("tag",)

    host = SlottedHost(fixture_path, "fixture")
    host.tag = _Marker()
    tag_ref = weakref.ref(host.tag)
    node = probe.last_id()
    del host
    assert tag_ref() is None
    assert probe.calls_for(node)[-1] == "destroy"


def test_keyword_construction(native, fixture_path, probe):
    native.NativeNodeHost(library=fixture_path, node_type="fixture", parameters_json='{"k": 1}')
    (create,) = probe.events("create")
    assert create["node_type"] == "fixture"
    assert create["parameters"] == '{"k": 1}'


# Each row gets the fixture path and returns (args, kwargs); all must fail in argument parsing.
CONSTRUCTOR_ARGUMENT_ERRORS = [
    pytest.param(lambda p: ((p.encode(), "fixture"), {}), TypeError, id="bytes-library"),
    pytest.param(lambda p: ((p,), {}), TypeError, id="no-node-type"),
    pytest.param(lambda p: ((), {}), TypeError, id="no-arguments"),
    pytest.param(lambda p: ((p, b"fixture"), {}), TypeError, id="bytes-node-type"),
    pytest.param(lambda p: ((p, "fixture", b"{}"), {}), TypeError, id="bytes-parameters"),
    pytest.param(lambda p: ((p, "fixture", None), {}), TypeError, id="none-parameters"),
    pytest.param(lambda p: ((p, "fixture", "{}", "x"), {}), TypeError, id="four-arguments"),
    pytest.param(lambda p: ((p,), {"node_type": "fixture", "bogus": 1}), TypeError, id="unknown-keyword"),
    pytest.param(lambda p: ((p, "fixture"), {"library": p}), TypeError, id="library-twice"),
    pytest.param(lambda p: ((p + "\0x", "fixture"), {}), ValueError, id="nul-in-library"),
    pytest.param(lambda p: ((p, "fix\0ture"), {}), ValueError, id="nul-in-node-type"),
    pytest.param(lambda p: ((p, "fixture", "{}\0"), {}), ValueError, id="nul-in-parameters"),
]


@pytest.mark.parametrize("make, error", CONSTRUCTOR_ARGUMENT_ERRORS)
def test_constructor_argument_errors_load_nothing(native, fixture_path, probe, make, error):
    args, kwargs = make(fixture_path)
    with pytest.raises(error):
        native.NativeNodeHost(*args, **kwargs)
    assert probe.calls() == []


@pytest.mark.skipif(not ON_LINUX, reason="reads /proc/self/maps")
def test_constructor_argument_errors_map_no_library():
    # In a fresh interpreter, so the library is not mapped by an earlier test.
    out = run_isolated(
        "import os, sys, varnok._native_plugin as m\n"
        "path = sys.argv[1]\n"
        "for args in [(path.encode(), 'fixture'), (path,), (path, b'fixture')]:\n"
        "    try:\n"
        "        m.NativeNodeHost(*args)\n"
        "    except TypeError:\n"
        "        pass\n"
        "print(any(line.split()[-1] == os.path.realpath(path) for line in open('/proc/self/maps')))\n",
        plugin_path("fixture_features_1b"),
    )
    assert out.strip() == "False"


METHOD_ARGUMENT_ERRORS = [
    pytest.param("process", (), {}, TypeError, id="process()"),
    pytest.param("process", ({}, {}), {}, TypeError, id="process(a,b)"),
    pytest.param("process", (), {"x": 1}, TypeError, id="process(x=1)"),
    pytest.param("process", (), {"inputs": {}}, TypeError, id="process(inputs={})"),
    pytest.param("flush", (1,), {}, TypeError, id="flush(1)"),
    pytest.param("flush", (), {"x": 1}, TypeError, id="flush(x=1)"),
    pytest.param("close", (1,), {}, TypeError, id="close(1)"),
    pytest.param("close", (), {"x": 1}, TypeError, id="close(x=1)"),
    pytest.param("open", (), {}, TypeError, id="open()"),
    pytest.param("open", ("n",), {}, TypeError, id="open(name)"),
    pytest.param("open", (b"n", "/r"), {}, TypeError, id="open(bytes)"),
    pytest.param("open", ("n", "/r", None), {}, TypeError, id="open(device=None)"),
    pytest.param("open", ("n", "/r", "auto", "x"), {}, TypeError, id="open(4 args)"),
    pytest.param("open", ("n",), {"run_dir": "/r", "bogus": 1}, TypeError, id="open(bogus=)"),
    pytest.param("open", ("n\0", "/r"), {}, ValueError, id="open(nul)"),
]


@pytest.mark.parametrize("method, args, kwargs, error", METHOD_ARGUMENT_ERRORS)
def test_method_argument_errors_call_nothing(native, fixture_path, probe, method, args, kwargs, error):
    host = native.NativeNodeHost(fixture_path, "fixture")
    host.open("n", "/r")  # so that a wrongly accepted close() would reach the plugin
    probe.reset()
    with pytest.raises(error):
        getattr(host, method)(*args, **kwargs)
    assert probe.calls() == []
