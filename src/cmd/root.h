// The front end's entry: start-up, identity selection and dispatch.
#pragma once

namespace vesk::cmd {

// Runs one invocation and ends the process with its exit status.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace vesk::cmd
