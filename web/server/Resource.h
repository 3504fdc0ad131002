#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One file the program holds: what GetResource finds for a name.
struct EmbeddedResource
{
    // Number of bytes; 0: not found.
    std::uint64_t size = 0;
    const unsigned char* data = nullptr;
    // The value of the reply's "Content-Type".
    std::string_view contentType;
    // The bytes are a gzip stream of the file, sent with "Content-Encoding: gzip".
    bool gzip = false;
    // Holds a replacement image (company logo or symbol) for as long as the record is
    // used, so that a replacement made meanwhile cannot take the bytes away. Empty for
    // the built-in bytes, which live as long as the program.
    std::shared_ptr<const std::string> keep;
};

// Size and first byte of an entry page.
struct ResourceBytes
{
    std::uint64_t size = 0;
    const unsigned char* data = nullptr;
};

// The resource of that exact name (case-sensitive); the empty record when there is none.
// "LogoTalvo.png" gives the company logo and "TalvoSmall.png" the company symbol while
// one is set, with the content type of the built-in image. The table is built on the
// first call, from any thread, and never changes afterwards.
EmbeddedResource GetResource(std::string_view name);

// Replace the company logo ("LogoTalvo.png") and symbol ("TalvoSmall.png", also the
// favicon) by a copy of the bytes; empty bytes bring back the built-in image.
void SetCompanyLogo(const std::string& bytes);
void SetCompanySymbol(const std::string& bytes);
// Registers the two setters above for the customisation settings and takes the images
// those hold now (they may have been read before the web server existed).
void ConnectCompanyImages();
// Back to the built-in images (a fresh process).
void ResetCompanyImages();

// The entry pages: not in the table, sent by the index page's routes.
ResourceBytes GetIndexHtml();
ResourceBytes GetProductionHtml();
ResourceBytes GetDashcamHtml();

// The placeholder of the Neuvo dialog: an empty card component.
inline constexpr std::string_view NeuvoPlaceholder =
    "<template><v-card></v-card></template>\n<script>module.exports={}\n</script>";
