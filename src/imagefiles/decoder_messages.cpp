// SPDX-License-Identifier: Apache-2.0
#include "decoder_messages.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <tiffio.h>

#include <mutex>

namespace stackalign {

namespace {

thread_local DecoderMessages* current = nullptr;

constexpr std::size_t kTiffMessageBytes = 512;

// The module is a function or the file's name; the text alone says what is wrong.
void recordTiffMessage(const char* format, va_list arguments) {
    char text[kTiffMessageBytes];
    std::vsnprintf(text, sizeof text, format, arguments);
    current->add(text, false);
}

// Warnings about the directory (tags the library does not know, tags out of order) concern
// metadata that cameras and editors write freely; the pixels are sound.
bool aboutTags(const char* module) {
    const std::string from = module ? module : "";
    return from.rfind("TIFFReadDirectory", 0) == 0 || from.rfind("TIFFFetch", 0) == 0 ||
           from.rfind("TIFFReadCustomDirectory", 0) == 0;
}

// Errors about one metadata tag (an empty colour profile, XMP or IPTC block) leave that tag
// out and the pixels sound; a directory without what the pixels need cannot be decoded at all,
// and errors while decoding concern the pixel data itself.
void recordTiffError(thandle_t, const char* module, const char* format, va_list arguments) {
    const std::string from = module ? module : "";
    const bool aboutOneTag = from == "TIFFFetchNormalTag" || from == "_TIFFVSetField";
    if (current && !aboutOneTag) recordTiffMessage(format, arguments);
}

void recordTiffWarning(thandle_t, const char* module, const char* format, va_list arguments) {
    if (current && !aboutTags(module)) recordTiffMessage(format, arguments);
}

// A warning about a newer JFIF version than the library knows concerns the header alone and
// leaves the pixels as they are.
bool aboutMetadata(int code) { return code == JWRN_JFIF_MAJOR; }

void recordJpegMessage(j_common_ptr decoder, int level) {
    constexpr int kWarningLevel = -1;  // lower levels are trace messages
    if (level != kWarningLevel) return;
    ++decoder->err->num_warnings;
    if (!current || !decoder->is_decompressor || aboutMetadata(decoder->err->msg_code)) return;
    char text[JMSG_LENGTH_MAX];
    decoder->err->format_message(decoder, text);
    current->add(text, decoder->err->msg_code == JWRN_JPEG_EOF);
}

// The TIFF library calls these handlers besides the ones the image reader installs.
void installTiffHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetWarningHandlerExt(recordTiffWarning);
        TIFFSetErrorHandlerExt(recordTiffError);
    });
}

}  // namespace

DecoderMessages::DecoderMessages() : outer_(current) {
    installTiffHandlers();
    current = this;
}

DecoderMessages::~DecoderMessages() { current = outer_; }

void DecoderMessages::add(const std::string& message, bool endOfData) {
    messages_.push_back(message);
    endedEarly_ = endedEarly_ || endOfData;
}

}  // namespace stackalign

// The image reader sets up every JPEG decoder's error handling through this function and keeps
// the library's warning output, which only prints. This definition takes the library's place,
// calls it, and routes the warnings to the DecoderMessages of the decoding thread.
extern "C" struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* errors) {
    using StandardErrors = struct jpeg_error_mgr* (*)(struct jpeg_error_mgr*);
    static const auto library = reinterpret_cast<StandardErrors>(::dlsym(RTLD_NEXT, "jpeg_std_error"));
    library(errors);
    errors->emit_message = stackalign::recordJpegMessage;
    return errors;
}
