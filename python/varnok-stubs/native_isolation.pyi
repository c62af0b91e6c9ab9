# Stubs of varnok.native_isolation: the isolated node's proxy library path and parameters text.
from collections.abc import Mapping
from typing import Any, Literal

__all__ = ["isolated_parameters", "proxy_library", "runner_program"]

def proxy_library() -> str: ...
def runner_program() -> str: ...
def isolated_parameters(library: str, parameters: str | Mapping[str, Any] = "{}", *,
                        node_type: str | None = None, call_timeout_s: float = 0,
                        restart: Literal["never", "on-crash"] = "never") -> str: ...
