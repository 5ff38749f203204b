#pragma once

// How the service prints texts it did not write itself (simulation log lines, bundle ids, encoded
// transactions): platform::text::debug_quoted, under the name the processor and its clients use.

#include "platform/text.hpp"

namespace quillon::helpers {

using platform::text::debug_quoted;

}  // namespace quillon::helpers
