#pragma once

// What the executable was built from; the definitions are written at build time
// (cmake/build_info.cmake).

#include <string_view>

namespace quillon::build_info {

extern const std::string_view kVersion;
// The full commit hash, "-dirty" after it when tracked files differed from it; "unknown" outside
// a git checkout.
extern const std::string_view kCommit;

}  // namespace quillon::build_info
