// What the OpenPGP library sees of the process: its clock and its standard
// error. The library judges keys and signatures against the wall clock and
// has no setting for it: a key or signature made on a machine whose clock
// runs ahead of ours looks "created in the future" and is refused, so two
// machines a few seconds apart could not talk. It also writes diagnostics
// straight to standard error, where they would reach the user's terminal.
//
// Within a ClockAhead scope, on this thread only, the library's clock reads
// that many seconds ahead (whatever is dated up to that far in our future is
// taken) and what it writes to standard error is dropped. The library reads
// the clock through time() and writes through __fprintf_chk(); this module
// supplies both for the process, exported so that the library, loaded at run
// time, binds to them. Outside a scope they are the C library's. Our own code
// reads the clock through UnixNow() (util/time.h), which never shifts.
#pragma once

#include <cstdint>

namespace vesk::pgp {

class ClockAhead {
 public:
  explicit ClockAhead(int64_t seconds);
  ~ClockAhead();
  ClockAhead(const ClockAhead&) = delete;
  ClockAhead& operator=(const ClockAhead&) = delete;

 private:
  int64_t saved_;
  bool savedQuiet_;
};

}  // namespace vesk::pgp
