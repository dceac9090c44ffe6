// Reading an image file in two steps, for the job: the bytes read once and
// probed, then, once the caller has accepted what the header says, the pixels
// decoded from those same bytes. A file replaced between the steps cannot
// slip past the checks, since it is never opened again.
#pragma once

#include "quenza/image_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenza {

struct ProbedImageFile : ImageFileCheck {
    std::vector<unsigned char> bytes; // the whole file, kept only when ok()
};

// Reads `path` once (a regular file only, and only when it is no larger than an
// image within the limit could be) and checks from its header that it is a
// complete image of a supported format with at most `maxPixels` pixels (0: no
// limit). Decodes nothing.
ProbedImageFile readAndProbe(const std::string& path, std::int64_t maxPixels);

// Decodes the bytes readAndProbe kept (and lets them go); Unreadable, "the image
// data is damaged", when the decoder fails or gives another size than the header.
ImageFileRead decodeProbed(ProbedImageFile&& file);

} // namespace quenza
