// The decimal text form of a real number used in stored settings, archives
// and signed manifests: the shortest digits that read back to the same double,
// always with a fractional part ("0.35", "1.0"), and exponent form below 1e-4
// or from 1e16 on ("1e-05", "1e+16").
#pragma once

#include <string>

namespace ombrix {

std::string format_decimal(double value);

}  // namespace ombrix
