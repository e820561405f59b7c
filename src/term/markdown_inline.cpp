// The inline spans of markdownWriter: emphasis, code spans, links, bare URLs and escapes. Each
// decision is taken only once the text that has come settles it whatever follows, so that the
// spans come out the same however the text was cut.
#include <algorithm>
#include <cstring>

#include "base/swar.h"
#include "base/utf8.h"
#include "term/markdown_writer.h"

namespace nusk {

namespace {

// A URL longer than this is left as text.
constexpr std::size_t kMaxUrlBytes = 2048;

bool isSpaceChar(char32_t c) { return c == 0 || c == ' ' || c == '\t' || isUnicodeSpace(c); }

// Bytes that may begin a span; everything else is text as it is.
struct Specials {
  bool is[256];
  constexpr Specials() : is() {
    for (const unsigned char c : std::string_view("\\*_~`[h")) is[c] = true;
  }
};
constexpr Specials kSpecials;

// The offset of the first byte of p[0, n) that may begin a span, n when there is none: sixteen
// bytes at a time, as this looks at every byte of a reply.
std::size_t specialStop(const char* p, std::size_t n) {
#if defined(__SSE2__)
  return swar::scanBlocks(
      p, n,
      [](__m128i v) {
        const auto is = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        return swar::maskOf(_mm_or_si128(_mm_or_si128(_mm_or_si128(is('\\'), is('*')), _mm_or_si128(is('_'), is('~'))),
                                         _mm_or_si128(_mm_or_si128(is('`'), is('[')), is('h'))));
      },
      [](unsigned char b) { return kSpecials.is[b]; });
#else
  std::size_t i = 0;
  while (i < n && !kSpecials.is[static_cast<unsigned char>(p[i])]) ++i;
  return i;
#endif
}

char32_t charAt(std::string_view text, std::size_t pos) {
  return pos < text.size() ? decodeUtf8(text.substr(pos)).code : 0;
}

// Left- and right-flanking, as CommonMark defines them, for a delimiter run between `before` and
// `after` (0 for the line's start or end).
bool leftFlanking(char32_t before, char32_t after) {
  return !isSpaceChar(after) && (!isPunctuationChar(after) || isSpaceChar(before) || isPunctuationChar(before));
}
bool rightFlanking(char32_t before, char32_t after) {
  return !isSpaceChar(before) && (!isPunctuationChar(before) || isSpaceChar(after) || isPunctuationChar(after));
}
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The host of `url` ("https://HOST:PORT/..." without user information), or empty.
std::string_view hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

}  // namespace

char32_t markdownWriter::charBefore(std::string_view text, std::size_t pos, char32_t previous) {
  if (pos == 0) return previous;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decodeUtf8(text.substr(start, pos - start)).code;
}

bool markdownWriter::renderInline(std::string_view text, std::size_t* pos, bool ended, Style base, char32_t previous) {
  std::size_t p = *pos;
  const std::size_t n = text.size();
  while (p < n) {
    // A run of plain text goes out as one piece; 'h' begins a span only at a word's start.
    std::size_t q = p;
    while (q < n) {
      q += specialStop(text.data() + q, n - q);
      if (q == n || text[q] != 'h') break;
      // Only "http" at a word's start may begin a URL.
      if (q + 1 == n || text[q + 1] == 't') {
        const char32_t before = charBefore(text, q, previous);
        if (isSpaceChar(before) || before == '(' || before == '<') break;
      }
      ++q;
    }
    if (q > p) {
      put(text.substr(p, q - p), base);
      p = q;
      continue;
    }
    Span span = Span::Literal;
    std::size_t at = p;
    switch (text[p]) {
      case '\\':
        if (p + 1 == n) {
          if (!ended) {
            span = Span::NeedMore;
            break;
          }
          put("\\", base);
          at = p + 1;
          span = Span::Done;
          break;
        }
        if (static_cast<unsigned char>(text[p + 1]) < 0x80 &&
            isPunctuationChar(static_cast<unsigned char>(text[p + 1]))) {
          put(text.substr(p + 1, 1), base);
          at = p + 2;
        } else {
          put("\\", base);
          at = p + 1;
        }
        span = Span::Done;
        break;
      case '*':
      case '_':
      case '~': span = tryDelimiters(text, &at, ended, base, previous); break;
      case '`': span = tryCode(text, &at, ended, base); break;
      case '[': span = tryLink(text, &at, ended, base); break;
      case 'h': span = tryBareUrl(text, &at, ended, base, previous); break;
      default: break;
    }
    if (span == Span::NeedMore) break;
    if (span == Span::Literal) {
      put(text.substr(p, 1), base);
      at = p + 1;
    }
    p = at;
  }
  *pos = p;
  return p == n;
}

markdownWriter::Span markdownWriter::tryDelimiters(std::string_view text, std::size_t* pos, bool ended, Style base,
                                                   char32_t previous) {
  const std::size_t n = text.size();
  const std::size_t p = *pos;
  const char c = text[p];
  std::size_t r = 0;
  while (p + r < n && text[p + r] == c) ++r;
  if (p + r == n && !ended) return Span::NeedMore;
  const auto literalRun = [&] {
    put(text.substr(p, r), base);
    *pos = p + r;
    return Span::Done;
  };
  const char32_t before = charBefore(text, p, previous);
  const char32_t after = charAt(text, p + r);
  const bool left = leftFlanking(before, after);
  const bool right = rightFlanking(before, after);
  bool canOpen = left;
  if (c == '_') canOpen = left && (!right || isPunctuationChar(before));
  if (c == '*' && isDigit(before) && isDigit(after)) canOpen = false;  // 2*3*4: a product
  if (c == '~' ? r != 2 : r > 3) canOpen = false;
  if (!canOpen) return literalRun();

  // The closer: a run of as many of `c` that can close, within a width of text.
  std::size_t q = p + r;
  std::size_t cells = 0;
  while (true) {
    if (q >= n) return ended ? literalRun() : Span::NeedMore;
    const char ch = text[q];
    if (ch == c) {
      std::size_t s = 0;
      while (q + s < n && text[q + s] == c) ++s;
      if (q + s == n && !ended) return Span::NeedMore;
      // "***" closes "**" around an inner "*" (or "*" around an inner "**").
      const bool innerRun = s == 3 && r < 3 && q > p + r &&
                            text.substr(p + r, q - p - r).find(std::string(3 - r, c)) != std::string_view::npos;
      if ((s == r || innerRun) && q > p + r) {
        const char32_t closeBefore = charBefore(text, q, previous);
        const char32_t closeAfter = charAt(text, q + s);
        const bool closeRight = rightFlanking(closeBefore, closeAfter);
        bool canClose = closeRight;
        if (c == '_')
          canClose = closeRight && (!leftFlanking(closeBefore, closeAfter) || isPunctuationChar(closeAfter));
        if (c == '*' && isDigit(closeBefore) && isDigit(closeAfter)) canClose = false;
        if (canClose) {
          Style inner = base;
          inner.bits |= c == '~' ? kStrike : r == 1 ? kItalic : r == 2 ? kBold : kBold | kItalic;
          std::size_t ip = 0;
          (void)renderInline(text.substr(p + r, q + s - r - p - r), &ip, true, inner, static_cast<unsigned char>(c));
          *pos = q + s;
          return Span::Done;
        }
      }
      q += s;
      cells += s;
    } else if (ch == '\\' && q + 1 < n) {
      q += 2;
      cells += 2;
    } else {
      const DecodedChar d = decodeUtf8(text.substr(q));
      cells += charCells(d.code);
      q += d.size;
    }
    if (cells > width_) return literalRun();
  }
}

markdownWriter::Span markdownWriter::tryCode(std::string_view text, std::size_t* pos, bool ended, Style base) {
  const std::size_t n = text.size();
  const std::size_t p = *pos;
  std::size_t r = 0;
  while (p + r < n && text[p + r] == '`') ++r;
  if (p + r == n && !ended) return Span::NeedMore;
  const auto literalRun = [&] {
    put(text.substr(p, r), base);
    *pos = p + r;
    return Span::Done;
  };
  std::size_t q = p + r;
  std::size_t cells = 0;
  while (true) {
    if (q >= n) return ended ? literalRun() : Span::NeedMore;
    if (text[q] == '`') {
      std::size_t s = 0;
      while (q + s < n && text[q + s] == '`') ++s;
      if (q + s == n && !ended) return Span::NeedMore;
      if (s == r) {
        std::string_view inner = text.substr(p + r, q - p - r);
        if (inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ' &&
            inner.find_first_not_of(' ') != std::string_view::npos) {
          inner = inner.substr(1, inner.size() - 2);
        }
        Style code = base;
        code.bits |= kCode;
        put(inner, code);
        *pos = q + s;
        return Span::Done;
      }
      q += s;
      cells += s;
    } else {
      const DecodedChar d = decodeUtf8(text.substr(q));
      cells += charCells(d.code);
      q += d.size;
    }
    if (cells > width_) return literalRun();
  }
}

markdownWriter::Span markdownWriter::tryLink(std::string_view text, std::size_t* pos, bool ended, Style base) {
  const std::size_t n = text.size();
  const std::size_t p = *pos;
  // The text, up to "]", within a width.
  std::size_t q = p + 1;
  std::size_t cells = 0;
  while (true) {
    if (q >= n) return ended ? Span::Literal : Span::NeedMore;
    const char ch = text[q];
    if (ch == ']') break;
    if (ch == '[') return Span::Literal;
    if (ch == '\\' && q + 1 < n) {
      q += 2;
      cells += 2;
    } else {
      const DecodedChar d = decodeUtf8(text.substr(q));
      cells += charCells(d.code);
      q += d.size;
    }
    if (cells > width_) return Span::Literal;
  }
  if (q + 1 >= n) return ended ? Span::Literal : Span::NeedMore;
  if (text[q + 1] != '(' || q == p + 1) return Span::Literal;
  // The target, up to the ")" that balances, with no space in it.
  std::size_t u = q + 2;
  int depth = 0;
  while (true) {
    if (u >= n) return ended ? Span::Literal : Span::NeedMore;
    const char ch = text[u];
    if (ch == ' ' || ch == '\t' || u - (q + 2) > kMaxUrlBytes) return Span::Literal;
    if (ch == '(') ++depth;
    if (ch == ')' && depth-- == 0) break;
    ++u;
  }
  const std::string_view label = text.substr(p + 1, q - p - 1);
  const std::string_view url = text.substr(q + 2, u - q - 2);
  Style link = withLink(base, url);
  link.bits |= kUnderline;
  std::size_t lp = 0;
  (void)renderInline(label, &lp, true, link, '[');
  // The text may name another site than the target: its host follows, dim; a target that may
  // not go into an escape sequence follows whole, shown inert.
  if (label != url) {
    const std::string_view host = isLinkableUrl(url) ? hostOf(url) : url;
    if (!host.empty()) {
      put(" ", base);
      Style dim = base;
      dim.bits |= kDim;
      put("(" + std::string(host) + ")", dim);
    }
  }
  *pos = u + 1;
  return Span::Done;
}

markdownWriter::Span markdownWriter::tryBareUrl(std::string_view text, std::size_t* pos, bool ended, Style base,
                                                char32_t previous) {
  (void)previous;
  const std::size_t n = text.size();
  const std::size_t p = *pos;
  const std::string_view rest = text.substr(p);
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    const std::size_t have = std::min(rest.size(), scheme.size());
    if (rest.substr(0, have) != scheme.substr(0, have)) continue;
    if (have < scheme.size()) {
      if (!ended) return Span::NeedMore;
      continue;
    }
    // The URL runs to the next space (or "<", or the line's end).
    std::size_t u = p + scheme.size();
    while (u < n && text[u] != ' ' && text[u] != '\t' && text[u] != '<') {
      if (u - p > kMaxUrlBytes) return Span::Literal;
      ++u;
    }
    if (u == n && !ended) return Span::NeedMore;
    // Punctuation at its end belongs to the sentence, and so does a ")" that opens nothing.
    std::size_t end = u;
    while (end > p) {
      const char last = text[end - 1];
      if (std::strchr(".,:;!?'\"*_~", last)) {
        --end;
        continue;
      }
      if (last == ')') {
        const std::string_view url = text.substr(p, end - p);
        const auto opens = std::count(url.begin(), url.end(), '(');
        const auto closes = std::count(url.begin(), url.end(), ')');
        if (closes > opens) {
          --end;
          continue;
        }
      }
      break;
    }
    if (end <= p + scheme.size()) return Span::Literal;
    const std::string_view url = text.substr(p, end - p);
    Style link = withLink(base, url);
    link.bits |= kUnderline;
    put(url, link);
    *pos = end;
    return Span::Done;
  }
  return Span::Literal;
}

}  // namespace nusk
