// SPDX-License-Identifier: Apache-2.0
#include "tiff_opening.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace stackalign {

namespace {

int keepTiffMessage(TIFF*, void* last, const char*, const char* format, va_list arguments) {
    char text[256];
    // A message longer than 255 characters is cut, and each new one replaces the last.
    std::vsnprintf(text, sizeof text, format, arguments);
    *static_cast<std::string*>(last) = text;
    // Nonzero tells libtiff that the message is dealt with, so its global handler, which prints,
    // is not called.
    return 1;
}

int ignoreTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffOptions quietTiffOptions(std::string& lastError) {
    TiffOptions options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepTiffMessage, &lastError);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreTiffMessage, nullptr);
    return options;
}

std::string tiffFailureReason(int systemError, const std::string& lastError, const char* otherwise) {
    if (systemError != 0) return std::strerror(systemError);
    return lastError.empty() ? otherwise : lastError;
}

TIFF* openTiffOnCopy(int fd, const std::string& name, const char* mode, std::string& lastError) {
    const int own = ::dup(fd);
    if (own < 0) return nullptr;
    // The copy shares the file offset, which an earlier pass over the file left wherever it
    // ended; libtiff reads the header from the offset it is handed.
    if (::lseek(own, 0, SEEK_SET) != 0) {
        const int failure = errno;
        ::close(own);
        errno = failure;
        return nullptr;
    }
    TIFF* tiff = TIFFFdOpenExt(own, name.c_str(), mode, quietTiffOptions(lastError).get());
    if (!tiff) {
        const int failure = errno;
        ::close(own);
        errno = failure;
    }
    return tiff;
}

}  // namespace stackalign
