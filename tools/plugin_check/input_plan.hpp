// The inputs of the process calls a check makes: well-formed ones over each subset of the optional inputs, then the sizes a real node sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/port_discovery.hpp"
#include "tools/plugin_check/checks.hpp"
#include "tools/plugin_check/input_payloads.hpp"

namespace plugin_check {

struct CallPlan {
    std::string inputs;  // what the call carries, for the report: "'in' 16 float32 samples of 0.25, 'side' absent"
    std::vector<PortInput> ports;
    // A well-formed input must be accepted; any other a node may refuse with a status and a text.
    bool well_formed = true;
};

// The sizes of the calls with seeded random bytes, in calling order.
std::vector<std::size_t> odd_sizes();

// Every call of the life checks: well-formed inputs (the author's files where --input gives them,
// else sixteen float32 samples of 0.25) once for each subset of the optional inputs (at least four
// calls), then each of odd_sizes() on every input. Throws std::runtime_error for an unreadable file.
std::vector<CallPlan> plan_calls(const std::vector<varnok::host::PortDescriptor>& inputs, const CheckTarget& target);

// The well-formed inputs with every optional input present, for the checks that need only a few calls.
CallPlan well_formed_call(const std::vector<varnok::host::PortDescriptor>& inputs, const CheckTarget& target,
                          std::size_t number);

// The bytes of a file, or a std::runtime_error saying why they cannot be read.
std::vector<unsigned char> read_file(const std::string& path);

}  // namespace plugin_check
