#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Parses the text of a `.env` file: KEY=VALUE lines, optional "export " prefix, '#' comments,
// values in single quotes (taken literally) or double quotes (with \n, \t, \", \\ escapes).
// Malformed lines are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Finds ".env" in `start` or the nearest parent that has one.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Loads the nearest `.env` (from the working directory upwards) into the process environment.
// Variables that are already set keep their value. Returns false when no file was loaded;
// callers at start-up ignore the result.
bool load_dotenv();

}  // namespace platform
