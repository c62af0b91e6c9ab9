"""ctypes access to the fixture plugin's probe, and builders for the fixture's parameters text."""

import ctypes
import json
import urllib.parse


class Event:
    """One line of the probe log: an event name and its fields (a null pointer reads as None)."""

    __slots__ = ("name", "fields")

    def __init__(self, line):
        self.name, _, rest = line.partition(" ")
        self.fields = {}
        for item in rest.split(" ") if rest else ():
            key, eq, value = item.partition("=")
            self.fields[key] = urllib.parse.unquote(value, errors="surrogateescape") if eq else None

    def __getitem__(self, key):
        return self.fields[key]

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def __repr__(self):
        return f"Event({self.name!r}, {self.fields!r})"


class Probe:
    """The probe of one fixture library, loaded by path: ctypes.CDLL on the host's path shares the
    host's loaded image and therefore its log, gate and node registry."""

    def __init__(self, path):
        self.path = path
        lib = ctypes.CDLL(path)
        lib.fixture_probe_reset.restype = None
        lib.fixture_probe_log.restype = ctypes.c_char_p
        lib.fixture_probe_gate_release.restype = None
        lib.fixture_probe_gate_wait_blocked.argtypes = [ctypes.c_uint32]
        lib.fixture_probe_gate_wait_blocked.restype = ctypes.c_int
        lib.fixture_probe_gate_timeout_status.restype = ctypes.c_int32
        lib.fixture_probe_live_nodes.restype = ctypes.c_uint64
        self._lib = lib

    def reset(self):
        """Clear the log and close the gate."""
        self._lib.fixture_probe_reset()

    def events(self, *names):
        """Every logged call in order; only those with the given event names when names are given."""
        text = self._lib.fixture_probe_log().decode("ascii")
        events = [Event(line) for line in text.splitlines()]
        return [e for e in events if not names or e.name in names]

    def calls(self, *names):
        """Shorthand for the event names alone, in order."""
        return [e.name for e in self.events(*names)]

    def calls_for(self, node_id):
        """The event names of the calls made on one node (create included), in order."""
        return [e.name for e in self.events() if e.get("id") == str(node_id)]

    def created_ids(self):
        """Instance ids of every create call, in order."""
        return [int(e["id"]) for e in self.events("create")]

    def last_id(self):
        return self.created_ids()[-1]

    def release_gate(self):
        self._lib.fixture_probe_gate_release()

    def wait_blocked(self, timeout_s=10.0):
        """True once a plugin call waits at the gate; the wait itself runs without the
        interpreter lock (a ctypes call)."""
        return bool(self._lib.fixture_probe_gate_wait_blocked(int(timeout_s * 1000)))

    @property
    def gate_timeout_status(self):
        return self._lib.fixture_probe_gate_timeout_status()

    @property
    def live_nodes(self):
        """Nodes handed to the host and not yet destroyed."""
        return self._lib.fixture_probe_live_nodes()


def _json_text(value):
    # Non-ASCII and control bytes go out as \xHH, which the fixture's parser turns back into the
    # raw byte; that is how a test hands the plugin a text that is not valid UTF-8.
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    out = ['"']
    for byte in raw:
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\x{byte:02x}")
    out.append('"')
    return "".join(out)


def params(**values):
    """The fixture's parameters text: str or bytes values become JSON strings, ints and bools bare."""
    items = []
    for key, value in values.items():
        if isinstance(value, bool):
            text = "true" if value else "false"
        elif isinstance(value, int):
            text = str(value)
        else:
            text = _json_text(value)
        items.append(f"{json.dumps(key)}: {text}")
    return "{" + ", ".join(items) + "}"


def port(name=None, type=None, memory=None, optional=None, size=None, status=None):
    """One port of the fixture's port list; None leaves the field untouched (null or 0)."""
    attrs = []
    for key, value in (("name", name), ("type", type), ("memory", memory), ("optional", optional),
                       ("size", size), ("status", status)):
        if value is None:
            continue
        if isinstance(value, int):
            value = str(value)
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if b"," in raw or b";" in raw:
            raise ValueError("port attributes cannot hold ',' or ';'")
        attrs.append(key.encode() + b"=" + raw)
    return b",".join(attrs)


def ports(*items):
    """A port list from port() items or (name, type) pairs."""
    return b";".join(item if isinstance(item, bytes) else port(*item) for item in items)
