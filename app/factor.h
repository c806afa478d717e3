// The stretch factor as the user typed it: an exact decimal fraction, for
// the output's length and for the names of the files it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct TDecimalFactor {
  uint64_t numerator = 0;    // in lowest terms
  uint64_t denominator = 1;  // divides a power of ten
};

// "3.333" is 3333/1000, "2.50" 5/2, "1e1" 10/1, "+4." 4/1. None for anything
// but a plain decimal (digits, one point, an exponent), for 0, or when the
// fraction needs more than 18 digits either way.
std::optional<TDecimalFactor> DecimalFactor(const std::string& text);

// The fraction as a decimal without trailing zeros: 314159265/100000000 is
// "3.14159265", 4/1 "4".
std::string DecimalText(const TDecimalFactor& factor);
