// The resampling stretch of a bitmap: a separable filter of a given radius, applied to the
// columns and then to the rows. Only the Mitchell-Netravali cubic (B = C = 1/3) is offered.
#pragma once

#include "vcl/Graphics.h"

namespace vcl {

enum class TResamplingFilter { rfMitchell };
using enum TResamplingFilter;

// The Mitchell-Netravali cubic with B = C = 1/3; 0 from |x| >= 2 on.
double MitchellFilter(double x);

// Replaces Target by Source resampled to NewWidth × NewHeight with the filter cut off at
// Radius (in source pixels when enlarging, in target pixels when shrinking). The weights of
// each target pixel are normalised to a sum of 1, so a flat colour stays flat whatever the
// radius. Colour only: Source is read opaque (draw a transparent picture over a background
// first) and Target becomes a 24-bit bitmap. A size below 1 or an empty Source raises
// rtl::Exception; a picture too large for the memory at hand raises EOutOfResources.
void Stretch(int NewWidth, int NewHeight, TResamplingFilter Filter, double Radius, const TBitmap &Source,
             TBitmap &Target);

} // namespace vcl
