/*
 * Checks the readers that take width, height and a colour flag from PNG, JPEG, BMP and WebP
 * headers. The tests put image files into the fixture's sandbox, either encoded by OpenCV, libpng
 * or libjpeg or built byte by byte, and then call a single reader or the dispatcher that picks one
 * by extension. In the failure tests the outputs start at recognisable values, which shows whether
 * a failed read left them alone. The log outlives a single call, so log checks count only the
 * records added since the test's SetUp.
 */
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <jpeglib.h>
#include <png.h>

namespace
{
struct ImageFixture : ::testing::Test
{
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    // Position of the first record that belongs to the running test. SetUp takes it after the
    // members above are constructed, so records made by then are not counted.
    size_t logStart = 0;

    void SetUp() override { logStart = Log::Instance().GetRecords().size(); }

    // Joins without adding a separator, so the sandbox path has to end with one.
    std::string Path(const std::string& name) const { return sandbox.Path() + name; }

    void WriteBytes(const std::string& name, const std::string& bytes) const
    {
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before a reader opens the file. An existing file is truncated, which the tests that
        // reuse one name depend on.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    // Works by position, so it holds only while the log is neither cleared nor full enough to drop
    // old entries during the test.
    std::vector<LogRecord> NewLogRecords() const
    {
        auto records = Log::Instance().GetRecords();
        return std::vector<LogRecord>(records.begin() + static_cast<long>(logStart), records.end());
    }

    // A colour image with some structure, so every encoder has real work to do.
    static cv::Mat ColourImage(int width, int height)
    {
        // OpenCV takes rows before columns, hence height first.
        cv::Mat image(height, width, CV_8UC3);
        cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
        return image;
    }
};

using Reader = bool (*)(const std::string&, int&, int&, bool&);

// Builds the expected text from the same table entry, so a change of wording there does not break
// the tests. The entry must take exactly one string argument.
std::string Message21(const std::string& path)
{
    char text[512];
    std::snprintf(text, sizeof text, MessageTable::Get(21), path.c_str());
    return text;
}

// Stores the lowest count bytes of value, least significant first: 40 with count 4 becomes 28 00
// 00 00. The string must already reach at + count, and count may not exceed 4, because a shift by
// 32 bits is undefined.
void PutLittle(std::string& bytes, size_t at, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The first 32 bytes of a bitmap file: "BM", width, height and bits per pixel.
std::string BmpHead(int32_t width, int32_t height, uint16_t bits)
{
    // 14 bytes of file header plus 40 bytes of info header; fields not set below stay zero.
    std::string bytes(54, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutLittle(bytes, 14, 40, 4);
    // The cast keeps the two's complement bits, so a height of -50 is stored as CE FF FF FF and
    // reads back as -50.
    PutLittle(bytes, 18, static_cast<uint32_t>(width), 4);
    PutLittle(bytes, 22, static_cast<uint32_t>(height), 4);
    PutLittle(bytes, 26, 1, 2);
    PutLittle(bytes, 28, bits, 2);
    return bytes;
}

// A lossless WebP head with the given 14-bit size fields (value = size - 1).
std::string LosslessWebpHead(unsigned widthField, unsigned heightField, unsigned char signature = 0x2F)
{
    std::string bytes(40, '\0');
    std::memcpy(&bytes[0], "RIFF", 4);
    // Both size fields count only what follows them: 40 - 8 = 32 for the RIFF size here, and 40 -
    // 20 = 20 for the chunk size below.
    PutLittle(bytes, 4, 32, 4);
    std::memcpy(&bytes[8], "WEBPVP8L", 8);
    PutLittle(bytes, 16, 20, 4);
    bytes[20] = static_cast<char>(signature);
    // Width takes the low 14 bits and height the next 14, leaving the top four zero. Fields 399
    // and 199 give 0x18F | 0x31C000 = 0x31C18F, stored as 8F C1 31 00.
    uint32_t bits = (widthField & 0x3FFF) | (heightField & 0x3FFF) << 14;
    PutLittle(bytes, 21, bits, 4);
    return bytes;
}

// A palette PNG, which the codec library of the tests cannot write on its own.
void WritePalettePng(const std::string& path, int width, int height)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    // A fatal assertion needs a void function and leaves only this helper; the calling test
    // carries on.
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Entry 1 is red, so the picture looks coloured although the test expects a palette file to
    // count as not colour.
    png_color palette[2] = {{0, 0, 0}, {255, 0, 0}};
    // Has to come before png_write_info, which writes the palette chunk; a palette image without
    // one is an error in libpng.
    png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    // At 8 bits a palette pixel is one index byte, so one row filled with index 1 serves for every
    // line.
    std::vector<png_byte> row(static_cast<size_t>(width), 1);
    for (int y = 0; y < height; ++y)
        png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// A CMYK JPEG written with the JPEG library itself.
void WriteCmykJpeg(const std::string& path, int width, int height)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    // The error manager must be in place before jpeg_create_compress, which can already report
    // errors through it.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    // Derives the file's colour space from in_color_space, so that field must be set first. CMYK
    // input stays CMYK with four components.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width) * 4, 128);
    for (int y = 0; y < height; ++y)
    {
        JSAMPROW rows[1] = {row.data()};
        // Each call advances the library by one line. Finishing with fewer than image_height lines
        // is an error in libjpeg.
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Flushes the remaining data to the file, so it has to precede fclose.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}
} // namespace

TEST_F(ImageFixture, FilesWrittenByOpenCvReadBackWithTheirTrueSizes)
{
    struct Case
    {
        const char* name;
        int width;
        int height;
        bool colour;
        // Empty means the encoder's defaults. For WebP that is lossless, and the quality setting
        // switches to lossy, so the two WebP cases exercise different chunk types.
        std::vector<int> parameters;
    };
    const Case cases[] = {
        {"colour.png", 640, 480, true, {}},
        {"colour.jpg", 641, 359, true, {}},
        {"colour.bmp", 100, 50, true, {}},
        {"lossless.webp", 399, 257, true, {}},
        {"lossy.webp", 1001, 3, true, {cv::IMWRITE_WEBP_QUALITY, 80}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cv::imwrite(Path(c.name), ColourImage(c.width, c.height), c.parameters));
        // No case expects these values, so a reader that reports success without filling its
        // outputs fails the test.
        int width = -1, height = -1;
        bool colour = false;
        EXPECT_TRUE(Helpers::GetImageInfo(Path(c.name), width, height, colour));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(colour, c.colour);
    }
    EXPECT_TRUE(NewLogRecords().empty());
}

TEST_F(ImageFixture, GreyAndPaletteFilesAreNotColour)
{
    cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(100));
    ASSERT_TRUE(cv::imwrite(Path("grey.png"), grey));
    ASSERT_TRUE(cv::imwrite(Path("grey.jpg"), grey));
    ASSERT_TRUE(cv::imwrite(Path("alpha.png"), cv::Mat(8, 9, CV_8UC4, cv::Scalar::all(50))));
    WritePalettePng(Path("palette.png"), 33, 17);
    WriteCmykJpeg(Path("cmyk.jpg"), 20, 10);

    // Four-channel PNG and CMYK JPEG count as colour, while grey and palette images do not.
    const std::tuple<const char*, Reader, int, int, bool> cases[] = {
        {"grey.png", Helpers::ReadPngHeader, 64, 48, false},    {"alpha.png", Helpers::ReadPngHeader, 9, 8, true},
        {"palette.png", Helpers::ReadPngHeader, 33, 17, false}, {"grey.jpg", Helpers::ReadJpegHeader, 64, 48, false},
        {"cmyk.jpg", Helpers::ReadJpegHeader, 20, 10, true},
    };
    for (const auto& [name, reader, w, h, c] : cases)
    {
        SCOPED_TRACE(name);
        int width = 0, height = 0;
        // Starts at the opposite of the expected flag, so a reader that never sets it is noticed.
        bool colour = !c;
        EXPECT_TRUE(reader(Path(name), width, height, colour));
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
        EXPECT_EQ(colour, c);
    }
}

TEST_F(ImageFixture, PngCutAfter20BytesLogsMessage21AndKeepsTheOutputs)
{
    ASSERT_TRUE(cv::imwrite(Path("full.png"), ColourImage(32, 16)));
    // 20 bytes hold the 8-byte signature, the chunk length and type, and the width. The file ends
    // just where the height would begin.
    WriteBytes("cut.png", Helpers::ReadTextFile(Path("full.png")).substr(0, 20));

    int width = 7, height = 8;
    bool colour = true;
    EXPECT_FALSE(Helpers::ReadPngHeader(Path("cut.png"), width, height, colour));
    EXPECT_EQ(width, 7);
    EXPECT_EQ(height, 8);
    EXPECT_TRUE(colour);
    auto records = NewLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Error);
    EXPECT_EQ(records[0].text, Message21(Path("cut.png")));
}

TEST_F(ImageFixture, JpegOfZerosLogsTheLibrarysMessage)
{
    // A JPEG must start with FF D8, so libjpeg itself rejects these bytes and supplies the error
    // text.
    WriteBytes("zeros.jpg", std::string(1000, '\0'));
    int width = 1, height = 2;
    bool colour = false;
    EXPECT_FALSE(Helpers::ReadJpegHeader(Path("zeros.jpg"), width, height, colour));
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 2);
    auto records = NewLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Error);
    const std::string prefix = "Error reading JPEG file: ";
    // Something must follow the prefix, but its wording belongs to the library and is not
    // compared.
    ASSERT_GT(records[0].text.size(), prefix.size());
    EXPECT_EQ(records[0].text.substr(0, prefix.size()), prefix);

    // A file that cannot be opened is silent.
    EXPECT_FALSE(Helpers::ReadJpegHeader(Path("none.jpg"), width, height, colour));
    EXPECT_EQ(NewLogRecords().size(), 1u);
}

// Every prefix of a real file either fails or gives the true facts; none reads past the
// end of what is there (the sanitizer build checks the reads).
TEST_F(ImageFixture, ShortFilesNeverGiveWrongFactsOrReadPastTheirEnd)
{
    const std::pair<const char*, Reader> formats[] = {
        {"p.png", Helpers::ReadPngHeader},
        {"j.jpg", Helpers::ReadJpegHeader},
        {"b.bmp", Helpers::ReadBmpHeader},
        {"w.webp", Helpers::ReadWebpHeader},
    };
    for (const auto& [name, reader] : formats)
    {
        ASSERT_TRUE(cv::imwrite(Path(name), ColourImage(77, 55)));
        std::string whole = Helpers::ReadTextFile(Path(name));
        // Caps the number of files written per format. The loop includes the limit, so a file
        // shorter than 700 bytes is also read whole.
        size_t limit = std::min<size_t>(whole.size(), 700);
        for (size_t length = 0; length <= limit; ++length)
        {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(length));
            // The name needs no extension because the readers are called directly, not through the
            // dispatcher.
            WriteBytes("cut", whole.substr(0, length));
            int width = -1, height = -1;
            bool colour = false;
            if (reader(Path("cut"), width, height, colour))
            {
                EXPECT_EQ(width, 77);
                EXPECT_EQ(height, 55);
            }
            else
            {
                // Both must be untouched: a reader that stores the width before it finds the
                // height missing would fail here.
                EXPECT_EQ(width, -1);
                EXPECT_EQ(height, -1);
            }
        }
    }
}

TEST_F(ImageFixture, BitmapFactsComeFromTheHeader)
{
    const std::tuple<std::string, int, int, bool> cases[] = {
        {BmpHead(100, 50, 24), 100, 50, true},
        {BmpHead(100, -50, 24), 100, -50, true}, // top-down, passed on as stored
        {BmpHead(16, 16, 32), 16, 16, false},
        {BmpHead(16, 16, 8), 16, 16, false},
    };
    for (const auto& [bytes, w, h, c] : cases)
    {
        WriteBytes("x.bmp", bytes);
        int width = 0, height = 0;
        bool colour = !c;
        EXPECT_TRUE(Helpers::ReadBmpHeader(Path("x.bmp"), width, height, colour));
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
        EXPECT_EQ(colour, c);
    }

    std::string wrongMagic = BmpHead(1, 1, 24);
    wrongMagic[1] = 'A';
    // The bits field ends at byte 30, so the 31-byte file still holds every value BmpHead sets and
    // is refused for its length alone.
    for (const std::string& bytes : {wrongMagic, BmpHead(1, 1, 24).substr(0, 31)})
    {
        WriteBytes("bad.bmp", bytes);
        int width = 5, height = 5;
        bool colour = false;
        EXPECT_FALSE(Helpers::ReadBmpHeader(Path("bad.bmp"), width, height, colour));
        EXPECT_EQ(width, 5);
    }
    auto records = NewLogRecords();
    // One record per refused file. Both files share a name, so the expected text is the same for
    // either.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].text, Message21(Path("bad.bmp")));
}

TEST_F(ImageFixture, LosslessWebpSizesAreTheFieldsPlusOne)
{
    WriteBytes("l.webp", LosslessWebpHead(399, 199));
    int width = 0, height = 0;
    bool colour = false;
    EXPECT_TRUE(Helpers::ReadWebpHeader(Path("l.webp"), width, height, colour));
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 200);
    EXPECT_TRUE(colour);

    // 0x3FFF is 16383, the largest value 14 bits hold, so 16384 is the largest size this format
    // can state.
    WriteBytes("max.webp", LosslessWebpHead(0x3FFF, 0x3FFF));
    EXPECT_TRUE(Helpers::ReadWebpHeader(Path("max.webp"), width, height, colour));
    EXPECT_EQ(width, 16384);
    EXPECT_EQ(height, 16384);
}

TEST_F(ImageFixture, WebpFailuresAreSilentAndKeepTheOutputs)
{
    std::string extended = LosslessWebpHead(9, 9);
    // Only the chunk type changes; the RIFF frame around it stays valid.
    std::memcpy(&extended[12], "VP8X", 4);
    std::string notRiff = LosslessWebpHead(9, 9);
    notRiff[0] = 'X';
    std::string lossyWithoutStartCode = LosslessWebpHead(9, 9);
    // A lossy chunk needs the start code 9D 01 2A at offset 23. The size bits of the lossless head
    // leave 02 00 00 there.
    std::memcpy(&lossyWithoutStartCode[12], "VP8 ", 4);
    const std::string cases[] = {
        LosslessWebpHead(9, 9, 0x2E),         extended, notRiff, lossyWithoutStartCode,
        LosslessWebpHead(9, 9).substr(0, 31), "",
    };
    for (const auto& bytes : cases)
    {
        WriteBytes("bad.webp", bytes);
        int width = 3, height = 4;
        bool colour = false;
        EXPECT_FALSE(Helpers::ReadWebpHeader(Path("bad.webp"), width, height, colour));
        EXPECT_EQ(width, 3);
        EXPECT_EQ(height, 4);
        EXPECT_FALSE(colour);
    }
    // Unlike the PNG, JPEG and BMP readers, a WebP refusal adds no log record.
    EXPECT_TRUE(NewLogRecords().empty());
}

TEST_F(ImageFixture, DispatcherChoosesTheReaderByLowerCaseExtension)
{
    ASSERT_TRUE(cv::imwrite(Path("photo.jpg"), ColourImage(30, 20)));
    // OpenCV chooses its encoder by extension, so the file is written under a usual name and then
    // renamed with its content unchanged.
    std::rename(Path("photo.jpg").c_str(), Path("photo.JPG").c_str());
    int width = 0, height = 0;
    bool colour = false;
    EXPECT_TRUE(Helpers::GetImageInfo(Path("photo.JPG"), width, height, colour));
    EXPECT_EQ(width, 30);
    EXPECT_EQ(height, 20);
    EXPECT_TRUE(colour);

    // Unsupported extensions of existing files reset the outputs.
    std::rename(Path("photo.JPG").c_str(), Path("photo.jpeg").c_str());
    // The content is still a valid JPEG, so the refusal comes from the name alone. The outputs
    // held 30, 20 and true from the call above, which makes the reset visible.
    EXPECT_FALSE(Helpers::GetImageInfo(Path("photo.jpeg"), width, height, colour));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_FALSE(colour);

    // A missing file leaves them as they were.
    width = 11;
    // Values other than the reset ones, to tell untouched outputs from cleared ones.
    height = 12;
    colour = true;
    EXPECT_FALSE(Helpers::GetImageInfo(Path("photo.png"), width, height, colour));
    EXPECT_FALSE(Helpers::GetImageInfo("", width, height, colour));
    EXPECT_EQ(width, 11);
    EXPECT_EQ(height, 12);
    EXPECT_TRUE(colour);
}
