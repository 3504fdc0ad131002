#pragma once

#include <cstddef>
#include <string>

// The random tokens of the web server (administrator cookies, the JupyterLab access token).
namespace RandomToken
{
// `bytes` bytes of the random source as lower-case hex text (two digits a byte); empty
// when the source gives none.
std::string MakeHex(size_t bytes);
} // namespace RandomToken
