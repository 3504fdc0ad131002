#pragma once

#include <cstddef>

// The rows the build generates from the files of the web interface
// (cmake/EmbedResources.cmake): the resource table in its order, and the entry pages,
// which are not in the table.
struct ResourceRow
{
    const char* name;
    const char* contentType;
    const unsigned char* begin;
    const unsigned char* end; // one past the last byte
    bool gzip;                // the bytes are a gzip stream of the file
};

struct PageRow
{
    const char* name;
    const unsigned char* begin;
    const unsigned char* end;
};

extern const ResourceRow ResourceRows[];
extern const std::size_t ResourceRowCount;
extern const PageRow PageRows[];
extern const std::size_t PageRowCount;
