#include "industrial/gigevision/GigEDescription.h"

// The description's bytes, put into the object file by the assembler at build time (the
// build makes this file depend on the description).
asm(".section .rodata.quorix_gige_description,\"a\",@progbits\n"
    ".global quorix_gige_description_begin\n"
    ".global quorix_gige_description_end\n"
    "quorix_gige_description_begin:\n"
    ".incbin \"" QUORIX_SOURCE_DIR "/industrial/gigevision/GigEDescription.xml\"\n"
    "quorix_gige_description_end:\n"
    ".previous\n");

extern "C" const char quorix_gige_description_begin[];
extern "C" const char quorix_gige_description_end[];

namespace GigEVision
{
const std::string& GetDescriptionResource()
{
    static const std::string text(quorix_gige_description_begin, quorix_gige_description_end);
    return text;
}
} // namespace GigEVision
