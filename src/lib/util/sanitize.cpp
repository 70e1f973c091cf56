#include "lib/util/sanitize.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace vesk {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (overlong forms,
// surrogates and code points above U+10FFFF refused), or 0.
size_t sequenceLength(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n = 0;
  uint32_t v = 0, min = 0;
  if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

struct CodeRange {
  uint32_t first, last;
};

// Unicode's format characters (general category Cf, as of Unicode 17.0),
// sorted. None of them shows a glyph of its own: they join, break or reorder
// what is around them, or nothing at all.
constexpr CodeRange kFormatChars[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isFormatChar(uint32_t cp) {
  if (cp < kFormatChars[0].first) return false;  // all of ASCII and most of Latin-1
  auto it = std::upper_bound(std::begin(kFormatChars), std::end(kFormatChars), cp,
                             [](uint32_t c, const CodeRange& r) { return c < r.first; });
  return cp <= std::prev(it)->last;
}

// Line and paragraph separators: a line break to whatever honours them.
bool isLineSeparator(uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }

void appendCodePoint(std::string& out, uint32_t cp) { fmt::format_to(std::back_inserter(out), "<U+{:04X}>", cp); }

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::string_view cutAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string SafeFileName(std::string_view name, size_t maxBytes) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = sequenceLength(name, i, &cp);
    if (n == 0 || isControl(cp) || cp == '/' || cp == '\\') {
      out.push_back('_');
      i += n ? n : 1;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  // Separators are gone, so ".." can no longer climb; it is still no part of
  // a name we want to write, nor is a leading dot (a hidden file, or "." itself).
  for (size_t p = out.find(".."); p != std::string::npos; p = out.find("..", p)) out.replace(p, 2, "__");
  for (size_t i = 0; i < out.size() && out[i] == '.'; ++i) out[i] = '_';
  if (out.empty()) out = "_";
  if (out.size() <= maxBytes) return out;

  // Keep a short extension, so the kind of a shortened file stays visible.
  std::string_view ext;
  if (size_t dot = out.rfind('.'); dot != std::string::npos && dot > 0 && out.size() - dot <= 16 &&
                                   out.size() - dot <= maxBytes / 2)
    ext = std::string_view(out).substr(dot);
  std::string_view stem = std::string_view(out).substr(0, out.size() - ext.size());
  return std::string(cutAtBoundary(stem, maxBytes - ext.size())) + std::string(ext);
}

namespace {

bool isPrintableAscii(char c) { return c >= 0x20 && c < 0x7F; }

// Text with each octet that is not UTF-8 written "\xNN" and each character
// passed to show(out, code point, its octets), which appends what stands for it.
// Printable ASCII, most of any text, is never escaped: it is copied in runs.
template <typename Show>
std::string escapeEach(std::string_view text, Show show) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (isPrintableAscii(text[i])) {
      size_t end = i + 1;
      while (end < text.size() && isPrintableAscii(text[end])) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    uint32_t cp = 0;
    size_t n = sequenceLength(text, i, &cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    show(out, cp, text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string ForTerminal(std::string_view text, TerminalLines lines) {
  return escapeEach(text, [lines](std::string& out, uint32_t cp, std::string_view octets) {
    if (cp == '\n' && lines == TerminalLines::kMany) {
      out.push_back('\n');
      out.append(kContinuation);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp != '\t' && isControl(cp)) {
      if (cp < 0x80)
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
      else
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else if (isFormatChar(cp)) {
      appendCodePoint(out, cp);
    } else {
      out.append(octets);
    }
  });
}

std::string ForTerminalStrict(std::string_view text) {
  return escapeEach(text, [](std::string& out, uint32_t cp, std::string_view octets) {
    if (cp < 0x80 && isControl(cp))
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
    else if (isControl(cp))
      fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", cp);
    else if (isFormatChar(cp) || isLineSeparator(cp))
      appendCodePoint(out, cp);
    else
      out.append(octets);
  });
}

namespace {

// Upper-case letters whose lower case is one code point: in `first`..`last`,
// every `step`th one becomes itself + `delta`. Made from Unicode's simple
// lower-case mappings for Latin-1, Latin Extended-A, Greek and Cyrillic
// (U+0130, whose lower case is two code points, is left out).
struct LowerRun {
  uint32_t first, last;
  uint8_t step;
  int16_t delta;
};
constexpr LowerRun kLowerRuns[] = {
    {0x00C0, 0x00D6, 1, 32},  {0x00D8, 0x00DE, 1, 32},   {0x0100, 0x012E, 2, 1},   {0x0132, 0x0136, 2, 1},
    {0x0139, 0x0147, 2, 1},   {0x014A, 0x0176, 2, 1},    {0x0178, 0x0178, 1, -121}, {0x0179, 0x017D, 2, 1},
    {0x0370, 0x0372, 2, 1},   {0x0376, 0x0376, 1, 1},    {0x037F, 0x037F, 1, 116}, {0x0386, 0x0386, 1, 38},
    {0x0388, 0x038A, 1, 37},  {0x038C, 0x038C, 1, 64},   {0x038E, 0x038F, 1, 63},  {0x0391, 0x03A1, 1, 32},
    {0x03A3, 0x03AB, 1, 32},  {0x03CF, 0x03CF, 1, 8},    {0x03D8, 0x03EE, 2, 1},   {0x03F4, 0x03F4, 1, -60},
    {0x03F7, 0x03F7, 1, 1},   {0x03F9, 0x03F9, 1, -7},   {0x03FA, 0x03FA, 1, 1},   {0x03FD, 0x03FF, 1, -130},
    {0x0400, 0x040F, 1, 80},  {0x0410, 0x042F, 1, 32},   {0x0460, 0x0480, 2, 1},   {0x048A, 0x04BE, 2, 1},
    {0x04C0, 0x04C0, 1, 15},  {0x04C1, 0x04CD, 2, 1},    {0x04D0, 0x04FE, 2, 1},
};

uint32_t toLower(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < kLowerRuns[0].first) return cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](uint32_t c, const LowerRun& r) { return c < r.first; });
  const LowerRun& r = *std::prev(it);
  if (cp > r.last || (cp - r.first) % r.step != 0) return cp;
  return static_cast<uint32_t>(static_cast<int32_t>(cp) + r.delta);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string NameSkeleton(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = sequenceLength(name, i, &cp);
    if (n == 0) {
      out.push_back(name[i++]);
      continue;
    }
    i += n;
    if (!isFormatChar(cp)) appendUtf8(out, toLower(cp));
  }
  return out;
}

std::optional<std::string> LookalikeOf(std::string_view name, const std::vector<std::string>& existing) {
  const std::string skeleton = NameSkeleton(name);
  for (const auto& other : existing)
    if (other != name && NameSkeleton(other) == skeleton) return other;
  return std::nullopt;
}

}  // namespace vesk
