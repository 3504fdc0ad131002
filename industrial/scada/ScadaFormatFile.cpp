#include "industrial/scada/ScadaFormatFile.h"

// The connector's data file "SC.FMT" next to this source, put into the object file by the
// assembler at build time (the build makes this file depend on it), byte for byte.
asm(".section .rodata.quorix_scada_format,\"a\",@progbits\n"
    ".global quorix_scada_format_begin\n"
    ".global quorix_scada_format_end\n"
    "quorix_scada_format_begin:\n"
    ".incbin \"" QUORIX_SOURCE_DIR "/industrial/scada/SC.FMT\"\n"
    "quorix_scada_format_end:\n"
    ".previous\n");

extern "C" const char quorix_scada_format_begin[];
extern "C" const char quorix_scada_format_end[];

std::string_view ScadaFormatFile::Content()
{
    return std::string_view(quorix_scada_format_begin,
                            static_cast<size_t>(quorix_scada_format_end - quorix_scada_format_begin));
}
