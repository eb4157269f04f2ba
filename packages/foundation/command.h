// Runs another program for its output: without a shell, and never for longer or for more than the caller allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context.h"

namespace parlivox {

struct Command {
  std::string program;                   // a path
  std::vector<std::string> arguments;    // those after the program's name
  std::vector<std::string> environment;  // all of it, as "NAME=value"
};

// The executable file that a name stands for: itself when it has a directory part, else the first along PATH.
std::optional<std::string> findExecutable(std::string_view name);

// The standard output of a run that succeeds. Standard input is empty and standard error is discarded. The program and
// its own children are killed when the context ends or the output exceeds `max_output_bytes`.
Result<std::string> runCommand(const Context& context, const Command& command, size_t max_output_bytes);

}  // namespace parlivox
