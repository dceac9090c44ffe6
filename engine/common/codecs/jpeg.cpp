// JPEG through libjpeg-turbo: decoded straight to B, G, R (CMYK and YCCK files
// through CMYK), the orientation of the first APP1 block applied. A scan that
// ends before the frame is filled is refused, not filled in with grey: libjpeg
// only warns about it, so its two warnings of missing data are made errors here.
// Writing: quality 95, baseline, the library's default tables, as the files this
// program wrote have always been.
#include "engine/common/codecs/codec.h"

#include <cstdio> // jpeglib.h needs FILE declared
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstdlib>

namespace quenza::codecs {

namespace {

struct ErrorManager {
    jpeg_error_mgr base; // first, so that the library's pointer to it is one to this
    std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings and trace messages: never printed. "Premature end of JPEG file" and
// "premature end of data segment" mean the decoder would fill the rest of the
// image in; that is a damaged file, not a photo.
void onMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    ++info->err->num_warnings;
    const int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)
        onError(info);
}

void printNothing(j_common_ptr) {}

void useSilentErrors(ErrorManager& errors)
{
    jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.emit_message = onMessage;
    errors.base.output_message = printNothing;
}

// CMYK as libjpeg gives it (not inverted) to B, G, R.
void cmykToBgr(const unsigned char* cmyk, unsigned char* bgr, int width)
{
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const int k = cmyk[3];
        bgr[2] = (unsigned char)(k - ((255 - cmyk[0]) * k >> 8));
        bgr[1] = (unsigned char)(k - ((255 - cmyk[1]) * k >> 8));
        bgr[0] = (unsigned char)(k - ((255 - cmyk[2]) * k >> 8));
    }
}

// Everything between setjmp and the end holds no object with a destructor; the
// image and the row buffer belong to the caller.
struct ReadState {
    cv::Mat* image;
    unsigned char* cmykRow = nullptr; // allocated with malloc when the file is CMYK
    int orientation = 0;
};

bool readJpeg(jpeg_decompress_struct& info, ErrorManager& errors, const Bytes& bytes,
              ReadState& state)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), (unsigned long)bytes.size());
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    if (!sizeAccepted(int(info.image_width), int(info.image_height)))
        return false;
    const bool cmyk = info.num_components == 4;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    info.out_color_components = cmyk ? 4 : 3;

    // Only the first APP1 block is read for the orientation, past its six bytes
    // of name ("Exif\0\0"), whatever they say.
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1) {
            constexpr unsigned kName = 6;
            if (marker->data_length > kName)
                state.orientation = exifOrientation(marker->data + kName, marker->data_length - kName);
            break;
        }
    }

    jpeg_start_decompress(&info);
    state.image->create(int(info.output_height), int(info.output_width), CV_8UC3);
    if (cmyk) {
        state.cmykRow = static_cast<unsigned char*>(std::malloc(size_t(info.output_width) * 4));
        if (state.cmykRow == nullptr)
            return false;
    }
    while (info.output_scanline < info.output_height) {
        const int y = int(info.output_scanline);
        JSAMPROW row = cmyk ? state.cmykRow : state.image->ptr(y);
        if (jpeg_read_scanlines(&info, &row, 1) != 1)
            return false;
        if (cmyk)
            cmykToBgr(state.cmykRow, state.image->ptr(y), int(info.output_width));
    }
    jpeg_finish_decompress(&info);
    return true;
}

struct WriteState {
    unsigned char* buffer = nullptr; // jpeg_mem_dest's, freed by the caller
    unsigned long size = 0;
};

bool writeJpeg(jpeg_compress_struct& info, ErrorManager& errors, const cv::Mat& image,
               WriteState& state)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &state.buffer, &state.size);
    info.image_width = JDIMENSION(image.cols);
    info.image_height = JDIMENSION(image.rows);
    const bool colour = image.channels() == 3;
    info.input_components = colour ? 3 : 1;
    info.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    info.restart_interval = 0;
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < image.rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(image.ptr(y));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

} // namespace

Decoded decodeJpeg(const Bytes& bytes)
{
    Decoded result;
    jpeg_decompress_struct info {};
    ErrorManager errors {};
    useSilentErrors(errors);
    info.err = &errors.base;
    ReadState state{&result.image};
    const bool read = readJpeg(info, errors, bytes, state);
    jpeg_destroy_decompress(&info);
    std::free(state.cmykRow);
    if (read)
        applyOrientation(result.image, state.orientation);
    else
        result.image.release();
    return result;
}

std::string encodeJpeg(const cv::Mat& image, Bytes& bytes)
{
    jpeg_compress_struct info {};
    ErrorManager errors {};
    useSilentErrors(errors);
    info.err = &errors.base;
    WriteState state;
    const bool written = writeJpeg(info, errors, image, state);
    jpeg_destroy_compress(&info);
    if (written)
        bytes.assign(state.buffer, state.buffer + state.size);
    std::free(state.buffer);
    return written ? std::string() : "the JPEG encoder could not encode the image";
}

} // namespace quenza::codecs
