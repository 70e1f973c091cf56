// What the receiving commands tell of files arriving in chunks that stopped
// coming, and of those given up.
#pragma once

#include <cstdint>

#include "lib/client/context.h"

namespace vesk::cmd {

// One line on standard error for each file arriving in chunks whose newest
// chunk came more than `quietFor` seconds ago: which chunks are missing, and
// to ask the sender again. One key derivation per contact with such a file.
// With `expire`, files no chunk came for within the setting's age are given
// up first. A contact another run holds is passed over.
void ReportStalledFiles(const client::Context& ctx, int64_t quietFor, bool expire);

}  // namespace vesk::cmd
