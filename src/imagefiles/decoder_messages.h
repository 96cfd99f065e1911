// SPDX-License-Identifier: Apache-2.0
// What the image libraries say while they decode a file: JPEG and TIFF decoders go on after
// damaged data (filling the rest with grey or garbage) and only print a warning, which would
// otherwise be lost. While a DecoderMessages object lives, such messages from decoders running
// on its thread are collected in it instead.
#pragma once

#include <string>
#include <vector>

namespace stackalign {

class DecoderMessages {
public:
    DecoderMessages();
    ~DecoderMessages();
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    // True when the data ended before the image was complete.
    bool endedEarly() const { return endedEarly_; }
    // The libraries' messages, in order, as they wrote them (names of files included).
    const std::vector<std::string>& messages() const { return messages_; }

    void add(const std::string& message, bool endOfData);

private:
    DecoderMessages* outer_;
    bool endedEarly_ = false;
    std::vector<std::string> messages_;
};

}  // namespace stackalign
