"""The audit event of every plugin load: a hook sees the library and the node type first, and may refuse the load."""

import json
import os
import textwrap

import pytest

from conftest import plugin_path, run_isolated

EVENT = "varnok._native_plugin.NativeNodeHost"

CHILD = textwrap.dedent(
    """
    import json, sys
    from varnok._native_plugin import NativeNodeHost

    library, node_type, refuse = sys.argv[1], sys.argv[2], sys.argv[3] == "refuse"
    events, raised = [], []

    def hook(event, args):
        if event.startswith("varnok."):
            events.append([event, list(args)])
            if refuse:
                raised.append(PermissionError("native load refused"))
                raise raised[-1]

    sys.addaudithook(hook)
    host = NativeNodeHost.__new__(NativeNodeHost)
    outcome = {}
    try:
        host.__init__(library, node_type, json.dumps(dict(inputs="name=a,type=t.a", outputs="name=out,type=t.out")))
        outcome["inputs"] = host.input_types
    except BaseException as exc:
        outcome["error"] = [type(exc).__name__, str(exc), exc is (raised[-1] if raised else None),
                            exc.__context__ is None and not getattr(exc, "__notes__", None)]
        try:
            host.is_source
        except RuntimeError as empty:
            outcome["empty"] = str(empty)
    with open("/proc/self/maps") as maps:
        outcome["mapped"] = library in maps.read()
    outcome["events"] = events
    print(json.dumps(outcome))
    """
)


def audited(library, node_type, refuse):
    return json.loads(run_isolated(CHILD, library, node_type, "refuse" if refuse else "record"))


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads which libraries are mapped")
@pytest.mark.parametrize(
    "library, node_type, expected",
    [
        pytest.param("fixture_plugin", "fixture.exchange", {"inputs": {"a": "t.a"}, "mapped": True}, id="loaded"),
        pytest.param("/nonexistent/libplugin.so", "gain", {"error": ["RuntimeError", "LoadLibrary failed", False, False],
                                                           "empty": None, "mapped": False}, id="load-failed"),
    ],
)
def test_hook_sees_every_load_first(library, node_type, expected):
    path = plugin_path(library) if "/" not in library else library
    outcome = audited(path, node_type, refuse=False)
    assert outcome["events"] == [[EVENT, [path, node_type]]]
    for key, value in expected.items():
        if value is not None:
            assert outcome[key] == value, key


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads which libraries are mapped")
def test_raising_hook_stops_the_load_and_leaves_the_host_empty():
    path = plugin_path("fixture_plugin")
    outcome = audited(path, "fixture.exchange", refuse=True)
    assert outcome["events"] == [[EVENT, [path, "fixture.exchange"]]]
    # The hook's own exception, unchanged: no host text, no context, no note.
    assert outcome["error"] == ["PermissionError", "native load refused", True, True]
    assert outcome["empty"] == "NativeNodeHost has no plugin node: its construction did not complete"
    assert outcome["mapped"] is False  # nothing was loaded


# A hook that runs __init__ again on the host it is told about: while that host is under
# construction (its first load event), or once it holds a node. Either __init__ is refused, the
# refused one raises no load event, and the one node made is destroyed with the host.
AGAIN = textwrap.dedent(
    """
    import gc, json, sys
    from varnok._native_plugin import NativeNodeHost
    from probe import Probe

    library, when = sys.argv[1], sys.argv[2]
    parameters = json.dumps(dict(inputs="name=a,type=t.a", outputs="name=out,type=t.out"))
    probe = Probe(library)
    host = NativeNodeHost.__new__(NativeNodeHost)
    events, refused = [], []

    def again():
        try:
            host.__init__(library, "fixture.exchange", parameters)
        except RuntimeError as exc:
            refused.append(str(exc))

    def hook(event, args):
        if event.startswith("varnok."):
            events.append(event)
            if when == "under-construction" and len(events) == 1:
                again()

    sys.addaudithook(hook)
    host.__init__(library, "fixture.exchange", parameters)
    if when == "constructed":
        events.clear()
        again()
    created = len(probe.created_ids())
    del host
    gc.collect()
    print(json.dumps(dict(events=events, refused=refused, created=created, live=probe.live_nodes)))
    """
)


@pytest.mark.parametrize("when", ["under-construction", "constructed"])
def test_init_again_from_a_hook_is_refused_before_its_load_event(when):
    outcome = json.loads(run_isolated(AGAIN, plugin_path("fixture_plugin"), when))
    assert outcome["refused"] == ["NativeNodeHost already holds a plugin node; create a new NativeNodeHost instead"]
    assert outcome["events"] == ([EVENT] if when == "under-construction" else [])
    assert (outcome["created"], outcome["live"]) == (1, 0)
