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

// The `.env` file that was loaded: where it is, the names it sets, and whether users other than
// its owner and group may read it.
struct LoadedDotenv {
    std::filesystem::path path;
    std::vector<std::string> names;
    bool readable_by_others = false;
};

// Loads the nearest `.env` (from the working directory upwards) into the process environment.
// Variables that are already set keep their value. Nothing when no file was loaded.
std::optional<LoadedDotenv> load_dotenv();

}  // namespace platform
