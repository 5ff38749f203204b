#pragma once

#include <string>

namespace platform {

// A random version-4 UUID in its hyphenated lower-case form (36 characters), drawn from the
// kernel's CSPRNG. A failing random generator ends the process: a predictable identity must not
// be handed out in its place.
std::string uuid_v4();

}  // namespace platform
