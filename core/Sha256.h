#pragma once

#include <string>
#include <string_view>

// SHA-256 digests, as lower-case hex text, for checking that a file is still the one that
// was examined before it is used.
namespace Sha256
{
std::string OfText(std::string_view bytes);
// The digest of the file read through an open descriptor from its start; empty when it
// cannot be read.
std::string OfDescriptor(int fd);
} // namespace Sha256
