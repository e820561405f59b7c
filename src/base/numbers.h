// Number text: shortest round-trip floats in the "%g" and ECMAScript forms, fixed decimals, and
// integers with their digits grouped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nusk {

// Shortest text that reads back as `v`; plain decimal when the decimal exponent lies in [-4, 5],
// otherwise d.ddde±XX (at least two exponent digits): 5, 0.435, 1e+06, 1.5e-05.
std::string formatG(double v);

// ECMAScript Number::toString: plain for magnitudes in [1e-6, 1e21), otherwise 1e-7, 1.5e+21.
std::string formatEcma(double v);

// printf("%.*f"): rounded to `decimals` places.
std::string formatFixed(double v, int decimals);

// Decimal with "," between groups of three digits: -1234567 -> "-1,234,567".
std::string formatInt(std::int64_t n);

}  // namespace nusk
