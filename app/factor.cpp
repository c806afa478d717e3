/*
 * Converts typed decimal text to an exact fraction and back using integers alone, so no binary
 * rounding enters. Parsing gathers the digits into one integer and folds the count of decimal
 * places and the exponent into one power of ten, which scales the numerator or the denominator
 * before reduction. Printing works by long division.
 */
#include "app/factor.h"

#include <numeric>

namespace {

constexpr uint64_t kMost = 1000000000000000000ull;  // 10^18

}  // namespace

std::optional<TDecimalFactor> DecimalFactor(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t digits = 0;
  int places = 0;
  bool any = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    // Trailing zeros of the fraction add nothing; leading zeros neither.
    if (digits > (kMost - 9) / 10) return std::nullopt;
    digits = digits * 10 + static_cast<uint64_t>(c - '0');
    if (point) ++places;
  }
  if (!any) return std::nullopt;
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      // The bound is tested before a digit is added, so the exponent never passes 1009 and the int
      // cannot overflow.
      if (text[i] < '0' || text[i] > '9' || exponent > 100) return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size() || digits == 0) return std::nullopt;
  // digits * 10^(exponent - places), as numerator / denominator.
  int scale = exponent - places;
  // Cancelling tens first keeps the denominator small: "1000e-20" becomes 1 over 10^17, where
  // 10^20 would be refused below.
  while (scale < 0 && digits % 10 == 0) {
    digits /= 10;
    ++scale;
  }
  TDecimalFactor f{digits, 1};
  for (; scale > 0; --scale) {
    if (f.numerator > kMost / 10) return std::nullopt;
    f.numerator *= 10;
  }
  for (; scale < 0; ++scale) {
    if (f.denominator > kMost / 10) return std::nullopt;
    f.denominator *= 10;
  }
  // "2.50" arrives here as 25/10 and leaves as 5/2.
  const uint64_t common = std::gcd(f.numerator, f.denominator);
  f.numerator /= common;
  f.denominator /= common;
  return f;
}

std::string DecimalText(const TDecimalFactor& factor) {
  if (factor.denominator == 0) return "0";
  std::string text = std::to_string(factor.numerator / factor.denominator);
  uint64_t rest = factor.numerator % factor.denominator;
  if (rest != 0) text += '.';
  // The denominator divides a power of ten: this ends within 18 digits (the
  // bound keeps any other fraction from running on).
  for (int n = 0; rest != 0 && n < 40; ++n) {
    // rest < denominator <= 10^18: times 10 fits 64 bits.
    rest *= 10;
    // For 5/2 the whole part is 2 and the rest 1; 10 / 2 gives the digit 5 and leaves 0, so the
    // text is "2.5".
    text += static_cast<char>('0' + rest / factor.denominator);
    rest %= factor.denominator;
  }
  return text;
}
