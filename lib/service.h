/// Service: a program the system's service manager starts rather than a person at a console. On
/// Windows a program must answer the Service Control Manager, or the manager kills it as hung;
/// elsewhere (systemd) a program is a service as it is, and this face does nothing.
#pragma once

#include <string>
#include <vector>

namespace udprtt::service {

/// Where a program run as a service writes what it would have written to its console, which it has
/// not: %ProgramData%\udprtt\logs\NAME.log for the client's lines, the folder the exporter follows
/// (NAME: the service's name, or
/// NAME for a service named udprtt@NAME); %ProgramData%\udprtt\NAME.log for the other programs'
/// messages.
enum class Output { target_log, program_log };

using Program = int (*)(const std::vector<std::string>& command_line);

/// Runs `program` with `command_line` and gives its exit status. Started by the service manager,
/// it runs as that service instead: its lines appended to `output`, until it ends (its exit status
/// the service's) or is told to stop, and the process ends when the service has stopped, every
/// line it wrote whole. Started any other way, it is `program(command_line)` and nothing more.
int run(const std::vector<std::string>& command_line, Program program, Output output);

}  // namespace udprtt::service
