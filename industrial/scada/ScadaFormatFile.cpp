#include "industrial/scada/ScadaFormatFile.h"

#include "industrial/EmbeddedFile.h"

// The connector's data file "SC.FMT" next to this source, byte for byte.
QUORIX_EMBED_FILE(quorix_scada_format, QUORIX_SOURCE_DIR "/industrial/scada/SC.FMT")

std::string_view ScadaFormatFile::Content()
{
    return std::string_view(quorix_scada_format_begin,
                            static_cast<size_t>(quorix_scada_format_end - quorix_scada_format_begin));
}
