#include "industrial/gigevision/GigEDescription.h"

#include "industrial/EmbeddedFile.h"

// The description's bytes, put into the object file at build time.
QUORIX_EMBED_FILE(quorix_gige_description, QUORIX_SOURCE_DIR "/industrial/gigevision/GigEDescription.xml")

namespace GigEVision
{
const std::string& GetDescriptionResource()
{
    static const std::string text(quorix_gige_description_begin, quorix_gige_description_end);
    return text;
}
} // namespace GigEVision
