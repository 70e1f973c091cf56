// The OpenPGP library judges keys and signatures against the wall clock and
// has no setting for it: a key or signature made on a machine whose clock
// runs ahead of ours looks "created in the future" and is refused, so two
// machines a few seconds apart could not talk. Within a ClockAhead scope the
// library's clock, on this thread only, reads that many seconds ahead, so
// whatever is dated up to that far in our future is taken.
//
// The library reads the clock through time(); this module supplies the
// process's time(), exported so that the library, loaded at run time, binds
// to it. Outside a scope it is the wall clock. Our own code reads the clock
// through UnixNow() (util/time.h), which never shifts.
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
};

}  // namespace vesk::pgp
