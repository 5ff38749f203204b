/*
 * Finds the nearest .env file at or above the working directory, parses it and exports its entries
 * to the process environment. Variables that are already set win over the file, and for a key
 * repeated in the file the first entry wins, since later ones find it set. The parser works on one
 * text buffer with a moving position and skips most malformed lines instead of reporting them.
 */
#include "platform/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/text.hpp"

namespace platform {
namespace {

// Including '\r' lets files with CRLF line ends parse like those with LF.
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r"); }

bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.';
        if (!ok) return false;
    }
    return !(key.front() >= '0' && key.front() <= '9');
}

// Reads a double-quoted value starting after the opening quote; may span lines.
std::optional<std::string> read_double_quoted(std::string_view text, std::size_t& pos) {
    // `pos` is the caller's cursor and is left just after the closing quote on success. Running
    // out of text first gives nullopt.
    std::string value;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') return value;
        if (c == '\\' && pos < text.size()) {
            const char e = text[pos++];
            switch (e) {
                case 'n': value.push_back('\n'); break;
                case 't': value.push_back('\t'); break;
                case 'r': value.push_back('\r'); break;
                default: value.push_back(e); break;
            }
            continue;
        }
        value.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto line_end = text.find('\n', pos);
        if (line_end == std::string_view::npos) line_end = text.size();
        std::string_view line = trim(text.substr(pos, line_end - pos));
        // Moved on before the line is examined, so every `continue` below goes to the next line.
        // After a last line without a newline it is one past the end, which ends the loop.
        pos = line_end + 1;

        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ")) line = trim(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        if (!valid_key(key)) continue;
        std::string_view rest = trim(line.substr(eq + 1));

        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            // `rest` views into `text`, so the value may run on over further lines.
            std::size_t cursor = static_cast<std::size_t>(rest.data() - text.data()) + 1;
            auto quoted = read_double_quoted(text, cursor);
            // An unclosed double quote has swallowed the rest of the text, so parsing stops and
            // the entries found so far are kept.
            if (!quoted) break;
            value = std::move(*quoted);
            // Resumes on the line after the closing quote; anything behind that quote, such as a
            // comment, is ignored.
            const auto next_line = text.find('\n', cursor);
            pos = next_line == std::string_view::npos ? text.size() : next_line + 1;
        } else if (!rest.empty() && rest.front() == '\'') {
            // Single quotes take the text literally, without escapes, and must close on the same
            // line or the entry is skipped.
            const auto close = rest.find('\'', 1);
            if (close == std::string_view::npos) continue;
            value = std::string(rest.substr(1, close - 1));
        } else {
            // A '#' starts a comment only after a space, so a value like a#b stays whole. Without
            // a match, npos makes `substr` take everything.
            const auto comment = rest.find(" #");
            value = std::string(trim(rest.substr(0, comment)));
        }
        entries.emplace_back(std::string(key), std::move(value));
    }
    return entries;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    // Made absolute so that `parent_path` can climb to the root from a relative start.
    auto dir = std::filesystem::absolute(start, ec);
    if (ec) return std::nullopt;
    while (true) {
        const auto candidate = dir / ".env";
        std::error_code status_ec;
        if (std::filesystem::is_regular_file(candidate, status_ec)) return candidate;
        // The root is its own parent, which ends the climb.
        if (dir == dir.parent_path()) return std::nullopt;
        dir = dir.parent_path();
    }
}

std::optional<LoadedDotenv> load_dotenv() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    const auto path = find_dotenv(cwd);
    if (!path) return std::nullopt;
    std::ifstream file(*path);
    if (!file) return std::nullopt;
    std::stringstream buffer;
    buffer << file.rdbuf();
    LoadedDotenv loaded{*path, {}, false};
    // `names` records every parsed key in file order, including repeats and those whose existing
    // environment value was kept.
    for (const auto& [key, value] : parse_dotenv(buffer.str())) {
        ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
        loaded.names.push_back(key);
    }
    const auto permissions = std::filesystem::status(*path, ec).permissions();
    // The flag stays false when the permissions cannot be read.
    loaded.readable_by_others = !ec && (permissions & std::filesystem::perms::others_read) != std::filesystem::perms::none;
    return loaded;
}

}  // namespace platform
