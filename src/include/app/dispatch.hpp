#pragma once
// The command dispatcher: recognises a command by name, answers the inline ones on the main thread.
#include "shell/shell.hpp"

namespace app {

// True when the name is a command of the application (the call is then answered); false otherwise.
bool dispatch_command(shell::App& app, const shell::Invocation& call);

}  // namespace app
