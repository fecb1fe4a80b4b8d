/*
 * Decides whether text for standard output may carry terminal codes, and measures, pads and trims
 * text for column layout. IsTTYEnabled reads the environment and the terminal state; NewAurora
 * keeps the first answer in a static styler used by the free Bold and Underline, so later changes
 * to the environment don't reach them. DisplayWidth decodes rune by rune and looks characters up
 * in two sorted range tables, while Rpad and TrimRightSpace work on bytes.
 */
#include "component/style.h"

#include "platform/gocompat/utf8.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace component {

namespace {
bool SetNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Made when the program starts, so the decision is taken once.
const Aurora& kAuroraAtStart = NewAurora();
}  // namespace

bool IsTTYEnabled() {
  if (SetNonEmpty("OZV_CLI_NO_COLOR") || SetNonEmpty("NO_COLOR")) return false;
  // An unset TERM is no refusal; the terminal check below then decides.
  if (const char* term = std::getenv("TERM"); term && ::strcasecmp(term, "dumb") == 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string Aurora::Bold(std::string_view s) const {
  if (!enabled_) return std::string(s);
  // The closing code clears all attributes, not just bold, so styled text placed inside other
  // styled text ends the outer style too.
  return "\x1b[1m" + std::string(s) + "\x1b[0m";
}

std::string Aurora::Underline(std::string_view s) const {
  if (!enabled_) return std::string(s);
  return "\x1b[4m" + std::string(s) + "\x1b[0m";
}

const Aurora& NewAurora() {
  // A function-local static is built on the first call, even if that call comes from another
  // file's static initialization before kAuroraAtStart is set.
  static const Aurora aurora(IsTTYEnabled());
  return aurora;
}

std::string Bold(std::string_view s) { return NewAurora().Bold(s); }
std::string Underline(std::string_view s) { return NewAurora().Underline(s); }

std::string Rpad(std::string_view s, int width) {
  std::string out(s);
  // Width counts bytes: "get" at width 6 gains 3 blanks, while a two-byte letter uses up two.
  // Comparing as int keeps a negative width from turning into a huge unsigned count.
  if (static_cast<int>(out.size()) < width) out.append(static_cast<size_t>(width) - out.size(), ' ');
  return out;
}

namespace {

// Both ends belong to the range; a single character has first equal to last.
struct RuneRange {
  char32_t first, last;
};

// East Asian Wide (W) and Fullwidth (F) characters.
constexpr RuneRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and zero-width characters that take no column of their own.
constexpr RuneRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

template <size_t N>
bool InRanges(const RuneRange (&ranges)[N], char32_t r) {
  // Binary search over the half-open span from lo to hi. It needs a table in ascending order
  // without overlaps, so a new range must go in at its sorted place.
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < ranges[mid].first) hi = mid;
    else if (r > ranges[mid].last) lo = mid + 1;
    else return true;
  }
  return false;
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  while (!s.empty()) {
    auto [r, n] = platform::gocompat::DecodeRune(s);
    // The loop ends only if n is at least one for non-empty text.
    s.remove_prefix(n);
    // Zero-width must be tested before wide because the tables overlap: U+3099 also lies in the
    // wide range 0x3041 to 0x33FF and would otherwise count two columns.
    if (r < 0x20 || (r >= 0x7F && r < 0xA0) || InRanges(kZeroWidth, r)) continue;
    width += InRanges(kWide, r) ? 2 : 1;
  }
  return width;
}

std::string TrimRightSpace(std::string_view s) {
  size_t n = s.size();
  // The n > 0 test comes first, so an all-blank text ends up empty without a read before its
  // start.
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' ||
                   s[n - 1] == '\v' || s[n - 1] == '\f'))
    --n;
  return std::string(s.substr(0, n));
}

bool BeginsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace component
