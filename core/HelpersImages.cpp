// Image file facts: width, height and colour from the header of a PNG, JPEG, BMP or
// WebP file, without decoding pixels. Every reader reads at most a fixed-size header
// (or lets the codec library read with its own bounds checks), so a short or damaged
// file gives a failure, never a read past its end.

#include "core/Helpers.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace
{
// Closes a C stream on every path out of a reader.
struct FileCloser
{
    FILE* file;
    ~FileCloser()
    {
        if (file)
            std::fclose(file);
    }
};

void LogReadError(const std::string& path)
{
    std::string format = MessageTable::GetString(MsgErrorReading);
    if (format.empty())
        format = "Error reading '%s'!";
    Log::Instance().AddFormatted(LogType::Error, format.c_str(), path.c_str());
}

// Reads exactly `size` bytes from the start of the file; false for a shorter file.
bool ReadHead(FILE* file, unsigned char* buffer, size_t size)
{
    return std::fread(buffer, 1, size, file) == size;
}

uint16_t Little16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int32_t Little32(const unsigned char* p)
{
    uint32_t value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(value);
}

// --- PNG ---------------------------------------------------------------------------
// libpng reports errors by jumping back to the point set in PngFacts; these callbacks
// keep its messages off the console (the reader logs its own message).

[[noreturn]] void PngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Only plain C objects live in this frame, so the jump back from libpng is safe.
bool PngFacts(FILE* file, png_uint_32& width, png_uint_32& height, int& colorType)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info)
    {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    colorType = png_get_color_type(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// --- JPEG --------------------------------------------------------------------------

struct JpegErrorManager
{
    jpeg_error_mgr standard; // first, so the library's pointer is also ours
    std::jmp_buf returnPoint;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info)
{
    auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    {
        char message[JMSG_LENGTH_MAX];
        (*info->err->format_message)(info, message);
        Log::Instance().AddFormatted(LogType::Error, "Error reading JPEG file: %s", message);
    }
    std::longjmp(manager->returnPoint, 1);
}

// Only plain C objects live in this frame, so the jump back from the error handler is
// safe. The decompressor is created with the library's own macro, which passes the
// interface version and structure size of the headers the program is built with.
bool JpegFacts(FILE* file, JDIMENSION& width, JDIMENSION& height, J_COLOR_SPACE& space)
{
    jpeg_decompress_struct info;
    JpegErrorManager error;
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&error.standard);
    error.standard.error_exit = JpegErrorExit;
    if (setjmp(error.returnPoint))
    {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    bool complete = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    if (complete)
    {
        width = info.image_width;
        height = info.image_height;
        space = info.out_color_space;
    }
    jpeg_destroy_decompress(&info);
    return complete;
}
} // namespace

bool Helpers::ReadPngHeader(const std::string& path, int& width, int& height, bool& color)
{
    FileCloser closer{std::fopen(path.c_str(), "rb")};
    unsigned char signature[8];
    png_uint_32 w = 0, h = 0;
    int colorType = 0;
    if (!closer.file || !ReadHead(closer.file, signature, sizeof signature) ||
        png_sig_cmp(signature, 0, sizeof signature) != 0 || !PngFacts(closer.file, w, h, colorType))
    {
        LogReadError(path);
        return false;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    color = colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA;
    return true;
}

bool Helpers::ReadJpegHeader(const std::string& path, int& width, int& height, bool& color)
{
    FileCloser closer{std::fopen(path.c_str(), "rb")};
    if (!closer.file)
        return false;
    JDIMENSION w = 0, h = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    if (!JpegFacts(closer.file, w, h, space))
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    color = space != JCS_GRAYSCALE;
    return true;
}

bool Helpers::ReadBmpHeader(const std::string& path, int& width, int& height, bool& color)
{
    FileCloser closer{std::fopen(path.c_str(), "rb")};
    unsigned char head[32];
    if (!closer.file || !ReadHead(closer.file, head, sizeof head) || head[0] != 'B' || head[1] != 'M')
    {
        LogReadError(path);
        return false;
    }
    width = Little32(head + 18);
    height = Little32(head + 22);
    color = Little16(head + 28) == 24;
    return true;
}

bool Helpers::ReadWebpHeader(const std::string& path, int& width, int& height, bool& color)
{
    FileCloser closer{std::fopen(path.c_str(), "rb")};
    unsigned char head[32];
    if (!closer.file || !ReadHead(closer.file, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WEBP", 4) != 0)
        return false;

    if (std::memcmp(head + 12, "VP8 ", 4) == 0)
    {
        if (head[23] != 0x9D || head[24] != 0x01 || head[25] != 0x2A)
            return false;
        width = Little16(head + 26) & 0x3FFF;
        height = Little16(head + 28) & 0x3FFF;
    }
    else if (std::memcmp(head + 12, "VP8L", 4) == 0)
    {
        if (head[20] != 0x2F)
            return false;
        unsigned b1 = head[21], b2 = head[22], b3 = head[23], b4 = head[24];
        width = static_cast<int>((b1 | (b2 & 0x3F) << 8) + 1);
        height = static_cast<int>((b2 >> 6 | b3 << 2 | (b4 & 0x0F) << 10) + 1);
    }
    else
        return false;
    color = true;
    return true;
}

bool Helpers::GetImageInfo(const std::string& path, int& width, int& height, bool& color)
{
    if (path.empty() || !FileExists(path))
        return false;
    std::string extension = GetExtensionLower(path);
    if (extension == ".jpg")
        return ReadJpegHeader(path, width, height, color);
    if (extension == ".bmp")
        return ReadBmpHeader(path, width, height, color);
    if (extension == ".png")
        return ReadPngHeader(path, width, height, color);
    if (extension == ".webp")
        return ReadWebpHeader(path, width, height, color);
    width = 0;
    height = 0;
    color = false;
    return false;
}
