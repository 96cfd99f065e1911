// SPDX-License-Identifier: Apache-2.0
// Opening TIFF files with libtiff so that its messages are kept instead of printed (the last
// error is the reason for a failure, and nothing reaches the console), also on a descriptor that
// must stay open.
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

namespace stackalign {

struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffOptions = std::unique_ptr<TIFFOpenOptions, TiffOptionsFree>;

// Errors go to lastError (the last one kept), warnings nowhere.
TiffOptions quietTiffOptions(std::string& lastError);

// Why libtiff failed: the system's reason when the failing call left one (a full disk), else
// libtiff's last message, else `otherwise`.
std::string tiffFailureReason(int systemError, const std::string& lastError, const char* otherwise);

// libtiff on a copy of fd, which stays open (libtiff closes the descriptor it is given), in mode
// ("r+", "w", ...), from the file's start wherever fd's offset was, with quiet options. Null on failure, errno as the failing call left it.
TIFF* openTiffOnCopy(int fd, const std::string& name, const char* mode, std::string& lastError);

}  // namespace stackalign
