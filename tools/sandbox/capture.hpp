#pragma once

namespace sandbox {

// `quillon_sandbox capture`: a copy of every message on the service's exchanges, for the secret
// scan (usage in its source).
int capture_command(int argc, char** argv);

}  // namespace sandbox
