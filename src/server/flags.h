// The command-line flags of vesk-server with their help texts: one table for
// --help and for the manual page.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "server/server.h"

namespace vesk::server {

// Adds every flag to app; --listen goes to listen, the rest to options, whose
// values are the defaults shown.
void AddFlags(CLI::App& app, std::string& listen, Options& options);

}  // namespace vesk::server
