#pragma once

// What the sandbox tool's commands share on their command lines: the usage text, the WORLD and
// BROKER flags, and the files they read and write.

#include <optional>
#include <string>

#include "tools/sandbox/load.hpp"
#include "tools/sandbox/world.hpp"

namespace sandbox {

// Prints the usage of every command to standard error; the exit status of a bad command line.
int usage();

// Written beside, then renamed: a reader never sees half a file. Mode 0600.
bool write_private_file(const std::string& path, const std::string& text);

// Reads one WORLD flag into `world`; false when `flag` is not one. A bad value prints its error
// and sets `bad`.
bool world_flag(const std::string& flag, const std::string& value, WorldOptions& world, bool& bad);

// Reads one BROKER flag; false when `flag` is not one.
bool broker_flag(const std::string& flag, const std::string& value, BrokerNames& broker);

// Every BROKER flag given.
bool complete(const BrokerNames& b);

// The whole file; none when it cannot be opened.
std::optional<std::string> file_contents(const std::string& path);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// `text` without the line ends and spaces it ends with.
std::string trimmed(std::string text);

}  // namespace sandbox
