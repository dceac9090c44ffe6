// Reading image files safely and writing them whole or not at all.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quenza {

// Photos above this many pixels are refused unless the user raises the limit
// (quenza-smooth's --max-pixels): a run takes about 57 bytes per pixel of the
// padded image (sides rounded up to multiples of 256), so 100 megapixels need
// nearly 6 GB.
constexpr std::int64_t kDefaultMaxPixels = 100'000'000;

// What a look at an image file's header found, before any pixel is decoded.
struct ImageFileCheck {
    enum class Status {
        Ok,         // a complete image of a format this program reads, within the limit
        Unreadable, // missing, not a regular file, damaged, cut short or not an image
        TooLarge,   // more pixels than the limit allows
    };
    Status status = Status::Unreadable;
    std::string format; // "PNG", "JPEG", …, once the header was recognised
    int width = 0;      // as the header gives them, once recognised
    int height = 0;
    std::string problem; // why not Ok: a short clause, e.g. "No such file or directory"
    int errorNumber = 0; // errno when a system call on the file failed, else 0

    bool ok() const { return status == Status::Ok; }
};

// Reads `path` once (only a regular file: a FIFO or device would block or never
// end; and only one no larger than an image within the limit could be) and
// checks from its header that it is a complete image of a supported format with
// at most `maxPixels` pixels (0: no limit), before anything is decoded, so a
// small file claiming a huge picture costs nothing. Then decodes those same
// bytes as 8-bit B, G, R (grey files give three equal channels, an alpha channel
// is dropped, the orientation the file records is applied). `image` is empty
// unless the status is Ok; a file whose pixels cannot be decoded is Unreadable.
struct ImageFileRead : ImageFileCheck {
    cv::Mat image;
};
ImageFileRead readImageFile(const std::string& path, std::int64_t maxPixels = 0);

// The sentence front ends show for a refused size: "the image is W × H pixels
// (N megapixels), more than the M megapixels allowed"; sizes and limits below a
// tenth of a megapixel are given in pixels ("…, more than the 1000 pixels
// allowed").
std::string tooLargeText(int width, int height, std::int64_t maxPixels);

// Whether a file name ends in the extension of an image format this program
// reads (case does not matter): how the image files of a folder are told from
// the rest.
bool hasImageExtension(const std::string& fileName);

// The image files directly in `folder`, as file names sorted by byte value: the
// names hasImageExtension accepts, without hidden files (a leading '.': among
// them the temporary files of writeImageAtomically) and without folders. How a
// batch over a folder finds its photos. When the folder cannot be read, the
// list is empty and `problem` (if given) says why; otherwise it is cleared.
std::vector<std::string> folderImageFiles(const std::string& folder, std::string* problem = nullptr);

// The name a batch gives the result of `inputName` (a file name, or a path
// relative to the folder it was found in, which is kept): the stem plus
// `suffix`, then `format` ("png", "jpg", …; empty: the input's own extension
// where that format can hold the 8-bit colour result, else png: a grey-only
// PGM's result is a PNG).
std::string resultFileName(const std::string& inputName, const std::string& format,
                           const std::string& suffix);

// True when both names lead to one file, by device and inode, so that "./x",
// hard links and symbolic links count (an output that does not exist yet never
// does). Front ends refuse such a run: the input is never replaced.
bool sameFile(const std::string& a, const std::string& b);

// Why writeImageAtomically could not put an image at `path`, from what can be
// seen before any work is done: no extension, an extension no encoder here
// writes, or a folder that is missing, is no folder or may not be written to.
// Empty when the write may go ahead (it can still fail later, on a full disk
// for example). Front ends ask this before a long run, not after. When
// `errorNumber` is given it receives the errno that goes with the problem
// (ENOENT, EACCES, ENOTDIR, EISDIR…), or 0 when no system call is at fault (the
// extension).
std::string imageWriteProblem(const std::string& path, int* errorNumber = nullptr);

// The extensions ("png", "jpg", …: lower case, no dot) in whose format
// writeImageAtomically writes an 8-bit colour image here and that this program
// reads back: each one tried once, on a small image, the first time it is asked.
// For file dialogs to offer every format there is and only those.
std::vector<std::string> writableImageExtensions();

// Encodes `image` in the format named by the extension of `path` and puts it at
// `path` whole or not at all: the encoded bytes go to a short-named temporary
// file beside the final one, every write and the close are checked, the file is
// flushed to the disk, renamed over `path`, and the folder flushed too. On any
// failure the temporary file is removed and an existing file at `path` is as it
// was. An existing file keeps its permission bits; a symbolic link is followed
// and the file it points to replaced (beside that file), the link kept.
// Returns an empty string on success, else the cause ("No space left on device").
std::string writeImageAtomically(const std::string& path, const cv::Mat& image);

} // namespace quenza
