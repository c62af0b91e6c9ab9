// The call plan: well-formed inputs over the optional subsets, then seeded random bytes of sizes 0, 1, odd, a page and one, 1 MiB.
#include "tools/plugin_check/input_plan.hpp"

#include <cstdio>
#include <stdexcept>

#include "tools/plugin_check/call_contexts.hpp"

#include "tools/plugin_check/guarded_memory.hpp"

#if defined(_WIN32)
#include "core/utf16_windows.hpp"
#endif

namespace plugin_check {

using varnok::host::PortDescriptor;

namespace {

// Sixteen float32 samples of 0.25: fits audio-like types and any byte-oriented one.
std::vector<unsigned char> quarter_samples() {
    // The bytes of the float32 0.25 (bit pattern 0x3E800000) with the lowest byte first, written
    // out so that the payload does not depend on the byte order of the machine. Sixteen of them
    // make 64 bytes.
    const unsigned char quarter[4] = {0x00, 0x00, 0x80, 0x3E};
    std::vector<unsigned char> bytes;
    for (int s = 0; s < 16; ++s) {
        bytes.insert(bytes.end(), quarter, quarter + 4);
    }
    return bytes;
}

// splitmix64: the same bytes for the same seed on every platform.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Mixing the stream number into the seed gives each stream its own sequence, while the same seed
// and stream repeat the same bytes in a later run. A size of 0 gives an empty vector.
std::vector<unsigned char> random_bytes(std::uint64_t seed, std::uint64_t stream, std::size_t size) {
    std::uint64_t state = seed ^ (stream * 0xD1B54A32D192ED03ull);
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte costs one generator step and takes the top eight bits of the result.
        bytes[i] = static_cast<unsigned char>(next_random(state) >> 56);
    }
    return bytes;
}

std::string size_text(std::size_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

// The well-formed payload of port `index` in well-formed call `number` (counted from 0).
void well_formed_port(const CheckTarget& target, const PortDescriptor& port, std::size_t number, PortInput& input,
                      std::string& text) {
    std::vector<const InputFile*> files;
    for (const InputFile& file : target.input_files) {
        if (file.port == port.name) {
            files.push_back(&file);
        }
    }
    if (files.empty()) {
        input.bytes = quarter_samples();
        text += quoted(port.name) + " 16 float32 samples of 0.25";
        return;
    }
    // Several files for one port are used in turn: with two files, calls 0 and 2 carry the first
    // and calls 1 and 3 the second.
    const InputFile& file = *files[number % files.size()];
    input.bytes = read_file(file.path);
    text += quoted(port.name) + " the " + size_text(input.bytes.size()) + " of " + file.path;
}

CallPlan well_formed(const std::vector<PortDescriptor>& inputs, const CheckTarget& target, std::size_t number,
                     std::uint64_t absent_mask, const std::vector<std::size_t>& optional) {
    CallPlan plan;
    plan.ports.resize(inputs.size());
    for (std::size_t o = 0; o < optional.size(); ++o) {
        // Bit o stands for the o-th optional input, not for port o. With optional inputs at ports
        // 1 and 3, mask 2 leaves out port 3 only.
        plan.ports[optional[o]].present = ((absent_mask >> o) & 1) == 0;
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        plan.inputs += plan.inputs.empty() ? "" : ", ";
        if (!plan.ports[i].present) {
            plan.inputs += quoted(inputs[i].name) + " absent";
        } else {
            well_formed_port(target, inputs[i], number, plan.ports[i], plan.inputs);
        }
    }
    if (inputs.empty()) {
        plan.inputs = "no inputs";
    }
    return plan;
}

}  // namespace

std::vector<unsigned char> read_file(const std::string& path) {
#if defined(_WIN32)
    std::wstring wide;
    varnok::host::to_utf16(path.c_str(), wide);
    std::FILE* file = _wfopen(wide.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    std::size_t got = 0;
    // A count of 0 ends the loop both at the end of the file and on a read error, so the error
    // flag has to be asked for afterwards.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // Taken before fclose, since the stream may not be used once it is closed.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

std::vector<std::size_t> odd_sizes() {
    const std::size_t page = page_size();
    return {0, 1, 333, page + 1, std::size_t(1) << 20};
}

std::vector<CallPlan> plan_calls(const std::vector<PortDescriptor>& inputs, const CheckTarget& target) {
    std::vector<std::size_t> optional;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].optional) {
            optional.push_back(i);
        }
    }
    // Each subset of the optional inputs, all present first and all absent next; beyond four
    // optional inputs, each one absent alone instead of every subset.
    std::vector<std::uint64_t> masks;
    // One bit for each optional input: two give 3, none gives 0. A 64-bit value must not be
    // shifted by 64, so from 64 optional inputs on the mask is written as all ones.
    const std::uint64_t all = optional.size() >= 64 ? ~0ull : (1ull << optional.size()) - 1;
    masks.push_back(0);
    if (!optional.empty()) {
        masks.push_back(all);
    }
    if (optional.size() <= 4) {
        // Runs strictly between 0 and all, which are already in the list. Two optional inputs give
        // the order 0, 3, 1, 2; with none or one the loop adds nothing.
        for (std::uint64_t mask = 1; mask < all; ++mask) {
            masks.push_back(mask);
        }
    } else {
        // Five optional inputs make seven masks: 0, 31, then 1, 2, 4, 8 and 16, where every subset
        // would take 32.
        for (std::size_t o = 0; o < optional.size() && o < 64; ++o) {
            masks.push_back(1ull << o);
        }
    }
    std::vector<CallPlan> plans;
    // Goes on to four calls when there are fewer masks, starting again at the first: one optional
    // input gives 0, 1, 0, 1. Since k is also the call number, ports with several files still move
    // on to the next file when a mask comes back.
    for (std::size_t k = 0; k < masks.size() || k < 4; ++k) {
        plans.push_back(well_formed(inputs, target, k, masks[k % masks.size()], optional));
    }
    if (inputs.empty()) {
        return plans;
    }
    std::uint64_t stream = 0;
    for (const std::size_t size : odd_sizes()) {
        CallPlan plan;
        plan.well_formed = false;
        plan.ports.resize(inputs.size());
        for (PortInput& port : plan.ports) {
            // The stream number grows with every port and every size, so two ports of one call do
            // not share a sequence. All ports stay present here, optional ones too.
            port.bytes = random_bytes(target.seed, ++stream, size);
        }
        plan.inputs = size_text(size) + " of random bytes on every input";
        plans.push_back(std::move(plan));
    }
    return plans;
}

CallPlan well_formed_call(const std::vector<PortDescriptor>& inputs, const CheckTarget& target, std::size_t number) {
    // With an empty list of optional inputs no port is ever marked absent, so the mask of 0 has no
    // effect.
    return well_formed(inputs, target, number, 0, {});
}

}  // namespace plugin_check
