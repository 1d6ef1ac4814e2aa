// Greyed ("disabled") copies of pictures and the bilinear resize of PNG pictures. Plain
// functions without state.
#pragma once

#include "vcl/Graphics.h"
#include "vcl/ImgList.h"
#include "vcl/PngImage.h"

// The grey that stands for the colour in a disabled picture: 128 + average(R, G, B) / 2,
// as red, green and blue alike (always between 0x808080 and 0xFFFFFF).
vcl::TColor GrayTone(vcl::TColor color);

// Turns every pixel of the bitmap into its grey tone, in place.
void GrayBitmap(vcl::TBitmap *bitmap);

// A new list, owned by the source's owner, holding a grey copy of every picture of the
// source drawn over clMedGray, masked by that grey's tone 0xD0D0D0.
vcl::TImageList *GrayImageList(vcl::TImageList *source);

// Replaces the picture by its bilinear rescaling to newWidth x newHeight, in 32-bit float
// arithmetic. Only colour types 2 (RGB) and 6 (RGB with alpha) are handled; any other
// raises rtl::Exception "Only COLOR_RGBALPHA and COLOR_RGB formats are supported" and leaves
// the picture unchanged. A source one pixel wide (or high) is stretched: every column (row)
// of the result takes that one column (row). A new size below 1 raises rtl::Exception, one
// whose picture the memory cannot hold vcl::EOutOfResources; the picture stays as it was.
void ResizePngBilinear(vcl::TPngImage *png, int newWidth, int newHeight);
