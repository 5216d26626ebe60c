#pragma once
// The command dispatcher: recognises a command by name, decodes its arguments, answers the inline
// commands at once and starts every other one as a task on the async runtime.
#include "app/app_handle.hpp"
#include "shell/shell.hpp"

namespace app {

// True when the name is a command of the application (the call is then answered, now or by its
// task); false otherwise, and the call is left to the caller. Never blocks.
bool dispatch_command(AppHandle& app, const Call& call);

// The shell's command handler: the same over shell::App and its invocation.
bool dispatch_command(shell::App& app, const shell::Invocation& call);

}  // namespace app
