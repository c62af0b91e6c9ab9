"""varnok-plugin-check: clean reports for the example nodes, and the finding each faulty plugin gives."""

import json
import os
import re
import subprocess

import pytest

from conftest import BUILD, EXAMPLE_PLUGIN_DIR, PLUGIN_DIR, plugin_file_name, plugin_path

CHECKS = ["handshake", "ports", "life", "emit_context", "input_payloads", "input_memory", "adopted_payloads",
          "last_error", "close_at_destruction"]
NODE_CHECKS = CHECKS[2:]
CHECKER_FAULTS_DIR = PLUGIN_DIR / "checker"


def _checker():
    """The checker's command: the Windows build's runs under wine64 (scripts/test-windows.sh)."""
    base = BUILD / "tools" / "plugin_check" / "varnok-plugin-check"
    if base.exists():
        return [str(base)]
    if base.with_name(base.name + ".exe").exists():
        return ["wine64", str(base.with_name(base.name + ".exe"))]
    raise FileNotFoundError(base)


WINDOWS_BUILD = (BUILD / "tools" / "plugin_check" / "varnok-plugin-check.exe").exists()


def _argument(arg):
    # Under wine, drive Z: is the root of the Unix file system: build paths become Windows paths.
    if WINDOWS_BUILD and isinstance(arg, str) and arg.startswith(str(BUILD)):
        return "Z:" + arg.replace("/", "\\")
    return arg


def checker_env():
    env = dict(os.environ)
    # A sanitizer build would report a plugin's crash itself; the checker reports it as a signal.
    # A plugin's locals stay on the real stack, where the checker looks for texts and adopted
    # bytes that a call left there.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "handle_segv=0",
                                                 "detect_stack_use_after_return=0"]))
    if os.environ.get("VARNOK_TSAN") == "1":
        # The ThreadSanitizer checker links its runtime; the one preloaded for the interpreter
        # must not load a second time into it.
        env.pop("LD_PRELOAD", None)
    return env


def run_checker(*args):
    """Runs the checker; returns its exit status, standard output and standard error."""
    result = subprocess.run([*_checker(), *map(_argument, args)], capture_output=True, env=checker_env(),
                            timeout=300)
    # Strict decoding: the report is UTF-8 even for plugins whose texts are not.
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


def json_report(*args):
    status, out, err = run_checker("--json", *args)
    return status, json.loads(out)


def example(target):
    return str(EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, target))


def checker_faults():
    return str(CHECKER_FAULTS_DIR / plugin_file_name(CHECKER_FAULTS_DIR, "checker_faults"))


def _ports(report, direction):
    return [(p["name"], p["type_name"], p["memory"], p["optional"]) for p in report[direction]]


# (library, node type, parameters, inputs, outputs, is_source): every example node, and fixture
# nodes whose handshake variants the host accepts.
CLEAN = [
    pytest.param(lambda: example("varnok_example_signal"), "pattern_source", "{}", [],
                 [("out", "audio/f32", "cpu", False)], True, id="pattern_source"),
    pytest.param(lambda: example("varnok_example_signal"), "gain", '{"gain": 0.5}',
                 [("in", "audio/f32", "cpu", False)], [("out", "audio/f32", "cpu", False)], False, id="gain"),
    pytest.param(lambda: example("varnok_example_stream"), "checksum_sink", "{}",
                 [("in", "audio/f32", "any", False)], [("summary", "application/json", "cpu", False)], False,
                 id="checksum_sink"),
    pytest.param(lambda: example("varnok_example_stream"), "passthrough", '{"mode": "adopt"}',
                 [("in", "bytes", "any", False)], [("out", "bytes", "any", False)], False, id="passthrough-adopt"),
    pytest.param(lambda: example("varnok_example_stream"), "passthrough", '{"mode": "copy"}',
                 [("in", "bytes", "any", False)], [("out", "bytes", "any", False)], False, id="passthrough-copy"),
    pytest.param(lambda: plugin_path("fixture_features_1f"), "fixture", "{}", [], [], False, id="features-0x1F"),
    pytest.param(lambda: plugin_path("fixture_features_11b"), "fixture", "{}", [], [], False, id="features-0x11B"),
    # Held input payloads released later from a plugin thread, and one optional input.
    pytest.param(lambda: plugin_path("fixture_plugin"), "fixture",
                 '{"mode": "none", "hold": "delay", "hold_ms": 20, '
                 '"inputs": "name=in,type=bytes;name=side,type=bytes,optional=1", "outputs": "name=out,type=bytes"}',
                 [("in", "bytes", "any", False), ("side", "bytes", "any", True)], [("out", "bytes", "any", False)],
                 False, id="fixture-delayed-release"),
    # Memory used as it may be: a payload retained and read in the next call, then released;
    # adopted bytes that stay unchanged until their release.
    pytest.param(checker_faults, "retain_read_later", "{}", [("in", "bytes", "any", False)],
                 [("out", "bytes", "any", False)], False, id="retain-then-read-later"),
    pytest.param(checker_faults, "adopt_stable", "{}", [("in", "bytes", "any", False)],
                 [("out", "bytes", "any", False)], False, id="adopted-bytes-unchanged"),
    # A last_error text per thread, naming what failed: right whatever calls run between.
    pytest.param(checker_faults, "thread_last_error", "{}", [("in", "bytes", "any", False)],
                 [("out", "bytes", "any", False)], False, id="last-error-per-thread"),
]


@pytest.mark.parametrize("library, node_type, parameters, inputs, outputs, is_source", CLEAN)
def test_clean_nodes_pass_every_check(library, node_type, parameters, inputs, outputs, is_source):
    status, report = json_report(library(), node_type, parameters)
    assert [(c["name"], c["result"], c["findings"], c["warnings"]) for c in report["checks"]] == [
        (n, "pass", [], []) for n in CHECKS]
    assert (_ports(report, "inputs"), _ports(report, "outputs"), report["is_source"]) == (inputs, outputs, is_source)
    assert report["summary"] == {"passed": len(CHECKS), "failed": 0, "skipped": 0}
    assert status == 0


FIXTURE = lambda: plugin_path("fixture_plugin")  # noqa: E731
PORTS_IN_OUT = '"inputs": "name=in,type=bytes", "outputs": "name=out,type=bytes"'
SKIPPED_AFTER_HANDSHAKE = {name: None for name in CHECKS[1:]}
SKIPPED_AFTER_PORTS = {name: None for name in NODE_CHECKS}
POSIX = os.name == "posix" and not WINDOWS_BUILD
# scripts/tsan.sh runs this file against its ThreadSanitizer build, but for what that build reports
# itself: a crash (the runtime's own SIGSEGV report) and the deliberate deadlock of a close that
# joins a releaser (a lock-order inversion).
TSAN = os.environ.get("VARNOK_TSAN") == "1"
NOT_UNDER_TSAN = pytest.mark.skipif(TSAN, reason="ThreadSanitizer reports this fault itself")
# scripts/sanitize.sh preloads AddressSanitizer: the checker's own read of a dead stack frame (a
# last_error text or adopted bytes a call left there) is its report, not the checker's finding.
NOT_UNDER_ASAN = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                    reason="AddressSanitizer reports the read of a dead stack frame itself")

# (library, node type, parameters, extra arguments, {failing check: text its first finding holds, or
# a list of texts its findings hold one by one}). A check missing from the dict must pass; one
# mapped to None must be skipped.
FAULTY = [
    # Handshake variants of the fixture.
    pytest.param(lambda: plugin_path("fixture_no_version"), "fixture", "{}", [],
                 {"handshake": "Missing Plugin C ABI 2.0 symbol: varnok_plugin_abi_version_v2",
                  **SKIPPED_AFTER_HANDSHAKE}, id="no-version-symbol"),
    pytest.param(lambda: plugin_path("fixture_no_features"), "fixture", "{}", [],
                 {"handshake": "Missing Plugin C ABI 2.0 symbol: varnok_plugin_features_v2", **SKIPPED_AFTER_HANDSHAKE},
                 id="no-features-symbol"),
    pytest.param(lambda: plugin_path("fixture_no_create"), "fixture", "{}", [],
                 {"handshake": "Missing Plugin C ABI 2.0 symbol: varnok_plugin_create_v2", **SKIPPED_AFTER_HANDSHAKE},
                 id="no-create-symbol"),
    pytest.param(lambda: plugin_path("fixture_version_1_0"), "fixture", "{}", [],
                 {"handshake": "Varnok Plugin C ABI 2.0 version mismatch (the library reports version 0x10000, "
                               "the host expects 0x20000)", **SKIPPED_AFTER_HANDSHAKE}, id="version-1.0"),
    pytest.param(lambda: plugin_path("fixture_version_2_1"), "fixture", "{}", [],
                 {"handshake": "reports version 0x20001", **SKIPPED_AFTER_HANDSHAKE}, id="version-2.1"),
    pytest.param(lambda: plugin_path("fixture_features_0b"), "fixture", "{}", [],
                 {"handshake": "Plugin C ABI 2.0 does not provide the required stable features (the library reports "
                               "0xB; missing PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 (0x10))", **SKIPPED_AFTER_HANDSHAKE},
                 id="features-0x0B"),
    pytest.param(lambda: plugin_path("fixture_features_13"), "fixture", "{}", [],
                 {"handshake": "missing PLUGIN_FEATURE_CORRELATION_V2 (0x8))", **SKIPPED_AFTER_HANDSHAKE},
                 id="features-0x13"),
    pytest.param(lambda: str(PLUGIN_DIR / "no_such_plugin.bin"), "fixture", "{}", [],
                 {"handshake": "LoadLibrary failed (", **SKIPPED_AFTER_HANDSHAKE}, id="load-failed"),
    # Create refusals: the checker asks for the reason the host never asks for.
    pytest.param(FIXTURE, "camera", "{}", [],
                 {"handshake": "Plugin refused node type or ABI with status 404 (node type 'camera'; the plugin gave "
                               "no reason", **SKIPPED_AFTER_HANDSHAKE}, id="refused-without-reason"),
    pytest.param(FIXTURE, "fixture", '{"create_status": 7, "last_error": "no camera attached"}', [],
                 {"handshake": "with status 7 (node type 'fixture'; the plugin's last_error says: "
                               "'no camera attached')", **SKIPPED_AFTER_HANDSHAKE}, id="refused-with-reason"),
    pytest.param(FIXTURE, "fixture", '{"create_status": -3, "last_error": "caf\\xe9 closed"}', [],
                 {"handshake": ["with status -3 (node type 'fixture'; the plugin's last_error says: 'caf\\xE9 closed')",
                                "the refused create's last_error text is not valid UTF-8"],
                  **SKIPPED_AFTER_HANDSHAKE}, id="refused-reason-not-utf8"),
    # Tables the host refuses, with the field at fault.
    pytest.param(FIXTURE, "fixture", '{"null": "flush"}', [],
                 {"handshake": "Plugin returned an incomplete or incompatible C ABI 2.0 table (node type 'fixture': "
                               "flush is null)", **SKIPPED_AFTER_HANDSHAKE}, id="null-flush"),
    pytest.param(FIXTURE, "fixture", '{"abi_version": 0}', [],
                 {"handshake": "abi_version is not set (expected 0x20000)", **SKIPPED_AFTER_HANDSHAKE},
                 id="abi-version-unset"),
    pytest.param(FIXTURE, "fixture", '{"struct_size": 100}', [],
                 {"handshake": "struct_size is 100, expected at least 112", **SKIPPED_AFTER_HANDSHAKE},
                 id="short-table"),
    # Ports the host refuses, then ports it accepts but loses messages on.
    pytest.param(FIXTURE, "fixture", '{"outputs": "name=a,type=x,memory=gpu"}', [],
                 {"ports": "Plugin C ABI 2.0 returned an unknown memory domain (output port 0 ('a'): memory 'gpu')",
                  **SKIPPED_AFTER_PORTS}, id="unknown-memory"),
    pytest.param(FIXTURE, "fixture", '{"inputs": "name=a"}', [],
                 {"ports": "Plugin C ABI 2.0 returned an invalid port (input port 0: type_name is null)",
                  **SKIPPED_AFTER_PORTS}, id="null-type-name"),
    pytest.param(FIXTURE, "fixture", '{"outputs": "name=a,type=x;name=b,type=y;name=a,type=z"}', [],
                 {"ports": "output ports 0 and 2 are both named 'a': the host's result dictionary holds one output "
                           "per name"}, id="duplicate-output-names"),
    pytest.param(FIXTURE, "fixture", '{"outputs": "name=a,type=bad\\xff"}', [],
                 {"ports": "output port 0 ('a') type text 'bad\\xFF' is not valid UTF-8: every process or flush call "
                           "that emits on it raises UnicodeDecodeError, and so does output_types"}, id="type-not-utf8"),
    pytest.param(FIXTURE, "fixture", '{"inputs": "name=\\xc3(,type=bytes"}', [],
                 {"ports": "input port 0 name '\\xC3(' is not valid UTF-8: every process call raises "
                           "UnicodeDecodeError (the host cannot word the missing input's text), and input_types, "
                           "input_memory raise UnicodeDecodeError"}, id="name-not-utf8"),
    pytest.param(FIXTURE, "fixture", '{"inputs": "name=in,type=bytes;name=\\xc3(,type=bytes,optional=1"}', [],
                 {"ports": "input port 1 name '\\xC3(' is not valid UTF-8: its input always counts as absent, and "
                           "input_types, input_memory and optional_inputs raise UnicodeDecodeError"},
                 id="optional-name-not-utf8"),
    pytest.param(FIXTURE, "fixture", '{"outputs": "name=\\xc3(,type=bytes"}', [],
                 {"ports": "output port 0 name '\\xC3(' is not valid UTF-8: every process or flush call that emits "
                           "on it raises UnicodeDecodeError, and so do output_types and output_memory"},
                 id="output-name-not-utf8"),
    # The node's life: emits the host rejects or loses, failed calls.
    pytest.param(FIXTURE, "fixture", '{"mode": "passthrough", "out_port": 3, ' + PORTS_IN_OUT + '}', [],
                 {"life": "plugin emitted an invalid port index (emit 1 of process call 1: port index 3, the node "
                          "has 1 output ports)"}, id="emit-bad-port"),
    pytest.param(checker_faults, "emit_null_trace_id", "{}", [],
                 {"life": "plugin emitted a null correlation field: trace_id (emit 1 of process call 1: "
                          "correlation.trace_id has length 3 and a null data pointer)"}, id="emit-null-trace-id"),
    pytest.param(checker_faults, "emit_short_message", "{}", [],
                 {"life": "plugin emitted an invalid message structure (emit 1 of process call 1: message.struct_size "
                          "is 100, expected at least 320)"}, id="emit-short-message"),
    pytest.param(FIXTURE, "fixture", '{"mode": "source", "count": 2, "outputs": "name=out,type=bytes"}', [],
                 {"life": "process call 1 emitted 2 messages on output port 0 ('out'): the host keeps only the last"},
                 id="two-emits-one-port"),
    pytest.param(FIXTURE, "fixture", '{"status_open": 5, "last_error": "bad \\xff text"}', [],
                 {"life": ["open failed: Plugin C ABI 2.0 call failed with status 5: bad \\xFF text",
                           "the last_error text after open is not valid UTF-8"]},
                 id="last-error-not-utf8"),
    # Failed calls without a text: the host's exception then carries only the status.
    pytest.param(checker_faults, "fail_null_text", "{}", [],
                 {"life": ["open failed: Plugin C ABI 2.0 call failed with status 5",
                           "status 5 without a last_error text after open: last_error returned null"]},
                 id="failure-null-last-error"),
    pytest.param(checker_faults, "fail_empty_text", "{}", [],
                 {"life": ["process call 1 failed: Plugin C ABI 2.0 call failed with status -1",
                           "status -1 without a last_error text after process call 1: last_error returned an empty "
                           "text"]},
                 id="failure-empty-last-error"),
    pytest.param(checker_faults, "emit_text_not_utf8", "{}", [],
                 {"life": "process call 1 emitted a span_id that is not valid UTF-8 on output port 0 ('out') "
                          "('span\\xFF'): the host cannot make the Message's str, so the call raises "
                          "UnicodeDecodeError and every output of it is lost"}, id="emitted-text-not-utf8"),
    pytest.param(checker_faults, "last_error_on_stack", "{}", [],
                 {"last_error": "the last_error text after process call 6 lies on the stack of the thread that made "
                                "the call: that memory is reused once the call returns, so under the host the "
                                "RuntimeError carries whatever the interpreter wrote there"},
                 id="last-error-on-the-stack", marks=NOT_UNDER_ASAN),
    # A source node's late emit, seen only while the child settles, and a flush whose context
    # expires like any other call's.
    pytest.param(checker_faults, "late_source_emit", "{}", ["--settle", "1"],
                 {"emit_context": "emit on output port 0 ('out') through the context of flush after that call "
                                  "returned"}, id="late-emit-of-a-source-node"),
    pytest.param(checker_faults, "two_emits_in_flush", "{}", [],
                 {"life": "flush emitted 2 messages on output port 0 ('out'): the host keeps only the last"},
                 id="two-emits-in-flush"),
    # Input payloads: 2 well-formed calls with the optional input present (2 payloads), 2 without
    # (1), then the 5 odd sizes with both.
    pytest.param(FIXTURE, "fixture",
                 '{"mode": "none", "hold": "forever", "inputs": "name=in,type=bytes;name=opt,type=bytes,optional=1"}',
                 [], {"input_payloads": "16 input payloads still retained after destroy"}, id="never-released"),
    pytest.param(checker_faults, "double_release", "{}", [],
                 {"input_payloads": "release of the input payload of process call 1, port 0 ('in') with no retain "
                                    "of its own left"}, id="release-without-retain"),
    pytest.param(checker_faults, "late_double_release", "{}", [],
                 {"input_payloads": "after its last release (a second release)"}, id="late-second-release"),
    pytest.param(checker_faults, "retain_after_release", "{}", [],
                 {"input_payloads": "retain of the input payload of process call 1, port 0 ('in') after its last "
                                    "release"}, id="retain-after-release"),
    # Emit contexts used outside their call or from two threads at once.
    pytest.param(checker_faults, "late_emit", "{}", [],
                 {"emit_context": "emit on output port 0 ('out') through the context of process call 1 after that "
                                  "call returned"}, id="late-emit"),
    # Under ThreadSanitizer (scripts/tsan.sh), a thread that looks its context up all through the
    # checker's later calls shows whether the lookup and the next call's new context share a lock.
    pytest.param(checker_faults, "late_emit_loop", "{}", [],
                 {"emit_context": "emit on output port 0 ('out') through the context of process call 1 after that "
                                  "call returned"}, id="late-emits-all-through-the-run"),
    # A late emit while the checker opens the next call's context (checked under ThreadSanitizer too).
    # Which call's thread emits first is the scheduler's choice: the row names no call number.
    pytest.param(checker_faults, "late_emit_after_failure", "{}", [],
                 {"life": "process call 1 failed: Plugin C ABI 2.0 call failed with status -1: always fails",
                  "emit_context": "emit on output port 0 ('out') through the context of process call "},
                 id="late-emit-while-the-next-call-opens"),
    pytest.param(checker_faults, "racing_emit", "{}", [],
                 {"emit_context": "two threads emitted at once on the context of process call 1",
                  "life": "process call 1 emitted 400 messages on output port 0"}, id="racing-emit"),
    pytest.param(checker_faults, "null_context", "{}", [],
                 {"emit_context": "emit with a null emit_context"}, id="null-context"),
    # A close that waits for a thread whose release needs the interpreter lock.
    pytest.param(checker_faults, "close_joins_releaser", "{}", ["--timeout", "6"],
                 {"close_at_destruction": "close at destruction (interpreter lock held) did not return within 2.0 s "
                                          "while a plugin thread releasing an input payload waits for the interpreter "
                                          "lock"}, id="close-joins-releaser", marks=NOT_UNDER_TSAN),
    # Crashes and hangs, each placed in its check and call.
    pytest.param(checker_faults, "crash", "{}", [],
                 {name: ("the check crashed with signal 11 (SIGSEGV)" if POSIX else
                         "the check crashed with exception 0xC0000005 (access violation)")
                  + " during process call 1" for name in NODE_CHECKS}, id="crash", marks=NOT_UNDER_TSAN),
    pytest.param(checker_faults, "hang", "{}", ["--timeout", "3"],
                 {name: "process call 1 (inputs: 'in' 16 float32 samples of 0.25) did not return within 1.0 s"
                  for name in NODE_CHECKS}, id="hang"),
    pytest.param(checker_faults, "hang_create", "{}", ["--timeout", "3"],
                 {"handshake": "the check did not finish within 3 s and was stopped during handshake",
                  **SKIPPED_AFTER_HANDSHAKE}, id="hang-in-create"),
]


@pytest.mark.parametrize("library, node_type, parameters, extra, expected", FAULTY)
def test_faulty_plugin_gives_its_finding(library, node_type, parameters, extra, expected):
    status, report = json_report(*extra, library(), node_type, parameters)
    results = {c["name"]: c for c in report["checks"]}
    assert list(results) == CHECKS
    for name in CHECKS:
        check = results[name]
        if name not in expected:
            assert (name, check["result"], check["findings"]) == (name, "pass", [])
        elif expected[name] is None:
            assert (name, check["result"]) == (name, "skip")
        else:
            assert check["result"] == "fail", (name, check)
            texts = expected[name] if isinstance(expected[name], list) else [expected[name]]
            reasons = [f["reason"] for f in check["findings"]]
            if isinstance(expected[name], list):
                assert len(reasons) == len(texts), (name, reasons)
            assert all(text in reason for text, reason in zip(texts, reasons)), (name, reasons)
            assert all(f["fix"] for f in check["findings"])
    assert status == 1


# Memory the plugin may not touch: (node type, {failing check: texts its findings begin with, in
# any order}). Every other check must pass. Run on Linux and, by scripts/test-windows.sh, under
# wine64, where a vectored exception handler stands in for the SIGSEGV handler.
PAYLOAD_READ_LATE = ("under the host the buffer goes back to Python when the call returns (or at its last release), "
                     "so this reads freed or reused memory")
TEXT_READ_LATE = "under the host the texts are dropped when the call returns, whether or not the payload is retained"
ADOPTED_CHANGED = "under the host the Python view of it shows other bytes than the node emitted"
MEMORY = [
    pytest.param("write_payload", {"input_memory": [
        "wrote into input payload of port 'in' during process call 1 (offset 0 of its 64 bytes): the payload is the "
        "Python object's own memory, so under the host this changes immutable Python objects (a bytes object, a code "
        "constant) for the whole process"]}, id="write-into-payload"),
    pytest.param("write_record", {"input_memory": [
        "wrote into input record of port 'in' during process call 1 (offset 16 of its 320 bytes): the records are "
        "the host's own, handed over as const for reading only"]}, id="write-into-record"),
    pytest.param("write_text", {"input_memory": [
        "wrote into input text trace_id of port 'in' during process call 1 (offset 0 of its 4 bytes): the texts are "
        "the UTF-8 bytes of the message's Python strings, so under the host this changes immutable str objects"]},
                 id="write-into-text"),
    pytest.param("read_payload_late", {"input_memory": [
        "read input payload of port 'in' after process call 1 returned, without a retain (offset 0 of its 64 bytes): "
        + PAYLOAD_READ_LATE]}, id="read-payload-after-the-call"),
    pytest.param("read_record_late", {"input_memory": [
        "read input record of port 'in' after process call 1 returned (offset 16 of its 320 bytes): under the host "
        "the records are freed when the call returns"]}, id="read-record-after-the-call"),
    pytest.param("read_text_late", {"input_memory": [
        "read input text trace_id of port 'in' after process call 1 returned (offset 0 of its 4 bytes): "
        + TEXT_READ_LATE]}, id="read-text-after-the-call"),
    pytest.param("read_after_release", {"input_memory": [
        "read input payload of port 'in' after process call 1 returned, after its last release (offset 0 of its 64 "
        "bytes): " + PAYLOAD_READ_LATE]}, id="read-payload-after-its-last-release"),
    pytest.param("read_past_end", {"input_memory": [
        "read past the end of input payload of port 'in' during process call 5 (offset 0 of its 0 bytes): under the "
        "host this touches whatever memory follows the Python object's bytes"]}, id="read-past-the-end"),
    # The batching node of the C++ layer's `pending_ = OutMessage::following(in[0])`: the last
    # record kept without a retain and emitted from flush; the host reads its texts and payload.
    pytest.param("batch_without_retain", {
        "input_memory": ["read input text pipeline_id of port 'in' after process call 9 returned",
                         "read input text run_id of port 'in' after process call 9 returned",
                         "read input text source_id of port 'in' after process call 9 returned",
                         "read input text stream_id of port 'in' after process call 9 returned",
                         "read input text trace_id of port 'in' after process call 9 returned",
                         "read input payload of port 'in' after process call 9 returned, without a retain"],
        "input_payloads": ["retain of the input payload of process call 9, port 0 ('in') after its last release",
                           "release of the input payload of process call 9, port 0 ('in') after its last release"]},
                 id="batch-kept-without-retain"),
    pytest.param("adopt_stack", {"adopted_payloads": [
        "adopted payload emitted on port 'out' in process call 1 changed after the emit (first differing byte at "
        "offset 0), found when the call returned: " + ADOPTED_CHANGED]}, id="adopted-from-the-stack",
                 marks=NOT_UNDER_ASAN),
    pytest.param("adopt_changed_in_call", {"adopted_payloads": [
        "adopted payload emitted on port 'out' in process call 1 changed after the emit (first differing byte at "
        "offset 3), found when the call returned: " + ADOPTED_CHANGED]}, id="adopted-changed-before-return"),
    pytest.param("adopt_reused", {"adopted_payloads": [
        "adopted payload emitted on port 'out' in process call 1 changed after the emit (first differing byte at "
        "offset 0), found at the end of the check: " + ADOPTED_CHANGED]}, id="adopted-buffer-reused"),
]


@pytest.mark.parametrize("node_type, expected", MEMORY)
def test_memory_finding(node_type, expected):
    status, report = json_report("--seed", "1", checker_faults(), node_type)
    results = {c["name"]: c for c in report["checks"]}
    assert list(results) == CHECKS
    for name in CHECKS:
        check = results[name]
        if name not in expected:
            assert (name, check["result"], check["findings"]) == (name, "pass", [])
            continue
        reasons = [f["reason"] for f in check["findings"]]
        assert check["result"] == "fail" and len(reasons) == len(expected[name]), (name, reasons)
        for text in expected[name]:
            assert any(reason.startswith(text) for reason in reasons), (name, text, reasons)
        assert all(f["fix"] for f in check["findings"])
    assert status == 1


# Warnings: what goes wrong only for some callers. The check passes, and so does the exit status.
@pytest.mark.parametrize("node_type, warning", [
    pytest.param("shared_last_error",
                 "the process call on thread 1 (inputs: 1 byte of random bytes on every input) failed as process call "
                 "6 did, but its last_error, asked after the process call on thread 2 (inputs: 333 bytes of random "
                 "bytes on every input) had run, gave 'a payload of 333 bytes is not whole records' instead of 'a "
                 "payload of 1 byte is too short': when two threads share the node, the host's RuntimeError can "
                 "carry another call's text", id="last-error-of-another-thread"),
    pytest.param("stale_last_error",
                 "process call 6 (inputs: 1 byte of random bytes on every input) failed with the last_error text of "
                 "process call 5 ('empty payload'), but a fresh node given the same inputs says nothing: the text is "
                 "maybe stale, left from the earlier failure", id="stale-last-error"),
])
def test_last_error_warning(node_type, warning):
    status, report = json_report(checker_faults(), node_type)
    assert [(c["name"], c["result"], c["findings"]) for c in report["checks"]] == [(n, "pass", []) for n in CHECKS]
    warnings = {c["name"]: [w["reason"] for w in c["warnings"]] for c in report["checks"] if c["warnings"]}
    assert warnings == {"last_error": [warning]}
    assert status == 0
    status, out, err = run_checker(checker_faults(), node_type)
    assert f"     last_error: warning: {warning}; change: " in out


# An emit from a detached plugin thread after its process call returned, at delays the host crashes
# on: each must be found in every run, from its first process call or a later one, even after destroy.
# A settle time of one second leaves a wide margin over the longest delay on a loaded machine.
@pytest.mark.parametrize("delay_ms", [
    pytest.param(0, id="0ms"),
    pytest.param(1, id="1ms"),
    pytest.param(20, id="20ms"),
    pytest.param(200, id="200ms"),
])
def test_emit_after_its_call_returned_is_found_whatever_the_delay(delay_ms):
    status, report = json_report("--settle", "1", checker_faults(), "late_emit_thread",
                                 json.dumps({"delay_ms": delay_ms}))
    results = {c["name"]: c for c in report["checks"]}
    assert {name: c["result"] for name, c in results.items()} == {
        **{name: "pass" for name in CHECKS}, "emit_context": "fail"}
    [finding] = results["emit_context"]["findings"]
    assert re.fullmatch(r"emit on output port 0 \('out'\) through the context of process call \d after that call "
                        r"returned: the host frees the context when the call returns, so under the host this emit "
                        r"crashes the process or lands in a later call's output", finding["reason"]), finding
    assert status == 1


# Advice for what the author can actually change: a header of another minor version, another ABI
# generation, and a node type the C++ layer's factory does not make (the layer refuses with -22 and
# can give no reason at create).
@pytest.mark.parametrize("library, node_type, reason, fix", [
    pytest.param(lambda: plugin_path("fixture_version_2_1"), "fixture", "reports version 0x20001",
                 "the library was built against another varnok_plugin_abi.h, whose PLUGIN_ABI_VERSION_V2 is 0x20001: "
                 "rebuild it against the header of the plugin kit that comes with this host (its "
                 "PLUGIN_ABI_VERSION_V2 is 0x20000)", id="header-of-another-minor-version"),
    pytest.param(lambda: plugin_path("fixture_version_1_0"), "fixture", "reports version 0x10000",
                 "the library implements another generation of the ABI: port it to Plugin C ABI 2.0",
                 id="another-generation"),
    pytest.param(lambda: example("varnok_example_stream"), "camera",
                 "Plugin refused node type or ABI with status -22 (node type 'camera'; the plugin gave no reason)",
                 "with the C++ layer, the factory named in VARNOK_PLUGIN_ENTRY_POINTS must return a node for it",
                 id="cpp-layer-unknown-node-type"),
])
def test_handshake_advice_fits_the_case(library, node_type, reason, fix):
    status, report = json_report(library(), node_type)
    [finding] = report["checks"][0]["findings"]
    assert reason in finding["reason"]
    assert fix in finding["fix"]
    assert "fill instance and last_error" not in finding["fix"]
    assert status == 1


@pytest.mark.parametrize("type_text, shown, valid", [
    pytest.param("caf\\u00e9", "café", True, id="two-byte"),
    pytest.param("\\u20ac/\\ud83d\\ude00", "€/😀", True, id="three-and-four-byte"),
    pytest.param("a\\xc0\\xaf", "a\\xC0\\xAF", False, id="overlong"),
    pytest.param("\\xed\\xa0\\x80", "\\xED\\xA0\\x80", False, id="surrogate"),
    pytest.param("\\xe2\\x82", "\\xE2\\x82", False, id="truncated"),
    pytest.param("\\xf4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80", False, id="above-U+10FFFF"),
])
def test_type_texts_are_held_to_strict_utf8(type_text, shown, valid):
    status, report = json_report(FIXTURE(), "fixture", '{"outputs": "name=out,type=' + type_text + '"}')
    ports = next(c for c in report["checks"] if c["name"] == "ports")
    assert _ports(report, "outputs") == [("out", shown, "any", False)]
    if valid:
        assert (ports["result"], status) == ("pass", 0)
    else:
        assert ports["result"] == "fail"
        assert ports["findings"][0]["reason"] == (
            f"output port 0 ('out') type text '{shown}' is not valid UTF-8: every process or flush call that emits "
            "on it raises UnicodeDecodeError, and so does output_types")
        assert status == 1


def test_text_report_has_one_line_per_check_and_a_summary():
    status, out, err = run_checker(FIXTURE(), "fixture", '{"outputs": "name=a,type=x;name=a,type=y"}')
    lines = out.splitlines()
    verdicts = [line.split(":")[0] for line in lines if line.split(" ")[0] in ("PASS", "FAIL", "SKIP")]
    assert verdicts == ["PASS handshake", "FAIL ports"] + [f"PASS {name}" for name in NODE_CHECKS]
    assert "  output 1 'a' type 'y' memory any required" in lines
    assert "is_source: no" in lines
    failing = next(line for line in lines if line.startswith("FAIL ports: "))
    assert "output ports 0 and 1 are both named 'a'" in failing
    assert "; change: give every output port a name of its own" in failing
    assert lines[-1] == f"summary: {len(CHECKS)} checks, {len(CHECKS) - 1} passed, 1 failed, 0 skipped"
    assert (status, err) == (1, "")


# Windows paths keep single backslashes in the report; only one that would read as a \xHH escape is
# doubled.
@pytest.mark.parametrize("library, shown", [
    pytest.param("C:\\plugins\\missing.dll", "C:\\plugins\\missing.dll", id="separators"),
    pytest.param("C:\\xplugins\\missing.dll", "C:\\\\xplugins\\missing.dll", id="before-an-x"),
])
def test_report_shows_paths_with_their_own_backslashes(library, shown):
    status, out, err = run_checker(library, "fixture")
    assert out.splitlines()[0] == f"varnok-plugin-check: node type 'fixture' in {shown}"
    status, report = json_report(library, "fixture")
    assert report["library"] == shown
    assert f"(library: {shown})" in report["checks"][0]["findings"][0]["reason"]


@pytest.mark.parametrize("args", [
    pytest.param([], id="no-arguments"),
    pytest.param(["library-only"], id="one-argument"),
    pytest.param(["a", "b", "{}", "extra"], id="four-arguments"),
    pytest.param(["--bogus", "a", "b"], id="unknown-option"),
    pytest.param(["--timeout", "soon", "a", "b"], id="bad-timeout"),
    pytest.param(["a", "b", "--timeout"], id="timeout-without-value"),
    pytest.param(["--settle", "-1", "a", "b"], id="negative-settle"),
    pytest.param(["--settle", "61", "a", "b"], id="settle-above-a-minute"),
    pytest.param(["a", "b", "--settle"], id="settle-without-value"),
    pytest.param(["--call-timeout", "0", "a", "b"], id="call-timeout-zero"),
    pytest.param(["a", "b", "--call-timeout"], id="call-timeout-without-value"),
    pytest.param(["--seed", "-1", "a", "b"], id="negative-seed"),
    pytest.param(["--seed", "x", "a", "b"], id="seed-not-a-number"),
    pytest.param(["--in-process", "nothing", "a", "b"], id="in-process-unknown-check"),
    pytest.param(["a", "b", "--junit"], id="junit-without-file"),
])
def test_usage_errors_exit_2_without_running_a_check(args):
    status, out, err = run_checker(*args)
    assert (status, out) == (2, "")
    assert "usage: varnok-plugin-check" in err


def _emitted(report, call_count):
    """(size, first bytes) of what the first `call_count` process calls emitted, in calling order."""
    return [(e["size"], e["first_bytes"]) for e in report["emitted"]][:call_count]


# A node sees what a real one does: empty, one-byte, odd, just over a page and 1 MiB payloads of
# random bytes after the well-formed ones, the same bytes for the same seed, other bytes for another.
def test_inputs_of_real_sizes_with_a_seed_that_repeats_them():
    page = os.sysconf("SC_PAGESIZE") if hasattr(os, "sysconf") else 4096
    node = (example("varnok_example_stream"), "passthrough", '{"mode": "copy"}')
    status, first = json_report("--show-outputs", "--seed", "42", *node)
    assert (status, first["seed"]) == (0, 42)
    sizes = [e["size"] for e in first["emitted"] if e["call"].startswith("process call")]
    assert sizes == [64, 64, 64, 64, 0, 1, 333, page + 1, 1 << 20]
    assert first["emitted"][0]["first_bytes"] == "00 00 80 3e " * 3 + "00 00 80 3e ..."
    _, again = json_report("--show-outputs", "--seed", "42", *node)
    _, other = json_report("--show-outputs", "--seed", "43", *node)
    assert _emitted(again, 9) == _emitted(first, 9)
    assert _emitted(other, 9)[5:] != _emitted(first, 9)[5:]
    status, out, err = run_checker("--seed", "42", *node)
    assert "seed: 42" in out.splitlines()


def test_each_subset_of_the_optional_inputs_is_tried():
    status, report = json_report("--show-outputs", checker_faults(), "optional_subsets")
    # One byte per call: bit 0 for optional input 'a', bit 1 for 'b'.
    assert [e["first_bytes"] for e in report["emitted"][:4]] == ["03", "00", "02", "01"]
    assert [e["call"] for e in report["emitted"][:4]] == [f"process call {k}" for k in range(1, 5)]
    assert status == 0


# A node with a strict input format fails with the checker's own samples and passes with the
# author's file; the calls with random bytes it may refuse, since it says why.
def test_a_strict_node_passes_with_the_authors_input_file(tmp_path):
    fixture = tmp_path / "frame.vnk"
    fixture.write_bytes(b"VNK1 one frame")
    status, report = json_report(checker_faults(), "strict_format")
    life = report["checks"][2]
    assert (life["name"], life["result"], status) == ("life", "fail", 1)
    assert life["findings"][0]["reason"] == ("process call 1 failed: Plugin C ABI 2.0 call failed with status 22: "
                                             "not a VNK1 payload")
    status, report = json_report("--show-outputs", "--input", f"in={fixture}", checker_faults(), "strict_format")
    assert [(c["name"], c["result"]) for c in report["checks"]] == [(n, "pass") for n in CHECKS]
    assert report["checks"][2]["notes"][0] == ("process call 5 (inputs: 0 bytes of random bytes on every input) was "
                                              "refused: Plugin C ABI 2.0 call failed with status 22: not a VNK1 "
                                              "payload")
    assert status == 0


@pytest.mark.parametrize("make_args, why", [
    pytest.param(lambda d: ["--input", f"out={d / 'frame'}"], "the node has no input port named 'out'",
                 id="not-an-input-port"),
    pytest.param(lambda d: ["--input", f"in={d / 'missing'}"], "cannot open", id="missing-file"),
    pytest.param(lambda d: ["--input", "in"], "--input takes PORT=FILE", id="no-file"),
])
def test_input_files_that_cannot_be_used_are_usage_errors(tmp_path, make_args, why):
    (tmp_path / "frame").write_bytes(b"VNK1")
    status, out, err = run_checker(*make_args(tmp_path), checker_faults(), "strict_format")
    assert status == 2 and why in err and "usage: varnok-plugin-check" in err


def test_junit_file_has_one_case_per_check(tmp_path):
    import xml.etree.ElementTree as ElementTree

    junit = tmp_path / "checks.xml"
    status, report = json_report("--junit", str(junit), checker_faults(), "write_payload")
    suite = ElementTree.parse(junit).getroot().find("testsuite")
    cases = {case.get("name"): case for case in suite.findall("testcase")}
    assert list(cases) == CHECKS
    assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == (str(len(CHECKS)), "1", "0")
    failure = cases["input_memory"].find("failure")
    assert failure.get("message") == report["checks"][5]["findings"][0]["reason"]
    assert "change: treat input payloads as read-only" in failure.text
    assert all(cases[name].find("failure") is None for name in CHECKS if name != "input_memory")
    status, report = json_report("--junit", str(junit), FIXTURE(), "camera")
    cases = ElementTree.parse(junit).getroot().find("testsuite").findall("testcase")
    assert [case.find("skipped") is not None for case in cases] == [False] + [True] * (len(CHECKS) - 1)


# --in-process runs one check without a child, as a debugger needs it; a crash's advice names
# that command with everything that makes the run the same.
@NOT_UNDER_TSAN
@pytest.mark.skipif(WINDOWS_BUILD, reason="the advice names gdb, and the crash a signal, on POSIX")
def test_crash_advice_names_the_in_process_command_that_repeats_it():
    status, report = json_report("--seed", "7", checker_faults(), "crash")
    fix = report["checks"][2]["findings"][0]["fix"]
    library = _argument(checker_faults())
    assert f"`gdb --args varnok-plugin-check --in-process life --seed 7 {library} crash '{{}}'`" in fix
    command = [*_checker(), "--in-process", "life", "--seed", "7", checker_faults(), "crash", "{}"]
    result = subprocess.run(command, capture_output=True, text=True, env=checker_env(), timeout=120)
    assert result.returncode == -11
    assert "phase: process call 1 (inputs: 'in' 16 float32 samples of 0.25)" in result.stdout.splitlines()


def test_in_process_check_prints_its_findings_and_exit_status():
    result = subprocess.run([*_checker(), "--in-process", "input_memory", checker_faults(), "write_payload"],
                            capture_output=True, text=True, env=checker_env(), timeout=120)
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("FAIL")] == [
        "FAIL input_memory: wrote into input payload of port 'in' during process call 1 (offset 0 of its 64 bytes): "
        "the payload is the Python object's own memory, so under the host this changes immutable Python objects (a "
        "bytes object, a code constant) for the whole process; change: treat input payloads as read-only: copy the "
        "bytes before changing them",
        "FAIL input_memory: 1 findings"]
    assert result.returncode == 1


def test_call_timeout_is_its_own_limit_and_both_are_in_help():
    status, report = json_report("--call-timeout", "0.5", "--timeout", "20", checker_faults(), "hang")
    assert report["checks"][2]["findings"][0]["reason"] == (
        "process call 1 (inputs: 'in' 16 float32 samples of 0.25) did not return within 0.5 s")
    status, out, err = run_checker("--help")
    assert status == 0
    assert "--timeout SECONDS" in out and "--call-timeout SECONDS" in out and "default a third of --timeout" in out
