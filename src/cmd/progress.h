// A progress bar on standard error for long transfers: octets done of the
// whole, the rate and the time left. Drawn only when standard error is a
// terminal and the output is not --json, so pipes and scripts see nothing of
// it; redrawn a few times a second at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk::cmd {

class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The octets done so far (of this transfer), and the bar if it is time.
  void Set(uint64_t done);
  // Clears the bar, for good.
  void Finish();
  // Clears the bar until the next Set, for lines on standard output.
  void Hide() { Clear(); }
  bool Shown() const { return shown_; }

 private:
  void Draw();
  void Clear();

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, lastDraw_;
};

// "12.3 MB" (decimal units, as disks and links count).
std::string HumanBytes(uint64_t n);

}  // namespace vesk::cmd
