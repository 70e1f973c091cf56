// Making outside text safe where it lands: a file name inside a folder, or a
// line on a terminal. Every string that comes from a peer (nicknames, contact
// names, texts, attachment names) passes through one of these two before it
// reaches a path or the screen; what is stored keeps the bytes as received.
// NameSkeleton and LookalikeOf tell a new name that would look like a known
// one. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Longest name SafeFileName returns by default, in bytes: two of them joined
// with a suffix stay well below the 255 bytes a file name may have.
inline constexpr size_t kSafeNameMax = 100;

// `name` as one file name that stays inside the folder it is joined to:
// separators, control characters (C0, DEL, C1), bytes that are not UTF-8,
// ".." and leading dots become "_"; an empty name becomes "_". Longer than
// `maxBytes`, it is cut at a character boundary, keeping a short extension.
// Names without any of these ("Alice", "Bob") come back unchanged.
std::string SafeFileName(std::string_view name, size_t maxBytes = kSafeNameMax);

enum class TerminalLines {
  kOne,    // a field on one line: a line break is shown escaped like the rest
  kMany,   // a text: its line breaks stay, continuation lines are marked
};

// What a terminal shows of text written as `text`: control characters other
// than tab (C0, DEL, C1, hence ESC) and bytes that are not UTF-8 are written
// as visible escapes ("\x1b", "\u009b"), so no sequence reaches the terminal.
// Format characters (Unicode category Cf: zero-width spaces and joiners,
// direction marks, bidirectional overrides and isolates, tags, the soft
// hyphen...) are written "<U+200B>", so a name cannot pass for another by an
// invisible character, nor a text reorder what the terminal shows of it.
// With kMany each continuation line starts with kContinuation, so it cannot
// pass for a line of its own ("Name > ..."). Plain text comes back unchanged.
std::string ForTerminal(std::string_view text, TerminalLines lines = TerminalLines::kOne);

inline constexpr std::string_view kContinuation = "  | ";

// The stricter form `history` prints, one stored message per line: every
// control character, tab and line breaks included, is written "\x0d", the C1
// controls "\u{009b}", and format characters (as in ForTerminal) and the line
// and paragraph separators "<U+202E>", so a stored text can neither drive the
// terminal, nor pose as another line, nor reorder the line it is on. Bytes
// that are not UTF-8 are written "\xf8".
std::string ForTerminalStrict(std::string_view text);

// What two names that look alike on a screen have in common: `name` without
// its format characters (category Cf), letters in lower case (ASCII, and the
// single-letter upper-case forms of Latin-1, Latin Extended-A, Greek and
// Cyrillic). Anything else, bytes that are not UTF-8 included, is kept as is;
// letters of one script that resemble another's (Latin "A" and Cyrillic
// U+0410) are not matched.
std::string NameSkeleton(std::string_view name);

// The first of `existing` that differs from `name` but has its skeleton
// ("Alice" for "alice" or "Alice" with a zero-width space), or nothing.
std::optional<std::string> LookalikeOf(std::string_view name, const std::vector<std::string>& existing);

}  // namespace vesk
