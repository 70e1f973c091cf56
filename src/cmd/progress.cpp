/*
 * Draws a transfer's progress as a single terminal line that is rewritten in place. Set records
 * the count and decides whether a redraw is due, Draw works out rate and time left from the start
 * of the transfer, and Clear wipes the line. Whether anything is shown is settled in the
 * constructor, so JSON output must be chosen before a Progress is made.
 */
#include "cmd/progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "cmd/output.h"

namespace vesk::cmd {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;

std::string clock(double seconds) {
  // Rounds to the nearest second: 59.6 gives "1:00", 3725.4 gives "1:02:05".
  const auto s = static_cast<long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string HumanBytes(uint64_t n) {
  const double v = static_cast<double>(n);
  if (n >= 1000000000) return fmt::format("{:.2f} GB", v / 1e9);
  if (n >= 1000000) return fmt::format("{:.1f} MB", v / 1e6);
  if (n >= 1000) return fmt::format("{:.1f} kB", v / 1e3);
  return fmt::format("{} B", n);
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      shown_(::isatty(STDERR_FILENO) == 1 && !JsonOutput()),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Set(uint64_t done) {
  done_ = std::min(done, total_);
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw, the one after Hide and the one at the full total skip the wait, so a finished
  // transfer never stays at an older count.
  if (drawn_ && now - lastDraw_ < kRedraw && done_ < total_) return;
  lastDraw_ = now;
  Draw();
}

void Progress::Draw() {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // In the first 50 ms the quotient would mean little: the rate stays 0, which also leaves out the
  // time left.
  const double rate = elapsed > 0.05 ? static_cast<double>(done_) / elapsed : 0;
  const double part = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1;
  // Set caps done_ at total_, so part is at most 1 and the count of dots cannot go negative. Half
  // done gives 12 of 24; a total of 0 shows a full bar.
  const int filled = static_cast<int>(part * kBarWidth);
  std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '.');
  std::string left = rate > 0 && done_ < total_ ? clock(static_cast<double>(total_ - done_) / rate) + " left" : "";
  std::fprintf(stderr, "\r\x1b[K%s [%s] %s / %s  %s/s  %s", label_.c_str(), bar.c_str(), HumanBytes(done_).c_str(),
               HumanBytes(total_).c_str(), HumanBytes(static_cast<uint64_t>(rate)).c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
  drawn_ = false;
}

void Progress::Finish() {
  Clear();
  // Later calls of Set still record the count but draw nothing.
  shown_ = false;
}

}  // namespace vesk::cmd
