// Kit test plugin on the C++ layer: nodes that adopt, hold, delay, fail on request and check their parameters.
//
//   reverse  "in" -> "out" (type from "type", default "bytes"): emits the bytes reversed, adopted.
//   hold     "in" -> "out": keeps every input payload; flush emits the last one adopted through
//            the host's pin and lets all of them go; "held" counts what it keeps.
//   delay    "in" -> "out": emits each input one call later as it came (texts and payload kept
//            in an OwnedMessage); flush emits the one it still holds.
//   fail     "in" -> "out": throws in the call named by "call" (open, process, flush or close)
//            the exception named by "throw" (error, std, alloc, other).
//   picky    "in" -> "out": "count" must be a number of at least 1; "explode": true makes the
//            constructor throw.
//   ticker   no inputs, "out": emits its call count as one byte on each process.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_plugin.hpp"

namespace {

class Reverse final : public varnok::Node {
public:
    explicit Reverse(varnok::Parameters& parameters) {
        const std::string type = parameters.text("type", "bytes");
        add_input("in", type);
        add_output("out", type, "cpu");
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter& out) override {
        const std::size_t size = static_cast<std::size_t>(inputs.payload_size(0));
        varnok::SharedBytes bytes = varnok::SharedBytes::allocate(size);
        std::reverse_copy(inputs.data(0), inputs.data(0) + size, bytes.data());
        varnok::OutMessage message = varnok::OutMessage::following(inputs[0]);
        out.emit_adopted(0, message, bytes);
    }
};

class Hold final : public varnok::Node {
public:
    explicit Hold(varnok::Parameters&) {
        add_input("in", "bytes");
        add_output("out", "bytes");
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter&) override {
        varnok::RetainedPayload kept = inputs.retain(0);
        if (kept.empty()) {
            throw varnok::Error(-5, "hold got an input without a payload");
        }
        held_.push_back(std::move(kept));
        if (!kept.empty()) {
            throw varnok::Error(-6, "a moved-from payload still holds its bytes");
        }
    }

    void flush(const varnok::Emitter& out) override {
        if (!held_.empty()) {
            varnok::OutMessage message;
            message.record.sequence = held_.size();
            out.emit_adopted(0, message, held_.back());
        }
        held_.clear();
    }

private:
    std::vector<varnok::RetainedPayload> held_;
};

class Delay final : public varnok::Node {
public:
    explicit Delay(varnok::Parameters&) {
        add_input("in", "bytes");
        add_output("out", "bytes");
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter& out) override {
        varnok::OwnedMessage previous = std::move(kept_);
        kept_ = varnok::OwnedMessage(inputs[0]);
        if (!previous.empty()) {
            out.emit(0, previous);
        }
    }

    void flush(const varnok::Emitter& out) override {
        if (!kept_.empty()) {
            out.emit(0, kept_);
            kept_.reset();
        }
    }

private:
    varnok::OwnedMessage kept_;
};

class Fail final : public varnok::Node {
public:
    explicit Fail(varnok::Parameters& parameters)
        : call_(parameters.text("call", "process")), throw_(parameters.text("throw", "error")) {
        add_input("in", "bytes");
        add_output("out", "bytes");
    }

    void open(const varnok::OpenContext&) override { maybe("open"); }
    void process(const varnok::Inputs&, const varnok::Emitter&) override { maybe("process"); }
    void flush(const varnok::Emitter&) override { maybe("flush"); }
    void close() override { maybe("close"); }

private:
    void maybe(const char* call) const {
        if (call_ != call) {
            return;
        }
        if (throw_ == "error") {
            throw varnok::Error(-7, "fail node: " + call_ + " refused");
        }
        if (throw_ == "error-status-0") {
            throw varnok::Error(0, "fail node: " + call_ + " refused with status 0");
        }
        if (throw_ == "std") {
            throw std::runtime_error("a plain failure in " + call_);
        }
        if (throw_ == "alloc") {
            throw std::bad_alloc();
        }
        throw 42;
    }

    std::string call_;
    std::string throw_;
};

class Picky final : public varnok::Node {
public:
    explicit Picky(varnok::Parameters& parameters) {
        if (parameters.boolean("explode", false)) {
            throw std::runtime_error("explode was asked for");
        }
        const double count = parameters.number("count", 1);
        if (count < 1) {
            parameters.reject("count", "must be at least 1");
        }
        add_input("in", "bytes");
        add_output("out", "bytes");
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter& out) override { out.emit_copy(0, inputs[0]); }
};

class Ticker final : public varnok::Node {
public:
    explicit Ticker(varnok::Parameters&) { add_output("out", "tick", "cpu"); }

    void process(const varnok::Inputs&, const varnok::Emitter& out) override {
        const unsigned char tick = static_cast<unsigned char>(++calls_);
        varnok::OutMessage message;
        message.record.sequence = calls_;
        out.emit_copy(0, message, &tick, 1);
    }

private:
    std::uint64_t calls_ = 0;
};

std::unique_ptr<varnok::Node> make_node(std::string_view type, varnok::Parameters& parameters) {
    if (type == "reverse") {
        return std::make_unique<Reverse>(parameters);
    }
    if (type == "hold") {
        return std::make_unique<Hold>(parameters);
    }
    if (type == "delay") {
        return std::make_unique<Delay>(parameters);
    }
    if (type == "fail") {
        return std::make_unique<Fail>(parameters);
    }
    if (type == "picky") {
        return std::make_unique<Picky>(parameters);
    }
    if (type == "ticker") {
        return std::make_unique<Ticker>(parameters);
    }
    return nullptr;
}

} // namespace

VARNOK_PLUGIN_ENTRY_POINTS(make_node)
