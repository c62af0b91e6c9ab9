"""Fast paths of process(): each gives what the general interpreter call it stands in for gives, case by case."""

import builtins
import ctypes
import gc
import importlib
import sys
import threading
import types

import pytest

from abi_structs import Emission
from conftest import run_isolated
from exchange_probe import exchange, fixture_library, make_node, message  # noqa: F401

MESSAGES = "varnok.messages"


# ---------------------------------------------------------------------------------------------
# The Message import: process() against the interpreter's own PyImport_ImportModule
# ---------------------------------------------------------------------------------------------

_import_module = ctypes.pythonapi.PyImport_ImportModule
_import_module.restype = ctypes.py_object
_import_module.argtypes = [ctypes.c_char_p]


def _runner():
    """return call(arg), compiled once; run under whatever globals a case gives it."""
    namespace = {}
    exec("def run():\n    return call(arg)\n", namespace)
    return namespace["run"].__code__


_RUN = _runner()


def _outcome(action):
    """What an import attempt came to: the class it found or the exception, with its context."""
    try:
        found = action()
    except Exception as error:  # noqa: BLE001  (the exception itself is the outcome)
        context = error.__context__
        return ("raised", type(error), str(error), type(context) if context is not None else None)
    return ("found", found.__module__ if hasattr(found, "__module__") else None, found.__qualname__)


class Hook:
    """Counts the calls of a replacement __import__ and answers with `answer` (or the real one)."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, name, globals=None, locals=None, fromlist=(), level=0):
        self.calls.append((name, list(fromlist) if fromlist is not None else None, level))
        if self.answer is None:
            return importlib.__import__(name, globals, locals, fromlist, level)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class CountingFinder:
    """A sys.meta_path entry that only counts the names it is asked for."""

    def __init__(self):
        self.names = []

    def find_spec(self, name, path=None, target=None):
        self.names.append(name)
        return None


def _initializing_module():
    module = types.ModuleType(MESSAGES)
    module.Message = sys.modules[MESSAGES].Message
    module.__spec__ = importlib.machinery.ModuleSpec(MESSAGES, None)
    module.__spec__._initializing = True
    return module


class Junk:
    """Not a module, but carries a Message."""

    class Message:
        def __init__(self, *args, **kwargs):
            pass


# Rows: what the case changes (a function of the state it may patch) and the globals the call
# runs under. State functions take (patch, hook, finder) and may replace builtins.__import__,
# sys.modules entries or sys.meta_path through `patch`.
def _plain(patch, hook, finder):
    pass


def _counting_hook(patch, hook, finder):
    patch.setattr(builtins, "__import__", hook)


def _junk_hook(patch, hook, finder):
    hook.answer = 42
    patch.setattr(builtins, "__import__", hook)


def _raising_hook(patch, hook, finder):
    hook.answer = LookupError("hook says no")
    patch.setattr(builtins, "__import__", hook)


def _other_c_function(patch, hook, finder):
    # A C function of the builtins module, but not __import__: it gets the full call, and refuses it.
    patch.setattr(builtins, "__import__", len)


def _no_import(patch, hook, finder):
    patch.delattr(builtins, "__import__")


def _fresh_import(patch, hook, finder):
    patch.delitem(sys.modules, MESSAGES)
    patch.setattr(sys, "meta_path", [finder, *sys.meta_path])


def _entry(value):
    def state(patch, hook, finder):
        patch.setitem(sys.modules, MESSAGES, value() if callable(value) else value)

    return state


def _parent_removed(patch, hook, finder):
    patch.delitem(sys.modules, "varnok")
    patch.setattr(sys, "meta_path", [finder, *sys.meta_path])


def _parent_unimportable(patch, hook, finder):
    patch.delitem(sys.modules, "varnok")
    patch.setattr(sys, "meta_path", [])
    patch.setattr(sys, "path_hooks", [])
    patch.setattr(sys, "path_importer_cache", {})


def _without_message(patch, hook, finder):
    module = types.ModuleType(MESSAGES)
    patch.setitem(sys.modules, MESSAGES, module)


def _module_builtins(hook):
    return {"__builtins__": builtins}


def _dict_builtins(hook):
    return {"__builtins__": builtins.__dict__}


def _own_builtins(hook):
    return {"__builtins__": {"__import__": hook}}


def _own_builtins_without_import(hook):
    return {"__builtins__": {"len": len}}


def _object_builtins(hook):
    return {"__builtins__": types.SimpleNamespace(__import__=hook)}


def _object_builtins_without_import(hook):
    return {"__builtins__": types.SimpleNamespace()}


def _no_builtins(hook):
    return {}


IMPORT_CASES = [
    pytest.param(_plain, _module_builtins, id="builtin-import-module-builtins"),
    pytest.param(_plain, _dict_builtins, id="builtin-import-dict-builtins"),
    pytest.param(_counting_hook, _module_builtins, id="counting-hook"),
    pytest.param(_junk_hook, _module_builtins, id="hook-returning-junk"),
    pytest.param(_raising_hook, _dict_builtins, id="hook-raising"),
    pytest.param(_other_c_function, _module_builtins, id="other-c-function-as-import"),
    pytest.param(_no_import, _module_builtins, id="import-missing-from-module"),
    pytest.param(_no_import, _dict_builtins, id="import-missing-from-dict"),
    pytest.param(_plain, _own_builtins, id="own-builtins-with-hook"),
    pytest.param(_plain, _own_builtins_without_import, id="own-builtins-without-import"),
    pytest.param(_plain, _object_builtins, id="builtins-object-with-hook"),
    pytest.param(_plain, _object_builtins_without_import, id="builtins-object-without-import"),
    pytest.param(_plain, _no_builtins, id="globals-without-builtins"),
    pytest.param(_fresh_import, _module_builtins, id="not-imported-finder-counts"),
    pytest.param(_entry(lambda: Junk), _module_builtins, id="entry-not-a-module"),
    pytest.param(_entry(None), _module_builtins, id="entry-none"),
    pytest.param(_entry(lambda: types.SimpleNamespace()), _dict_builtins, id="entry-without-message"),
    pytest.param(_entry(_initializing_module), _module_builtins, id="module-mid-initialisation"),
    pytest.param(_parent_removed, _module_builtins, id="parent-package-removed"),
    pytest.param(_parent_unimportable, _module_builtins, id="parent-package-unimportable"),
    pytest.param(_without_message, _dict_builtins, id="message-missing"),
]


class Replacement:
    """A Message class put in place of the framework's."""

    def __init__(self, *args, **kwargs):
        pass


class ModuleWithProperty(types.ModuleType):
    """A module class whose Message is a property: the class wins over the module's dict."""

    @property
    def Message(self):
        return Replacement


# A data descriptor: it wins over the False every loaded spec holds in its own dict.
ALWAYS_INITIALIZING = property(lambda self: True, lambda self, value: None)


class InitializingSpec(importlib.machinery.ModuleSpec):
    _initializing = ALWAYS_INITIALIZING


def _messages_module():
    return sys.modules[MESSAGES]


def _message_replaced(patch, hook, finder):
    patch.setattr(_messages_module(), "Message", Replacement)


class _KeyEqualToMessage(str):
    """A dict key of another text that the dict takes for "Message": its hash and its equality."""

    def __hash__(self):
        return hash("Message")

    def __eq__(self, other):
        return other == "Message"


def _message_replaced_through_a_str_subclass_key(patch, hook, finder):
    # The dict keeps its own key; the change reaches its watchers with this one.
    patch.setitem(vars(_messages_module()), _KeyEqualToMessage("not the name"), Replacement)


def _message_deleted(patch, hook, finder):
    patch.delattr(_messages_module(), "Message")


def _module_class_assigned(patch, hook, finder):
    patch.setattr(_messages_module(), "__class__", ModuleWithProperty)


def _package_class_assigned(patch, hook, finder):
    patch.setattr(sys.modules["varnok"], "__class__", ModuleWithProperty)


def _spec_initializing(module):
    def state(patch, hook, finder):
        patch.setattr(sys.modules[module].__spec__, "_initializing", True)

    return state


def _spec_class_initializing(patch, hook, finder):
    patch.setattr(type(_messages_module().__spec__), "_initializing", ALWAYS_INITIALIZING, raising=False)


def _spec_class_assigned(patch, hook, finder):
    patch.setattr(_messages_module().__spec__, "__class__", InitializingSpec)


def _spec_replaced(patch, hook, finder):
    spec = importlib.machinery.ModuleSpec(MESSAGES, None)
    spec._initializing = True
    patch.setattr(_messages_module(), "__spec__", spec)


def _spec_removed(patch, hook, finder):
    patch.delattr(_messages_module(), "__spec__")


def _package_replaced(patch, hook, finder):
    patch.setitem(sys.modules, "varnok", types.ModuleType("varnok"))


def _module_copy_in_place(patch, hook, finder):
    copy = types.ModuleType(MESSAGES)
    copy.Message = Replacement
    copy.__spec__ = _messages_module().__spec__
    patch.setitem(sys.modules, MESSAGES, copy)


def _import_replaced_in_dict(patch, hook, finder):
    patch.setitem(builtins.__dict__, "__import__", hook)


def _import_put_back(patch, hook, finder):
    # Replaced and restored: the built-in one again, so the plain import is right again.
    original = builtins.__import__
    patch.setattr(builtins, "__import__", hook)
    patch.setattr(builtins, "__import__", original)


def _sys_modules_rebound(patch, hook, finder):
    copy = dict(sys.modules)
    copy[MESSAGES] = types.ModuleType(MESSAGES)
    patch.setattr(sys, "modules", copy)


def _messages_entry_removed(patch, hook, finder):
    patch.delitem(sys.modules, MESSAGES)
    patch.setattr(sys, "meta_path", [finder])


# The same state changes made after a call that found the class the plain way, and more: each
# reaches one of the objects the import reads through another door (an attribute, an item, a
# class assignment, a spec), so a reused class that hid any of them would show here.
CACHED_CASES = IMPORT_CASES + [
    pytest.param(_message_replaced, _module_builtins, id="message-replaced"),
    pytest.param(_message_replaced_through_a_str_subclass_key, _module_builtins,
                 id="message-replaced-through-a-str-subclass-key"),
    pytest.param(_message_deleted, _dict_builtins, id="message-deleted"),
    pytest.param(_module_class_assigned, _module_builtins, id="module-class-assigned"),
    pytest.param(_package_class_assigned, _module_builtins, id="package-class-assigned"),
    pytest.param(_spec_initializing(MESSAGES), _module_builtins, id="messages-spec-initializing"),
    pytest.param(_spec_initializing("varnok"), _dict_builtins, id="package-spec-initializing"),
    pytest.param(_spec_class_initializing, _module_builtins, id="spec-class-initializing"),
    pytest.param(_spec_class_assigned, _module_builtins, id="spec-class-assigned"),
    pytest.param(_spec_replaced, _module_builtins, id="spec-replaced"),
    pytest.param(_spec_removed, _dict_builtins, id="spec-removed"),
    pytest.param(_package_replaced, _module_builtins, id="package-entry-replaced"),
    pytest.param(_module_copy_in_place, _module_builtins, id="messages-entry-replaced"),
    pytest.param(_import_replaced_in_dict, _dict_builtins, id="import-replaced-in-builtins-dict"),
    pytest.param(_import_put_back, _module_builtins, id="import-replaced-and-put-back"),
    pytest.param(_sys_modules_rebound, _module_builtins, id="sys-modules-rebound"),
    pytest.param(_messages_entry_removed, _module_builtins, id="messages-entry-removed"),
]


def _attempt(monkeypatch, state, make_globals, call, arg, finish):
    """One attempt under a fresh copy of the case's state: the outcome and what the hooks saw,
    with the waits for a module still initialising that the import made."""
    hook = Hook()
    finder = CountingFinder()
    bootstrap = sys.modules["_frozen_importlib"]
    waits = []
    with monkeypatch.context() as patch:
        # A fresh import sets the package's attribute too; it is put back with the rest.
        patch.setattr(sys.modules["varnok"], "messages", sys.modules[MESSAGES])
        wait = bootstrap._lock_unlock_module
        patch.setattr(bootstrap, "_lock_unlock_module", lambda name: (waits.append(name), wait(name))[1])
        state(patch, hook, finder)
        namespace = make_globals(hook)
        namespace.update(call=call, arg=arg)
        outcome = _outcome(lambda: finish(types.FunctionType(_RUN, namespace)()))
    return outcome, hook.calls, finder.names, waits


@pytest.mark.parametrize("state, make_globals", IMPORT_CASES)
def test_message_import_matches_the_interpreters_import(monkeypatch, make_node, exchange, state, make_globals):
    import varnok.messages  # noqa: F401  (the real module is in place before every case)

    host = make_node(mode="script")

    # The reference is the interpreter's own import, called from the same kind of frame.
    expected = _attempt(monkeypatch, state, make_globals, _import_module, MESSAGES.encode(),
                        lambda module: getattr(module, "Message"))
    # host.process is called straight from the case's frame, so it sees the case's globals.
    exchange.emit(Emission())
    got = _attempt(monkeypatch, state, make_globals, host.process, {}, lambda outputs: type(outputs["out"]))
    assert got == expected


def _warm(host, exchange):
    """A plain call from this module's frame, whose class the next call may reuse."""
    exchange.emit(Emission())
    assert type(host.process({})["out"]) is sys.modules[MESSAGES].Message


@pytest.mark.parametrize("state, make_globals", CACHED_CASES)
def test_message_import_after_a_plain_call_matches_the_interpreters_import(monkeypatch, make_node, exchange,
                                                                            state, make_globals):
    import varnok.messages  # noqa: F401

    host = make_node(mode="script")
    expected = _attempt(monkeypatch, state, make_globals, _import_module, MESSAGES.encode(),
                        lambda module: getattr(module, "Message"))
    _warm(host, exchange)
    exchange.emit(Emission())
    got = _attempt(monkeypatch, state, make_globals, host.process, {}, lambda outputs: type(outputs["out"]))
    assert got == expected
    # Everything put back, the framework's class again.
    _warm(host, exchange)


def test_message_replaced_by_another_thread_during_the_call(make_node, exchange, monkeypatch):
    host = make_node(inputs=ONE_INPUT, mode="passthrough", block=True, block_timeout_ms=10_000)
    _warm(make_node(mode="script"), exchange)
    outputs = []
    worker = threading.Thread(target=lambda: outputs.append(host.process({"a": message()})))
    worker.start()
    try:
        assert exchange.wait_entered()
        # The plugin runs without the lock; this thread changes what the import finds meanwhile.
        monkeypatch.setattr(sys.modules[MESSAGES], "Message", Replacement)
    finally:
        exchange.unblock()
        worker.join()
    assert type(outputs[0]["out"]) is Replacement


SUBINTERPRETER_HELPERS = """
import json, sys
from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message


def classes(library, tag):
    # Each call finds the class its interpreter's own varnok.messages holds at the time.
    host = NativeNodeHost(library, "fixture." + tag, json.dumps(
        dict(mode="passthrough", inputs="name=a,type=t.a", outputs="name=out,type=t.out")))
    own = type("Own", (Message,), {"__slots__": ()})
    other = type("Other", (Message,), {"__slots__": ()})
    seen = []
    for cls in (own, own, other, Message):
        sys.modules["varnok.messages"].Message = cls
        seen.append(type(host.process({"a": Message("t.a", b"x")})["out"]).__name__)
    return seen
"""

SUBINTERPRETER_CALLS = """
import sys, _interpreters
sys.path.insert(0, sys.argv[2])
from helpers import classes

library, folder = sys.argv[1], sys.argv[2]
print("main", *classes(library, "main"), flush=True)
sub = _interpreters.create("legacy")
failure = _interpreters.exec(sub, f"import sys; sys.path.insert(0, {folder!r}); from helpers import classes; "
                                  f"print('sub', *classes({library!r}, 'sub'), flush=True)")
_interpreters.destroy(sub)
assert failure is None, failure
print("main", *classes(library, "main"), flush=True)
"""


def test_subinterpreter_calls_find_their_own_class_and_the_main_ones_stay_right(tmp_path, fixture_library):
    (tmp_path / "helpers.py").write_text(SUBINTERPRETER_HELPERS)
    lines = run_isolated(SUBINTERPRETER_CALLS, fixture_library, str(tmp_path)).splitlines()
    assert lines == [f"{where} Own Own Other Message" for where in ("main", "sub", "main")]


# ---------------------------------------------------------------------------------------------
# Integer reads and texts of the input fields, against the interpreter's own conversions
# ---------------------------------------------------------------------------------------------

_as_unsigned = ctypes.pythonapi.PyLong_AsUnsignedLongLong
_as_unsigned.restype = ctypes.c_ulonglong
_as_unsigned.argtypes = [ctypes.py_object]
_as_signed = ctypes.pythonapi.PyLong_AsLongLong
_as_signed.restype = ctypes.c_longlong
_as_signed.argtypes = [ctypes.py_object]
_to_base = ctypes.pythonapi.PyNumber_ToBase
_to_base.restype = ctypes.py_object
_to_base.argtypes = [ctypes.py_object, ctypes.c_int]

ONE_INPUT = (("a", "t.a"),)
NOT_CONVERTIBLE = "cannot convert Varnok Message fields"


class Index:
    """Not an int, but has __index__ (which the signed read takes and the unsigned one does not)."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class Small(int):
    pass


def _reference(read, value):
    try:
        return read(value)
    except Exception as error:  # noqa: BLE001  (the failure is the outcome)
        return type(error)


# Around the one-digit boundary (2**30), both 64-bit limits, subclasses, bool and non-ints.
INTEGERS = [0, 1, -1, 7, 2**30 - 1, 2**30, -(2**30 - 1), -(2**30), 2**31, -(2**31), 2**62, 2**63 - 1,
            -(2**63), 2**63, -(2**63) - 1, 2**64 - 1, 2**64, -(2**64), 10**40, True, False, Small(5), Small(-5),
            Small(2**40), 4.0, "3", None]


@pytest.mark.parametrize("value", INTEGERS, ids=repr)
@pytest.mark.parametrize("field, read", [("sequence", _as_unsigned), ("timestamp_ns", _as_signed)])
def test_integer_fields_read_as_the_interpreter_reads_them(make_node, exchange, field, read, value):
    host = make_node(inputs=ONE_INPUT, mode="none")
    expected = _reference(read, value)
    kept = 0 if field == "sequence" else 5
    fields = {field: value, "timestamp_ns" if field == "sequence" else "sequence": kept}
    if isinstance(expected, type):
        with pytest.raises(RuntimeError) as info:
            host.process({"a": message(**fields)})
        assert str(info.value) == NOT_CONVERTIBLE
        return
    host.process({"a": message(**fields)})
    assert getattr(exchange.last_call().inputs[0].record, field) == expected


@pytest.mark.parametrize("field, read, accepted", [("sequence", _as_unsigned, False), ("timestamp_ns", _as_signed, True)])
def test_index_is_called_only_by_the_signed_read(make_node, exchange, field, read, accepted):
    host = make_node(inputs=ONE_INPUT, mode="none")
    value = Index(12)
    other = "timestamp_ns" if field == "sequence" else "sequence"
    assert (_reference(read, value) == 12) is accepted
    value.calls = 0
    if accepted:
        host.process({"a": message(**{field: value, other: 1})})
        assert getattr(exchange.last_call().inputs[0].record, field) == 12
    else:
        with pytest.raises(RuntimeError, match=NOT_CONVERTIBLE):
            host.process({"a": message(**{field: value, other: 1})})
    assert value.calls == (1 if accepted else 0)


@pytest.mark.parametrize("value", [v for v in INTEGERS if isinstance(v, int)], ids=repr)
def test_integer_trace_id_text_is_ints_own_decimal_form(make_node, exchange, value):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": message(trace_id=value)})
    copy = exchange.last_call().inputs[0]
    assert copy.texts["trace_id"] == _to_base(value, 10).encode()
    assert copy.record.correlation.flags == 1


class StrSubclass(str):
    def __str__(self):
        return "own"


@pytest.mark.parametrize("value, text", [("", b""), ("plain", b"plain"), ("é😀", "é😀".encode()),
                                         ("caf\xe9", b"caf\xc3\xa9"), (StrSubclass("base"), b"own"), (4.5, b"4.5")],
                         ids=["empty", "ascii", "non-ascii", "latin-1", "str-subclass-own-str", "float"])
def test_text_fields_are_str_of_the_value(make_node, exchange, value, text):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": message(trace_id=value, pipeline_id=value, span_id=value)})
    copy = exchange.last_call().inputs[0]
    assert (copy.texts["trace_id"], copy.texts["pipeline_id"], copy.texts["span_id"]) == (text, text, text)
    assert copy.record.correlation.flags == 0


# ---------------------------------------------------------------------------------------------
# Numeric trace ids of outputs, against the interpreter's own integer parser
# ---------------------------------------------------------------------------------------------

_from_string = ctypes.pythonapi.PyLong_FromString
_from_string.restype = ctypes.py_object
_from_string.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]

DECIMALS = [b"0", b"7", b"-0", b"007", b"-007", b"123456789012345678", b"-123456789012345678",
            b"999999999999999999", b"1000000000000000000", b"9223372036854775807", b"-9223372036854775808",
            b"9223372036854775808", b"18446744073709551616", b"+5", b" 5", b"5 ", b"1_000", b"1__0", b"-", b"--5",
            b"-+5", b"5-", b"0x10", b"1e3", b"\xd9\xa3", b"12a"]


@pytest.mark.parametrize("text", DECIMALS, ids=repr)
def test_numeric_trace_id_parses_as_the_interpreter_parses(make_node, exchange, text):
    expected = _reference(lambda t: _from_string(t, None, 10), text)
    host = make_node(mode="script")
    e = Emission().text("trace_id", text)
    e.record.correlation.flags = 1
    exchange.emit(e)
    if isinstance(expected, type):
        with pytest.raises(expected):
            host.process({})
    else:
        out = host.process({})["out"]
        assert type(out.trace_id) is int and out.trace_id == expected


# ---------------------------------------------------------------------------------------------
# Attribute reads of Message classes: the plugin sees what getattr gives, whatever the class does
# ---------------------------------------------------------------------------------------------

from varnok.messages import Message  # noqa: E402

TEXTS = ("pipeline_id", "run_id", "source_id", "stream_id", "span_id")


def _seen(exchange):
    """The fields the plugin read from the last call's one input."""
    copy = exchange.last_call().inputs[0]
    return (copy.record.sequence, copy.texts["trace_id"].decode(), *(copy.texts[name].decode() for name in TEXTS),
            copy.payload)


def _expected(value):
    """The same fields read from `value` by getattr, as the host would turn them into the record."""
    return (value.sequence, str(value.trace_id), *(str(getattr(value, name)) for name in TEXTS),
            bytes(value.payload))


class WithDict(Message):
    """Adds an instance dict: the slot descriptors still win over its entries."""


class PropertyOverride(Message):
    __slots__ = ()

    @property
    def run_id(self):
        return "from-property"

    @run_id.setter
    def run_id(self, value):
        pass  # the slot below it stays unset


class Other:
    __slots__ = ("x",)


class BorrowedDescriptor(Message):
    """A member descriptor of an unrelated class: the generic read refuses it."""

    __slots__ = ()
    sequence = Other.__dict__["x"]


class GetattrFallback(Message):
    __slots__ = ()

    def __getattr__(self, name):
        return "fallback-" + name


class OwnGetattribute(Message):
    __slots__ = ()

    def __getattribute__(self, name):
        if name == "stream_id":
            return "intercepted"
        return super().__getattribute__(name)


def _build(cls, **overrides):
    fields = dict(sequence=7, timestamp_ns=5, trace_id="trace-1", pipeline_id="pipe", run_id="run-9", source_id="src",
                  stream_id="stream-0", span_id="span-x")
    fields.update(overrides)
    return cls("t.msg", b"payload", **fields)


def _with_instance_dict():
    value = _build(WithDict)
    value.__dict__.update(sequence=99, pipeline_id="from-dict")
    return value


def _unset_span():
    value = _build(GetattrFallback)
    del value.span_id
    return value


SHAPES = [
    pytest.param(lambda: _build(Message), id="slots"),
    pytest.param(_with_instance_dict, id="instance-dict-behind-slots"),
    pytest.param(lambda: _build(PropertyOverride), id="property-over-slot"),
    pytest.param(_unset_span, id="unset-slot-falls-to-getattr"),
    pytest.param(lambda: _build(OwnGetattribute), id="own-getattribute"),
]


@pytest.mark.parametrize("make", SHAPES)
def test_slot_reads_match_getattr(make_node, exchange, make):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": _build(Message)})  # the plain class read first, so a cached entry exists
    for _ in range(2):  # and again once this class has one of its own
        value = make()
        host.process({"a": value})
        assert _seen(exchange) == _expected(value)


def test_borrowed_member_descriptor_is_refused_as_the_generic_read_refuses_it(make_node, exchange):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": _build(Message)})
    value = object.__new__(BorrowedDescriptor)
    template = _build(Message)
    for name in Message.__slots__:
        if name != "sequence":
            setattr(value, name, getattr(template, name))
    Message.__dict__["sequence"].__set__(value, 7)  # the slot itself is set; its name reads elsewhere
    with pytest.raises(TypeError):
        value.sequence
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            host.process({"a": value})
        assert str(info.value) == "invalid Varnok Message object"


def test_a_changed_class_is_read_afresh(make_node, exchange):
    class Changing(Message):
        __slots__ = ()

    host = make_node(inputs=ONE_INPUT, mode="none")
    value = _build(Changing)
    host.process({"a": value})
    assert _seen(exchange)[:3] == (7, "trace-1", "pipe")
    Changing.pipeline_id = property(lambda self: "changed")
    Changing.sequence = property(lambda self: 41)
    host.process({"a": value})
    assert _seen(exchange)[:3] == (41, "trace-1", "changed")
    del Changing.pipeline_id, Changing.sequence
    host.process({"a": value})
    assert _seen(exchange)[:3] == (7, "trace-1", "pipe")


def test_a_class_changed_by_an_earlier_read_of_the_same_message(make_node, exchange):
    """The type text is read before the correlation texts; its __str__ changes the class between them."""

    class Changing(Message):
        __slots__ = ()

    class Patching(str):
        def __str__(self):
            Changing.run_id = property(lambda self: "patched mid-read")
            return "t.msg"

    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": _build(Changing)})  # its entry is cached
    value = _build(Changing)
    value.type = Patching("t.msg")
    host.process({"a": value})
    copy = exchange.last_call().inputs[0]
    assert copy.texts["pipeline_id"] == b"pipe" and copy.texts["run_id"] == b"patched mid-read"


def test_class_assigned_by_an_earlier_read(make_node, exchange):
    class First(Message):
        __slots__ = ()

    class Second(Message):
        __slots__ = ()

        @property
        def source_id(self):
            return "second's"

    class Switching(str):
        def __str__(self):
            holder.__class__ = Second
            return "t.msg"

    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": _build(First)})
    holder = _build(First)
    holder.type = Switching("t.msg")
    host.process({"a": holder})
    assert exchange.last_call().inputs[0].texts["source_id"] == b"second's"


# ---------------------------------------------------------------------------------------------
# The Message call: a class made the ordinary way gives what the same class under a do-nothing
# metaclass (which always takes the interpreter's full type call) gives
# ---------------------------------------------------------------------------------------------


class PlainMeta(type):
    """Changes nothing; a class made with it is never built by the host's own path."""


def _normalised(value):
    if isinstance(value, (bytes, str, int, type(None))):
        return value
    if isinstance(value, dict):
        return {k: _normalised(v) for k, v in value.items()}
    try:
        return ("buffer", bytes(memoryview(value)))
    except TypeError:
        return type(value).__name__


def _calls_recorded(log):
    return [(tuple(_normalised(a) for a in args), [(k, _normalised(v)) for k, v in kwargs.items()])
            for args, kwargs in log]


def _plain(meta, log):
    class Plain(Message, metaclass=meta):
        __slots__ = ()

    return Plain


def _recording(meta, log):
    class Recording(metaclass=meta):
        def __init__(self, *args, **kwargs):
            log.append((args, kwargs))

    return Recording


def _raising(meta, log):
    class Raising(metaclass=meta):
        def __init__(self, *args, **kwargs):
            log.append((args, kwargs))
            raise LookupError("refused")

        def __del__(self):
            log.append(((), {"deleted": type(self).__name__}))

    return Raising


def _returning(meta, log):
    class Returning(metaclass=meta):
        def __init__(self, *args, **kwargs):
            return 5

    return Returning


def _extra_keyword(meta, log):
    class Extra(Message, metaclass=meta):
        __slots__ = ()

        def __init__(self, type, payload, *, extra, **kwargs):
            super().__init__(type, payload, **kwargs)

    return Extra


def _narrow(meta, log):
    class Narrow(metaclass=meta):
        def __init__(self, type, payload, *, sequence=0):
            pass

    return Narrow


def _own_new(meta, log):
    class OwnNew(Message, metaclass=meta):
        __slots__ = ()

        def __new__(cls, *args, **kwargs):
            log.append((args, kwargs))
            return super().__new__(cls)

    return OwnNew


def _new_returning_other(meta, log):
    class Other:
        pass

    class NewOther(metaclass=meta):
        def __new__(cls, *args, **kwargs):
            return Other()

        def __init__(self, *args, **kwargs):
            log.append(("init ran", {}))

    return NewOther


def _callable_init(meta, log):
    class Init:
        def __call__(self, *args, **kwargs):
            log.append((args[1:], kwargs))

    class CallableInit(metaclass=meta):
        __init__ = Init()

    return CallableInit


def _abstract(meta, log):
    class Abstract(Message, metaclass=meta):
        __slots__ = ()

    Abstract.__abstractmethods__ = frozenset({"run"})
    return Abstract


def _init_subclass(meta, log):
    class Base(Message, metaclass=meta):
        __slots__ = ()

        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            original = cls.__init__

            def __init__(self, *args, **kwargs):
                log.append((args[:1], {"sequence": kwargs["sequence"]}))
                original(self, *args, **kwargs)

            cls.__init__ = __init__

    class Derived(Base):
        __slots__ = ()

    return Derived


def _init_replaced(meta, log):
    class Replaced(Message, metaclass=meta):
        __slots__ = ()

    def __init__(self, *args, **kwargs):
        log.append((args[:1], {}))
        Message.__init__(self, *args, **kwargs)

    Replaced.__init__ = __init__
    return Replaced


CLASSES = [_plain, _recording, _raising, _returning, _extra_keyword, _narrow, _own_new, _new_returning_other,
           _callable_init, _abstract, _init_subclass, _init_replaced]


@pytest.mark.parametrize("make_class", CLASSES, ids=lambda f: f.__name__.strip("_"))
def test_message_call_matches_the_type_call(monkeypatch, make_node, exchange, make_class):
    host = make_node(mode="script")
    outcomes = []
    for meta in (PlainMeta, type):
        log = []
        module = types.ModuleType(MESSAGES)
        module.Message = make_class(meta, log)
        with monkeypatch.context() as patch:
            patch.setitem(sys.modules, MESSAGES, module)
            exchange.emit(Emission().payload(b"carried").texts(pipeline_id="pipe", span_id="span"))
            try:
                out = host.process({})["out"]
                outcome = ("made", type(out).__name__,
                           {name: _normalised(getattr(out, name, None)) for name in Message.__slots__})
            except Exception as error:  # noqa: BLE001  (the failure is the outcome)
                outcome = ("raised", type(error), str(error))
            del module
        outcomes.append((outcome, _calls_recorded(log)))
    assert outcomes[0] == outcomes[1]


def test_message_call_failures_keep_the_interpreters_texts(monkeypatch, make_node, exchange):
    host = make_node(mode="script")
    for make_class, error, text in [
        (_returning, TypeError, "__init__() should return None, not 'int'"),
        (_narrow, TypeError, "_narrow.<locals>.Narrow.__init__() got an unexpected keyword argument 'timestamp_ns'"),
        (_extra_keyword, TypeError,
         "_extra_keyword.<locals>.Extra.__init__() missing 1 required keyword-only argument: 'extra'"),
        (_abstract, TypeError, "Can't instantiate abstract class Abstract without an implementation for abstract "
                               "method 'run'"),
    ]:
        module = types.ModuleType(MESSAGES)
        module.Message = make_class(type, [])
        with monkeypatch.context() as patch:
            patch.setitem(sys.modules, MESSAGES, module)
            exchange.emit(Emission())
            with pytest.raises(error) as info:
                host.process({})
        assert str(info.value) == text


# ---------------------------------------------------------------------------------------------
# Input texts held by reference, and outputs carrying an input's own object where values are equal
# ---------------------------------------------------------------------------------------------

CORRELATION = ("trace_id", "pipeline_id", "run_id", "source_id", "stream_id", "span_id")
TWO_PORTS = (("o0", "t.o"), ("o1", "t.o"))


class SubclassText:
    """str() of it is a str subclass, which outputs must never carry."""

    class Text(str):
        pass

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.Text(self.text)


def _fresh(text):
    """An exact str made at run time, never a constant shared with the test's own literals."""
    return "".join(list(text))


# Rows: the input's fields, the emitted record's (texts; sequence and timestamp; whether the
# trace id is numeric), the output values expected (exact types), and which output fields must be
# the input's own objects. Every other field must be an object of its own (equal value or not).
OUTPUT_REUSE = [
    pytest.param({"pipeline_id": _fresh("pipe")}, {"pipeline_id": "pipe"}, {"pipeline_id": "pipe"},
                 {"pipeline_id"}, id="equal-bytes"),
    pytest.param({"pipeline_id": _fresh("pipe")}, {"pipeline_id": "pipx"}, {"pipeline_id": "pipx"},
                 set(), id="unequal-bytes-same-length"),
    pytest.param({"pipeline_id": _fresh("pipe")}, {"pipeline_id": "pip"}, {"pipeline_id": "pip"},
                 set(), id="unequal-bytes-prefix"),
    pytest.param({"span_id": _fresh("é😀 span")}, {"span_id": "é😀 span"}, {"span_id": "é😀 span"},
                 {"span_id"}, id="non-ascii-equal"),
    pytest.param({"run_id": _fresh("shared"), "pipeline_id": _fresh("p")}, {"pipeline_id": "shared"},
                 {"pipeline_id": "shared", "run_id": ""}, set(), id="equal-text-of-another-field"),
    pytest.param({"source_id": StrSubclass("base")}, {"source_id": "own"}, {"source_id": "own"},
                 set(), id="str-subclass-value-with-own-str"),
    pytest.param({"stream_id": SubclassText("sub")}, {"stream_id": "sub"}, {"stream_id": "sub"},
                 set(), id="str-returning-a-str-subclass"),
    pytest.param({"trace_id": _fresh("42")}, {"trace_id": "42", "numeric": True}, {"trace_id": 42},
                 set(), id="text-trace-id-emitted-numeric"),
    pytest.param({"trace_id": 2**40}, {"trace_id": str(2**40)}, {"trace_id": str(2**40)},
                 set(), id="numeric-trace-id-emitted-as-text"),
    pytest.param({"trace_id": 2**40}, {"trace_id": str(2**40), "numeric": True}, {"trace_id": 2**40},
                 {"trace_id"}, id="numeric-trace-id-equal"),
    pytest.param({"trace_id": -(2**40)}, {"trace_id": str(2**40), "numeric": True}, {"trace_id": 2**40},
                 set(), id="numeric-trace-id-unequal"),
    pytest.param({"trace_id": True}, {"trace_id": "1", "numeric": True}, {"trace_id": 1},
                 set(), id="bool-trace-id-emitted-numeric"),
    pytest.param({"trace_id": Small(7)}, {"trace_id": "7", "numeric": True}, {"trace_id": 7},
                 set(), id="int-subclass-trace-id-emitted-numeric"),
    pytest.param({"trace_id": _fresh("t-1")}, {"trace_id": "t-1"}, {"trace_id": "t-1"},
                 {"trace_id"}, id="text-trace-id-equal"),
    pytest.param({"sequence": 2**40, "timestamp_ns": -(2**50)},
                 {"sequence": 2**40, "timestamp_ns": -(2**50)}, {"sequence": 2**40, "timestamp_ns": -(2**50)},
                 {"sequence", "timestamp_ns"}, id="integers-equal"),
    pytest.param({"sequence": 2**40, "timestamp_ns": -(2**50)},
                 {"sequence": 2**40 + 1, "timestamp_ns": 2**50}, {"sequence": 2**40 + 1, "timestamp_ns": 2**50},
                 set(), id="integers-unequal"),
    pytest.param({"sequence": True, "timestamp_ns": False}, {"sequence": 1, "timestamp_ns": 0},
                 {"sequence": 1, "timestamp_ns": 0}, set(), id="bools-equal"),
    pytest.param({"sequence": Small(2**40), "timestamp_ns": Small(-5)},
                 {"sequence": 2**40, "timestamp_ns": -5}, {"sequence": 2**40, "timestamp_ns": -5},
                 set(), id="int-subclasses-equal"),
]


@pytest.mark.parametrize("given, emitted, expected, shared", OUTPUT_REUSE)
def test_outputs_of_equal_value_match_fresh_objects(make_node, exchange, given, emitted, expected, shared):
    host = make_node(inputs=ONE_INPUT, mode="script")
    fields = {name: "" for name in CORRELATION}
    fields.update(sequence=0, timestamp_ns=0)
    fields.update(given)
    source = message(**fields)
    e = Emission(sequence=emitted.get("sequence", 0), timestamp_ns=emitted.get("timestamp_ns", 0))
    for name in CORRELATION:
        if name in emitted:
            e.text(name, emitted[name], numeric=emitted.get("numeric") if name == "trace_id" else None)
    exchange.emit(e)
    out = host.process({"a": source})["out"]

    values = {name: "" for name in CORRELATION}
    values.update(sequence=0, timestamp_ns=0)
    values.update(expected)
    for name, value in values.items():
        got = getattr(out, name)
        assert type(got) is type(value) and got == value, name
        if name in shared:
            assert got is getattr(source, name), name
        elif isinstance(value, str) and value:
            assert all(got is not getattr(source, field) for field in CORRELATION), name
    # The plugin read the input's texts as str() of each value.
    copy = exchange.last_call().inputs[0]
    for name in CORRELATION:
        value = getattr(source, name)
        text = str(value) if name != "trace_id" or not isinstance(value, int) else _to_base(value, 10)
        assert copy.texts[name] == text.encode(), name


def test_an_output_takes_its_own_port_s_input_before_the_template(make_node, exchange):
    host = make_node(inputs=(("a", "t.a"), ("b", "t.b")), outputs=TWO_PORTS, mode="script")
    a = message(pipeline_id=_fresh("a-pipe"), run_id=_fresh("same-run"), sequence=2**41, timestamp_ns=2**42)
    b = message(pipeline_id=_fresh("b-pipe"), run_id=_fresh("same-run"), sequence=2**43, timestamp_ns=2**42 + 1)
    # On output port 1: its own input's texts where they match, else the template's (input 0).
    exchange.emit(Emission(sequence=2**41, timestamp_ns=2**42 + 1).texts(pipeline_id="b-pipe", run_id="same-run",
                                                                        source_id="a-pipe"), port=1)
    out = host.process({"a": a, "b": b})["o1"]
    assert (out.pipeline_id, out.run_id, out.source_id) == ("b-pipe", "same-run", "a-pipe")
    assert out.pipeline_id is b.pipeline_id and out.run_id is b.run_id
    assert out.source_id is not a.pipeline_id  # equal bytes of another field are never taken
    assert out.sequence is a.sequence and out.timestamp_ns is b.timestamp_ns
    # Both inputs of the emitted value: the output's own port's.
    same = 2**45
    a = message(sequence=int(str(same)), timestamp_ns=int(str(-same)))
    b = message(sequence=int(str(same)), timestamp_ns=int(str(-same)))
    exchange.emit(Emission(sequence=same, timestamp_ns=-same), port=1)
    out = host.process({"a": a, "b": b})["o1"]
    assert out.sequence is b.sequence and out.timestamp_ns is b.timestamp_ns


def test_texts_held_by_reference_outlive_the_message_dropped_during_the_call(make_node, exchange):
    # Fields made afresh and dropped by a read of the same message: the host's own references
    # keep every text the record points at, and a plugin's retained payload stays valid after.
    class Dropping(Message):
        __slots__ = ()

        @property
        def span_id(self):
            for name in ("pipeline_id", "run_id", "source_id"):
                Message.__dict__[name].__set__(self, _fresh("replaced-" + name))
            return _fresh("span")

        @span_id.setter
        def span_id(self, value):
            pass

    host = make_node(inputs=ONE_INPUT, mode="passthrough", adopt=True, hold="signal")
    payload = bytearray(b"held past the call")
    source = Dropping("t.a", payload, sequence=3, timestamp_ns=4, trace_id=_fresh("trace"),
                      pipeline_id=_fresh("pipeline"), run_id=_fresh("run"), source_id=_fresh("source"),
                      stream_id=_fresh("stream"))
    released = exchange.released()
    out = host.process({"a": source})["out"]
    copy = exchange.last_call().inputs[0]
    assert [copy.texts[name] for name in CORRELATION] == [b"trace", b"pipeline", b"run", b"source", b"stream",
                                                         b"span"]
    assert (out.pipeline_id, out.run_id, out.span_id) == ("pipeline", "run", "span")
    del source, out
    gc.collect()
    exchange.release_held()
    assert exchange.wait_released(released + 1)
    assert exchange.mismatches() == 0
