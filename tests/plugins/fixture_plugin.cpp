// The fixture plugin's core: entry points, node table, ports, statuses, the gate and the probe log.
//
// One source builds the fixture and each handshake variant (compile-time switches below). A node's
// behaviour is chosen by its node type and its parameters text, a flat JSON object read by
// fixture::param. Every call the host makes is recorded in the probe log, which tests read through
// the exported fixture_probe_* functions (tests/probe.py).
//
// Compile-time switches
//   FIXTURE_OMIT_VERSION_SYMBOL   do not export varnok_plugin_abi_version_v2
//   FIXTURE_OMIT_FEATURES_SYMBOL  do not export varnok_plugin_features_v2
//   FIXTURE_OMIT_CREATE_SYMBOL    do not export varnok_plugin_create_v2
//   FIXTURE_ABI_VERSION=v         value returned by the version entry point (default 0x00020000)
//   FIXTURE_FEATURES=m            value returned by the feature entry point (default 0x1B)
//   FIXTURE_UNRESOLVED_SYMBOL     process calls a function no library defines (ELF only), so the
//                                 library loads only when the loader resolves symbols lazily
//
// Node types
//   "fixture" and any "fixture.<suffix>" are accepted (the suffix is free for the exchange
//   behaviours of fixture_exchange.cpp). Any other node type is refused with status 404 and
//   nothing written into the table.
//
// Parameters (every key optional; integers may also be given as decimal or 0x-hex strings)
//   create_status  int     status returned by create after the table is filled (default 0)
//   table          string  "full" (default) fills the table; "none" writes nothing into it
//   null           string  comma-separated table fields left null: instance, input_count,
//                          output_count, input_port, output_port, is_source, open, process,
//                          flush, close, last_error, destroy. Without instance the plugin frees
//                          the node itself before returning.
//   struct_size    int     value written into the table's struct_size (default 112)
//   abi_version    int     value written into the table's abi_version (default 0x00020000)
//   reserved_byte  int     byte written into all eight reserved bytes (default 0)
//   inputs         string  input port list (grammar below; default: no ports)
//   outputs        string  output port list
//   input_count    int     count reported by input_count (default: the length of `inputs`)
//   output_count   int     count reported by output_count (default: the length of `outputs`)
//   status_open    int or "s0,s1,..."  status of the n-th open call; the last one repeats
//   status_close   int or "s0,s1,..."  the same for close (default 0)
//   last_error     string  text returned by last_error; absent: last_error returns null
//   is_source      int     value returned by is_source, truncated to its low byte (default 0)
//   block_open     bool    open waits at the gate before returning
//   block_close    bool    close waits at the gate before returning
//   gate_timeout_ms int    longest wait at the gate (default 10000); on timeout the call returns
//                          status 408 so a test fails instead of hanging
//   A parameters text that cannot be used (unknown `null` field, bad `table`) is refused with
//   status 400.
//
// Port list grammar: ports separated by ';', each a ','-separated list of key=value attributes
// (values are raw bytes up to the next separator; the JSON escape \xHH gives any byte):
//   name=text     port name; absent leaves `name` null
//   type=text     message type; absent leaves `type_name` null
//   memory=text   memory domain; absent leaves `memory` null ("any"); "memory=" is an empty text
//   optional=n    byte written into `optional`; absent leaves it 0
//   size=n        value written into `struct_size` after the fields
//   status=n      status returned by the query (default 0), after the other attributes are
//                 written; "status=n" alone leaves the descriptor untouched
// An empty list means no ports; an empty segment is a port with no attributes. A query for an
// index past the list (only reachable with input_count/output_count) returns status 416.
//
// Probe log: one line per call, "event key=value ...", values percent-encoded (bytes outside
// '!'..'~' and '%' become %HH); a key without '=' stands for a null pointer. Events:
//   version; features;
//   create id node_type parameters abi_version table_size table_clean
//   input_count id; output_count id; input_port id index desc_size desc_clean; output_port ...;
//   is_source id; open id struct_size name parameters_json run_dir device reserved0 reserved1;
//   close id; last_error id; destroy id
// A call with an instance pointer that names no live node logs "id=invalid" and does nothing
// else (a status call returns 499), so a host that calls into a destroyed node is seen in the
// log rather than crashing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "varnok_plugin_abi.h"

#ifndef FIXTURE_ABI_VERSION
#define FIXTURE_ABI_VERSION PLUGIN_ABI_VERSION_V2
#endif
#ifndef FIXTURE_FEATURES
#define FIXTURE_FEATURES PLUGIN_REQUIRED_FEATURES_V2
#endif

namespace fixture {

namespace {

constexpr plugin_status kStatusBadParameters = 400;
constexpr plugin_status kStatusUnknownNodeType = 404;
constexpr plugin_status kStatusGateTimeout = 408;
constexpr plugin_status kStatusPortOutOfRange = 416;
constexpr plugin_status kStatusInvalidInstance = 499;

// ---------------------------------------------------------------------------------------------
// Parameters text
// ---------------------------------------------------------------------------------------------

void skip_blanks(const std::string& text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex(const std::string& text, std::size_t at, std::size_t digits, std::uint32_t& out) {
    if (at + digits > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hex_digit(text[at + i]);
        if (d < 0) return false;
        out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads a JSON string starting at its opening quote. Besides the JSON escapes it accepts \xHH,
// which stands for the raw byte HH, so tests can hand the plugin texts that are not UTF-8.
bool read_string(const std::string& text, std::size_t& at, std::string& out) {
    if (at >= text.size() || text[at] != '"') return false;
    ++at;
    out.clear();
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at >= text.size()) return false;
        const char e = text[at++];
        std::uint32_t value = 0;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x':
                if (!read_hex(text, at, 2, value)) return false;
                at += 2;
                out += static_cast<char>(value);
                break;
            case 'u': {
                if (!read_hex(text, at, 4, value)) return false;
                at += 4;
                std::uint32_t low = 0;
                if (value >= 0xD800 && value < 0xDC00 && at + 6 <= text.size() && text[at] == '\\' &&
                    text[at + 1] == 'u' && read_hex(text, at + 2, 4, low) && low >= 0xDC00 && low < 0xE000) {
                    at += 6;
                    value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, value);
                break;
            }
            default: return false;
        }
    }
    return false;
}

// A bare value (number, true, false, null) runs up to the next separator.
std::string read_bare(const std::string& text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ' ' && text[at] != '\t' &&
           text[at] != '\n' && text[at] != '\r') {
        ++at;
    }
    return text.substr(start, at - start);
}

std::optional<std::int64_t> parse_int(const std::string& text) {
    if (text == "true") return 1;
    if (text == "false") return 0;
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    std::int64_t value = 0;
    const bool negative = begin[0] == '-';
    const char* digits = negative ? begin + 1 : begin;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        const unsigned long long magnitude = std::strtoull(digits + 2, &end, 16);
        value = static_cast<std::int64_t>(negative ? 0ull - magnitude : magnitude);
    } else {
        value = std::strtoll(begin, &end, 10);
    }
    if (end == begin || *end != '\0') return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Probe log and gate
// ---------------------------------------------------------------------------------------------

struct Probe {
    std::mutex mutex;
    std::string log;
    std::string snapshot;  // what fixture_probe_log() last returned; valid until its next call
};

Probe& probe() {
    static Probe* instance = fixture::kept_for_process(
        new Probe());  // never destroyed: plugin threads may log during exit
    return *instance;
}

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
};

Gate& gate() {
    static Gate* instance = fixture::kept_for_process(new Gate());
    return *instance;
}

// Waits until a test releases the gate; false when `timeout_ms` passes first.
bool wait_at_gate(std::int64_t timeout_ms) {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    ++g.waiting;
    g.changed.notify_all();
    const bool released = g.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&g] { return g.released; });
    --g.waiting;
    g.changed.notify_all();
    return released;
}

std::string encode(const char* bytes, std::size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= '!' && c <= '~' && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// One log line under construction: Line("open").id(node).text("name", ctx->name).record().
class Line {
public:
    explicit Line(const char* event) : text_(event) {}

    Line& number(const char* key, std::int64_t value) {
        text_ += ' ';
        text_ += key;
        text_ += '=';
        text_ += std::to_string(value);
        return *this;
    }
    Line& unsigned_number(const char* key, std::uint64_t value) {
        text_ += ' ';
        text_ += key;
        text_ += '=';
        text_ += std::to_string(value);
        return *this;
    }
    Line& text(const char* key, const char* value) {
        text_ += ' ';
        text_ += key;
        if (value != nullptr) {
            text_ += '=';
            text_ += encode(value, std::strlen(value));
        }
        return *this;
    }
    Line& bytes(const char* key, const std::string& value) {
        text_ += ' ';
        text_ += key;
        text_ += '=';
        text_ += encode(value.data(), value.size());
        return *this;
    }
    Line& word(const char* key, const char* value) {
        text_ += ' ';
        text_ += key;
        text_ += '=';
        text_ += value;
        return *this;
    }
    void record() const { probe_record(text_); }

private:
    std::string text_;
};

bool all_zero(const void* start, std::size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(start);
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Node settings
// ---------------------------------------------------------------------------------------------

struct PortSpec {
    std::optional<std::string> name;
    std::optional<std::string> type_name;
    std::optional<std::string> memory;
    std::optional<std::int64_t> optional_byte;
    std::optional<std::int64_t> struct_size;
    plugin_status status = PLUGIN_STATUS_OK;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool parse_ports(const std::string& list, std::vector<PortSpec>& ports) {
    if (list.empty()) return true;
    for (const std::string& segment : split(list, ';')) {
        PortSpec port;
        if (!segment.empty()) {
            for (const std::string& attribute : split(segment, ',')) {
                const std::size_t eq = attribute.find('=');
                if (eq == std::string::npos) return false;
                const std::string key = attribute.substr(0, eq);
                const std::string value = attribute.substr(eq + 1);
                if (key == "name") {
                    port.name = value;
                } else if (key == "type") {
                    port.type_name = value;
                } else if (key == "memory") {
                    port.memory = value;
                } else if (key == "optional" || key == "size" || key == "status") {
                    const std::optional<std::int64_t> number = parse_int(value);
                    if (!number) return false;
                    if (key == "optional") port.optional_byte = *number;
                    if (key == "size") port.struct_size = *number;
                    if (key == "status") port.status = static_cast<plugin_status>(*number);
                } else {
                    return false;
                }
            }
        }
        ports.push_back(std::move(port));
    }
    return true;
}

bool parse_statuses(const std::string& parameters, const std::string& key, std::vector<plugin_status>& out) {
    const std::optional<std::string> raw = param(parameters, key);
    if (!raw) {
        out = {PLUGIN_STATUS_OK};
        return true;
    }
    for (const std::string& item : split(*raw, ',')) {
        const std::optional<std::int64_t> number = parse_int(item);
        if (!number) return false;
        out.push_back(static_cast<plugin_status>(*number));
    }
    return true;
}

struct Settings {
    std::vector<PortSpec> inputs;
    std::vector<PortSpec> outputs;
    std::uint64_t input_count = 0;
    std::uint64_t output_count = 0;
    std::vector<plugin_status> status_open;
    std::vector<plugin_status> status_close;
    std::optional<std::string> last_error;
    std::uint8_t is_source = 0;
    bool block_open = false;
    bool block_close = false;
    std::int64_t gate_timeout_ms = 10000;
};

bool parse_settings(const std::string& parameters, Settings& s) {
    if (!parse_ports(param(parameters, "inputs").value_or(""), s.inputs)) return false;
    if (!parse_ports(param(parameters, "outputs").value_or(""), s.outputs)) return false;
    s.input_count = static_cast<std::uint64_t>(
        param_int(parameters, "input_count", static_cast<std::int64_t>(s.inputs.size())));
    s.output_count = static_cast<std::uint64_t>(
        param_int(parameters, "output_count", static_cast<std::int64_t>(s.outputs.size())));
    if (!parse_statuses(parameters, "status_open", s.status_open)) return false;
    if (!parse_statuses(parameters, "status_close", s.status_close)) return false;
    s.last_error = param(parameters, "last_error");
    s.is_source = static_cast<std::uint8_t>(param_int(parameters, "is_source", 0) & 0xFF);
    s.block_open = param_int(parameters, "block_open", 0) != 0;
    s.block_close = param_int(parameters, "block_close", 0) != 0;
    s.gate_timeout_ms = param_int(parameters, "gate_timeout_ms", 10000);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Live nodes
// ---------------------------------------------------------------------------------------------

struct Instance {
    Node node;
    std::uint64_t id = 0;
    Settings settings;
    std::atomic<std::size_t> open_calls{0};
    std::atomic<std::size_t> close_calls{0};
};

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<const void*, Instance*> live;
};

Registry& registry() {
    static Registry* instance = fixture::kept_for_process(new Registry());
    return *instance;
}

// The node behind an instance pointer, or null (and an "id=invalid" line) when the host passes a
// pointer that names no live node.
Instance* lookup(void* instance, const char* event) {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.live.find(instance);
        if (found != r.live.end()) return found->second;
    }
    Line(event).word("id", "invalid").record();
    return nullptr;
}

plugin_status nth_status(const std::vector<plugin_status>& statuses, std::size_t call) {
    return statuses[call < statuses.size() ? call : statuses.size() - 1];
}

// ---------------------------------------------------------------------------------------------
// Node table functions
// ---------------------------------------------------------------------------------------------

std::uint64_t node_input_count(void* instance) {
    Instance* self = lookup(instance, "input_count");
    if (self == nullptr) return 0;
    Line("input_count").unsigned_number("id", self->id).record();
    return self->settings.input_count;
}

std::uint64_t node_output_count(void* instance) {
    Instance* self = lookup(instance, "output_count");
    if (self == nullptr) return 0;
    Line("output_count").unsigned_number("id", self->id).record();
    return self->settings.output_count;
}

// The texts handed out point into the node's settings, which live as long as the node.
plugin_status describe_port(const char* event, void* instance, const std::vector<PortSpec>& (*pick)(Instance&),
                            std::uint64_t index, plugin_port_desc_v2* desc) {
    Instance* self = lookup(instance, event);
    if (self == nullptr) return kStatusInvalidInstance;
    Line(event)
        .unsigned_number("id", self->id)
        .unsigned_number("index", index)
        .unsigned_number("desc_size", desc->struct_size)
        .number("desc_clean", all_zero(reinterpret_cast<const unsigned char*>(desc) + 8, 32) ? 1 : 0)
        .record();
    const std::vector<PortSpec>& ports = pick(*self);
    if (index >= ports.size()) return kStatusPortOutOfRange;
    const PortSpec& port = ports[static_cast<std::size_t>(index)];
    if (port.name) desc->name = port.name->c_str();
    if (port.type_name) desc->type_name = port.type_name->c_str();
    if (port.memory) desc->memory = port.memory->c_str();
    if (port.optional_byte) desc->optional = static_cast<std::uint8_t>(*port.optional_byte);
    if (port.struct_size) desc->struct_size = static_cast<std::uint32_t>(*port.struct_size);
    return port.status;
}

const std::vector<PortSpec>& pick_inputs(Instance& self) { return self.settings.inputs; }
const std::vector<PortSpec>& pick_outputs(Instance& self) { return self.settings.outputs; }

plugin_status node_input_port(void* instance, std::uint64_t index, plugin_port_desc_v2* desc) {
    return describe_port("input_port", instance, pick_inputs, index, desc);
}

plugin_status node_output_port(void* instance, std::uint64_t index, plugin_port_desc_v2* desc) {
    return describe_port("output_port", instance, pick_outputs, index, desc);
}

std::uint8_t node_is_source(void* instance) {
    Instance* self = lookup(instance, "is_source");
    if (self == nullptr) return 0;
    Line("is_source").unsigned_number("id", self->id).record();
    return self->settings.is_source;
}

plugin_status node_open(void* instance, const plugin_open_context_v2* context) {
    Instance* self = lookup(instance, "open");
    if (self == nullptr) return kStatusInvalidInstance;
    Line line("open");
    line.unsigned_number("id", self->id);
    if (context == nullptr) {
        line.word("context", "null").record();
    } else {
        line.unsigned_number("struct_size", context->struct_size)
            .text("name", context->name)
            .text("parameters_json", context->parameters_json)
            .text("run_dir", context->run_dir)
            .text("device", context->device)
            .unsigned_number("reserved0", context->reserved[0])
            .unsigned_number("reserved1", context->reserved[1])
            .record();
    }
    const std::size_t call = self->open_calls.fetch_add(1, std::memory_order_relaxed);
    if (self->settings.block_open && !wait_at_gate(self->settings.gate_timeout_ms)) return kStatusGateTimeout;
    return nth_status(self->settings.status_open, call);
}

#ifdef FIXTURE_UNRESOLVED_SYMBOL
extern "C" void fixture_function_nobody_defines();
#endif

plugin_status node_process(void* instance, const plugin_message_v2* inputs, std::uint64_t count, plugin_emit_v2 emit,
                           void* emit_context) {
#ifdef FIXTURE_UNRESOLVED_SYMBOL
    fixture_function_nobody_defines();
#endif
    Instance* self = lookup(instance, "process");
    if (self == nullptr) return kStatusInvalidInstance;
    return fixture_exchange_process(&self->node, inputs, count, emit, emit_context);
}

plugin_status node_flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    Instance* self = lookup(instance, "flush");
    if (self == nullptr) return kStatusInvalidInstance;
    return fixture_exchange_flush(&self->node, emit, emit_context);
}

plugin_status node_close(void* instance) {
    Instance* self = lookup(instance, "close");
    if (self == nullptr) return kStatusInvalidInstance;
    Line("close").unsigned_number("id", self->id).record();
    const std::size_t call = self->close_calls.fetch_add(1, std::memory_order_relaxed);
    if (self->settings.block_close && !wait_at_gate(self->settings.gate_timeout_ms)) return kStatusGateTimeout;
    return nth_status(self->settings.status_close, call);
}

const char* node_last_error(void* instance) {
    Instance* self = lookup(instance, "last_error");
    if (self == nullptr) return nullptr;
    Line("last_error").unsigned_number("id", self->id).record();
    return self->settings.last_error ? self->settings.last_error->c_str() : nullptr;
}

void free_instance(Instance* self) {
    fixture_exchange_destroy(&self->node);
    delete self;
}

void node_destroy(void* instance) {
    Instance* self = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.live.find(instance);
        if (found != r.live.end()) {
            self = found->second;
            r.live.erase(found);
        }
    }
    if (self == nullptr) {
        Line("destroy").word("id", "invalid").record();
        return;
    }
    Line("destroy").unsigned_number("id", self->id).record();
    free_instance(self);
}

bool accepted_node_type(const std::string& node_type) {
    return node_type == "fixture" || node_type.rfind("fixture.", 0) == 0;
}

// Which table fields `null` leaves empty; false for an unknown field name.
struct NullFields {
    bool instance = false, input_count = false, output_count = false, input_port = false, output_port = false,
         is_source = false, open = false, process = false, flush = false, close = false, last_error = false,
         destroy = false;
};

bool parse_null_fields(const std::string& list, NullFields& n) {
    if (list.empty()) return true;
    for (const std::string& field : split(list, ',')) {
        if (field == "instance") n.instance = true;
        else if (field == "input_count") n.input_count = true;
        else if (field == "output_count") n.output_count = true;
        else if (field == "input_port") n.input_port = true;
        else if (field == "output_port") n.output_port = true;
        else if (field == "is_source") n.is_source = true;
        else if (field == "open") n.open = true;
        else if (field == "process") n.process = true;
        else if (field == "flush") n.flush = true;
        else if (field == "close") n.close = true;
        else if (field == "last_error") n.last_error = true;
        else if (field == "destroy") n.destroy = true;
        else return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// fixture.hpp
// ---------------------------------------------------------------------------------------------

std::optional<std::string> param(const std::string& parameters, const std::string& key) {
    std::size_t at = 0;
    skip_blanks(parameters, at);
    if (at >= parameters.size() || parameters[at] != '{') return std::nullopt;
    ++at;
    std::string name;
    std::string value;
    while (true) {
        skip_blanks(parameters, at);
        if (at < parameters.size() && parameters[at] == '}') return std::nullopt;
        if (!read_string(parameters, at, name)) return std::nullopt;
        skip_blanks(parameters, at);
        if (at >= parameters.size() || parameters[at] != ':') return std::nullopt;
        ++at;
        skip_blanks(parameters, at);
        if (at < parameters.size() && parameters[at] == '"') {
            if (!read_string(parameters, at, value)) return std::nullopt;
        } else {
            value = read_bare(parameters, at);
        }
        if (name == key) return value;
        skip_blanks(parameters, at);
        if (at < parameters.size() && parameters[at] == ',') {
            ++at;
            continue;
        }
        return std::nullopt;
    }
}

std::int64_t param_int(const std::string& parameters, const std::string& key, std::int64_t fallback) {
    const std::optional<std::string> raw = param(parameters, key);
    if (!raw) return fallback;
    return parse_int(*raw).value_or(fallback);
}

void probe_record(const std::string& line) {
    Probe& p = probe();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.log += line;
    p.log += '\n';
}

// Hidden (not exported): the create entry point's body, kept outside the #if so that variants
// without the create symbol still compile every node function without unused warnings.
plugin_status create_node(std::uint32_t abi_version, const char* node_type, const char* parameters_json,
                          plugin_node_v2* table) {
    const std::string type_text = node_type != nullptr ? node_type : "";
    const std::string parameters = parameters_json != nullptr ? parameters_json : "";
    std::uint64_t id = 0;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        id = r.next_id++;
    }
    Line("create")
        .unsigned_number("id", id)
        .unsigned_number("abi_version", abi_version)
        .text("node_type", node_type)
        .text("parameters", parameters_json)
        .unsigned_number("table_size", table->struct_size)
        .number("table_clean", all_zero(reinterpret_cast<const unsigned char*>(table) + 4, 108) ? 1 : 0)
        .record();

    if (!accepted_node_type(type_text)) return kStatusUnknownNodeType;

    Instance* self = new Instance();
    self->id = id;
    self->node.node_type = type_text;
    self->node.parameters = parameters;
    NullFields null_fields;
    const std::string table_mode = param(parameters, "table").value_or("full");
    if (!parse_settings(parameters, self->settings) ||
        !parse_null_fields(param(parameters, "null").value_or(""), null_fields) ||
        (table_mode != "full" && table_mode != "none")) {
        free_instance(self);
        return kStatusBadParameters;
    }
    const plugin_status status = static_cast<plugin_status>(param_int(parameters, "create_status", 0));
    if (table_mode == "none" || null_fields.instance) {
        // The host cannot reach a node it was not given, so it is freed here.
        free_instance(self);
        if (table_mode == "none") return status;
    } else {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live[self] = self;
    }

    table->struct_size = static_cast<std::uint32_t>(param_int(parameters, "struct_size", PLUGIN_NODE_V2_SIZE));
    table->abi_version = static_cast<std::uint32_t>(param_int(parameters, "abi_version", PLUGIN_ABI_VERSION_V2));
    std::memset(table->reserved, static_cast<int>(param_int(parameters, "reserved_byte", 0) & 0xFF),
                sizeof table->reserved);
    table->instance = null_fields.instance ? nullptr : self;
    table->input_count = null_fields.input_count ? nullptr : node_input_count;
    table->output_count = null_fields.output_count ? nullptr : node_output_count;
    table->input_port = null_fields.input_port ? nullptr : node_input_port;
    table->output_port = null_fields.output_port ? nullptr : node_output_port;
    table->is_source = null_fields.is_source ? nullptr : node_is_source;
    table->open = null_fields.open ? nullptr : node_open;
    table->process = null_fields.process ? nullptr : node_process;
    table->flush = null_fields.flush ? nullptr : node_flush;
    table->close = null_fields.close ? nullptr : node_close;
    table->last_error = null_fields.last_error ? nullptr : node_last_error;
    table->destroy = null_fields.destroy ? nullptr : node_destroy;
    return status;
}

}  // namespace fixture

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

extern "C" {

#ifndef FIXTURE_OMIT_VERSION_SYMBOL
VARNOK_PLUGIN_EXPORT std::uint32_t varnok_plugin_abi_version_v2(void) {
    fixture::probe_record("version");
    return static_cast<std::uint32_t>(FIXTURE_ABI_VERSION);
}
#endif

#ifndef FIXTURE_OMIT_FEATURES_SYMBOL
VARNOK_PLUGIN_EXPORT std::uint32_t varnok_plugin_features_v2(void) {
    fixture::probe_record("features");
    return static_cast<std::uint32_t>(FIXTURE_FEATURES);
}
#endif

#ifndef FIXTURE_OMIT_CREATE_SYMBOL
VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(std::uint32_t abi_version, const char* node_type,
                                                           const char* parameters_json, plugin_node_v2* node) {
    return fixture::create_node(abi_version, node_type, parameters_json, node);
}
#endif

// ---------------------------------------------------------------------------------------------
// Probe API, read by tests through ctypes
// ---------------------------------------------------------------------------------------------

// Clears the log and closes the gate. Instance ids keep counting.
VARNOK_PLUGIN_EXPORT void fixture_probe_reset(void) {
    {
        fixture::Probe& p = fixture::probe();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.log.clear();
    }
    fixture::Gate& g = fixture::gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.released = false;
}

// The whole log; the text stays valid until the next call.
VARNOK_PLUGIN_EXPORT const char* fixture_probe_log(void) {
    fixture::Probe& p = fixture::probe();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.snapshot = p.log;
    return p.snapshot.c_str();
}

// Opens the gate: calls waiting at it return, later ones pass, until the next reset.
VARNOK_PLUGIN_EXPORT void fixture_probe_gate_release(void) {
    fixture::Gate& g = fixture::gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.released = true;
    g.changed.notify_all();
}

// 1 once a call waits at the gate, 0 when `timeout_ms` passes first.
VARNOK_PLUGIN_EXPORT int fixture_probe_gate_wait_blocked(std::uint32_t timeout_ms) {
    fixture::Gate& g = fixture::gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    return g.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&g] { return g.waiting > 0; }) ? 1 : 0;
}

// Status returned by a call that waited at the gate in vain.
VARNOK_PLUGIN_EXPORT plugin_status fixture_probe_gate_timeout_status(void) { return fixture::kStatusGateTimeout; }

// Number of nodes given to the host and not yet destroyed.
VARNOK_PLUGIN_EXPORT std::uint64_t fixture_probe_live_nodes(void) {
    fixture::Registry& r = fixture::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.size();
}

}  // extern "C"
