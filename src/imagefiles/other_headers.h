// SPDX-License-Identifier: Apache-2.0
// The headers of the other formats the image reader decodes: the text headers of the Netpbm
// formats with PAM and PFM and of Radiance HDR, read as their decoders read them; BMP, Sun
// raster, and OpenEXR's data window among its header's attributes.
#pragma once

#include "header_bytes.h"
#include "image_header.h"

#include <string_view>

namespace stackalign::headers {

// Which of the Netpbm headers head starts with: PBM, PGM or PPM (P1 to P6), PFM, PAM.
bool isNetpbm(std::string_view head);
bool isFloatMap(std::string_view head);
bool isPam(std::string_view head);

void readNetpbm(FileView& file, ImageHeader& header);
void readFloatMap(FileView& file, ImageHeader& header);
void readPam(FileView& file, ImageHeader& header);
void readRadiance(FileView& file, ImageHeader& header);
void readOpenExr(FileView& file, ImageHeader& header);

// head: the file's first bytes, starting "BM" or with the Sun raster signature.
void readBmp(std::string_view head, ImageHeader& header);
void readSunRaster(std::string_view head, ImageHeader& header);

}  // namespace stackalign::headers
