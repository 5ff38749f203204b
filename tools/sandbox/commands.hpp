#pragma once

// The sandbox tool's commands (usage in main.cpp and in command_line.cpp): each reads its own
// command line, argv[1] being the command's name, and returns the process's exit status.

namespace sandbox {

int keeper_command(int argc, char** argv);
int network_command(int argc, char** argv);
int load_command(int argc, char** argv);
int drive_command(int argc, char** argv);
// check-requests FILE: whether FILE holds requests that drive --requests can publish (exit 2 when not).
int check_requests_command(int argc, char** argv);
int publish_command(int argc, char** argv);

}  // namespace sandbox
