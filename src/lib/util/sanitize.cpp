#include "lib/util/sanitize.h"

#include <cstdint>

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

// Characters that change the order or the lines of what follows them.
bool isLayoutControl(uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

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

// Text with each octet that is not UTF-8 written "\xNN" and each character
// passed to show(out, code point, its octets), which appends what stands for it.
template <typename Show>
std::string escapeEach(std::string_view text, Show show) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = sequenceLength(text, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[i]));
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
      out += cp < 0x80 ? fmt::format("\\x{:02x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      out.append(octets);
    }
  });
}

std::string ForTerminalStrict(std::string_view text) {
  return escapeEach(text, [](std::string& out, uint32_t cp, std::string_view octets) {
    if (cp < 0x80 && isControl(cp))
      out += fmt::format("\\x{:02x}", cp);
    else if (isControl(cp) || isLayoutControl(cp))
      out += fmt::format("\\u{{{:04x}}}", cp);
    else
      out.append(octets);
  });
}

}  // namespace vesk
