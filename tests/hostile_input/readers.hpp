#pragma once

// Every reader of outside bytes as one function of its input, shared by the fixed-seed mutation
// runner of the normal build and the libFuzzer targets of the fuzz build. Service replies go
// through the real clients over a transport that answers every request with the input.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hostile_input {

// A reader run on one input: the error texts it gave (empty when it read a record), or a note
// of what broke an invariant (prefixed "BROKEN: ").
using Reader = std::function<std::string(const std::string&)>;

inline constexpr std::string_view kBroken = "BROKEN: ";

struct NamedReader {
    std::string_view name;  // also the name of its corpus folder
    Reader run;
};

const std::vector<NamedReader>& readers();
const NamedReader* find_reader(std::string_view name);

// What an outcome breaks, if anything: a broken invariant, or an error text that quotes more
// of the input than any reader's text should.
std::string judge(const std::string& outcome);

// What a run that took `cpu` (the CPU time of the thread that read) breaks, if anything: no input
// may hold a reader for a second.
std::string judge_time(std::chrono::nanoseconds cpu);

}  // namespace hostile_input
