"""The include graph runs one way: between the folders (core/ under binding/ under module/, the plugin authors' tools on abi/ and core/ alone) and between binding's layers, with no cycle among binding's units."""

import re

import pytest

from conftest import REPO

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCES = (".hpp", ".cpp", ".h", ".c")

# What each folder's files may include, besides their own folder.
FOLDERS = {
    "core": {"abi"},
    "binding": {"abi", "core"},
    "module": {"abi", "core", "binding"},
    "tools": {"abi", "core"},
    "sdk": {"abi"},
}

LAYER_LIST = REPO / "binding" / "module_state.hpp"
LAYER_LINE = re.compile(r"^//   (\d) [^:]+: (.*)$")
CONTINUED = re.compile(r"^//     (\S.*)$")


def resolve(source, name):
    """The repository file an include of `name` in `source` names (as the build's include paths find it), or None for a system or generated header."""
    for base in (REPO, REPO / "abi", REPO / "sdk" / "include", source.parent):
        if (base / name).is_file():
            return (base / name).resolve()
    return None


def includes(tree):
    """{file: [included repository file, ...]} for every source file under the folders of `tree`."""
    graph = {}
    for folder in FOLDERS:
        for path in sorted((tree / folder).rglob("*")):
            if path.suffix in SOURCES and "build" not in path.relative_to(tree).parts:
                found = (resolve(path, name) for name in INCLUDE.findall(path.read_text(errors="replace")))
                graph[path.resolve()] = [target for target in found if target is not None]
    return graph


def folder_of(path):
    return path.relative_to(REPO.resolve()).parts[0]


def binding_layers():
    """{unit: layer} read from the list at the head of binding's state header."""
    layers = {}
    current = None
    for line in LAYER_LIST.read_text().splitlines():
        if match := LAYER_LINE.match(line):
            current = int(match.group(1))
            units = match.group(2)
        elif current is not None and (match := CONTINUED.match(line)):
            units = match.group(1)
        else:
            current = None
            continue
        layers.update((unit, current) for unit in units.split())
    return layers


def unit_of(path):
    return path.stem


def test_folders_include_only_below_themselves():
    upward = [
        f"{path.relative_to(REPO)} includes {target.relative_to(REPO)}"
        for path, targets in includes(REPO).items()
        for target in targets
        if folder_of(target) != folder_of(path) and folder_of(target) not in FOLDERS[folder_of(path)]
    ]
    assert upward == []


def test_binding_units_are_each_in_one_layer():
    layers = binding_layers()
    assert sorted(layers.values()) and set(layers.values()) == {1, 2, 3, 4}
    units = {unit_of(path) for path in (REPO / "binding").iterdir() if path.suffix in SOURCES}
    assert sorted(units - layers.keys()) == [], "units missing from the list of layers"
    assert sorted(layers.keys() - units) == [], "listed units that do not exist"
    state = [unit for unit, layer in layers.items() if layer == 1]
    for unit in state:
        for path in (REPO / "binding").glob(unit + ".*"):
            assert [t for t in includes(REPO).get(path.resolve(), []) if folder_of(t) == "binding" and t != path.resolve()] == [], path


def binding_graph():
    """{unit: {included unit, ...}} between binding's own units."""
    graph = {}
    for path, targets in includes(REPO).items():
        if folder_of(path) == "binding":
            graph.setdefault(unit_of(path), set()).update(
                unit_of(target) for target in targets if folder_of(target) == "binding" and unit_of(target) != unit_of(path)
            )
    return graph


def test_binding_units_include_only_their_layer_or_below():
    layers = binding_layers()
    upward = [
        f"{unit} (layer {layers[unit]}) includes {target} (layer {layers[target]})"
        for unit, targets in sorted(binding_graph().items())
        for target in sorted(targets)
        if unit in layers and target in layers and layers[target] > layers[unit]
    ]
    assert upward == []


def test_binding_units_form_no_cycle():
    graph = binding_graph()
    cycles = []
    state = {}

    def visit(unit, path):
        state[unit] = "open"
        for target in sorted(graph.get(unit, ())):
            if state.get(target) == "open":
                cycles.append(" -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target, path + [target])
        state[unit] = "done"

    for unit in sorted(graph):
        if unit not in state:
            visit(unit, [unit])
    assert cycles == []
