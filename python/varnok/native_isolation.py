"""Running a native node in a process of its own: the proxy library's path and its parameters text.

The proxy is a plugin library like any other. A ``NativeNodeHost`` made on it starts a runner
process that loads the real plugin library and serves every call of the node there, so a node
that crashes, exits or hangs costs the calls that fail, not the framework's process::

    from varnok._native_plugin import NativeNodeHost
    from varnok.native_isolation import isolated_parameters, proxy_library

    host = NativeNodeHost(proxy_library(), "gain",
                          isolated_parameters("/opt/plugins/libsignal.so", '{"gain": 0.5}', call_timeout_s=10))
"""

from __future__ import annotations

import importlib.util
import json
import pathlib
import sys
from collections.abc import Mapping
from typing import Any, Literal

__all__ = ["isolated_parameters", "proxy_library", "runner_program"]

def _installed(name: str) -> str:
    # The proxy and its runner are installed beside the extension module, wherever the varnok
    # package's portions are (this module may come from another one, the framework's own).
    module_found = importlib.util.find_spec("varnok._native_plugin")
    if module_found is None or module_found.origin is None:
        raise FileNotFoundError("varnok._native_plugin is not installed, and the isolated node with it")
    path = pathlib.Path(module_found.origin).resolve().parent / "_isolated_node" / name
    if not path.is_file():
        raise FileNotFoundError(f"the isolated node's {name} is not installed in {path.parent}")
    return str(path)


def proxy_library() -> str:
    """Path of the proxy plugin library, to pass as ``NativeNodeHost``'s ``library``."""
    return _installed("varnok_proxy.dll" if sys.platform == "win32" else "libvarnok_proxy.so")


def runner_program() -> str:
    """Path of the runner program the proxy starts (found by the proxy itself, beside it)."""
    return _installed("varnok-node-runner.exe" if sys.platform == "win32" else "varnok-node-runner")


def isolated_parameters(library: str, parameters: str | Mapping[str, Any] = "{}", *,
                        node_type: str | None = None, call_timeout_s: float = 0,
                        restart: Literal["never", "on-crash"] = "never") -> str:
    """The proxy's parameters text for the real plugin ``library`` and its ``parameters`` (a
    parameters text as ``NativeNodeHost`` takes it, passed on exactly, or a mapping, passed as
    its JSON form). ``node_type`` names another node type than the host's; ``call_timeout_s``
    above 0 ends the node's process when a call runs longer; ``restart="on-crash"`` makes a new
    process (opened again as the last one was) after the node's process was lost."""
    text = parameters if isinstance(parameters, str) else json.dumps(dict(parameters))
    members: dict[str, Any] = {"library": library, "parameters": text, "call_timeout_s": call_timeout_s,
                               "restart": restart}
    if node_type is not None:
        members["node_type"] = node_type
    return json.dumps(members)
