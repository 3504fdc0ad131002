#include "industrial/scada/ScadaFormatFile.h"

namespace
{
// The blocks the device exchanges with the SCADA side, as the connector reads them.
constexpr char Text[] = "; Quorix data exchange format\r\n"
                        "[Format]\r\n"
                        "Version=1\r\n"
                        "ByteOrder=Host\r\n"
                        "[Statistics]\r\n"
                        "Size=100\r\n"
                        "Entries=25\r\n"
                        "Entry0=GoodCount\r\n"
                        "Entry1=BadCount\r\n"
                        "Entry2=State\r\n"
                        "Entries3To12=Connector\r\n"
                        "Entries13To24=LastResults\r\n"
                        "[VariableReport]\r\n"
                        "RecordSize=300\r\n"
                        "Name=0,100\r\n"
                        "OldValue=100,100\r\n"
                        "NewValue=200,100\r\n"
                        "[Settings]\r\n"
                        "Signature=DATA\r\n"
                        "Version=1\r\n"
                        "Content=JSON\r\n"
                        "HeaderSize=24\r\n"
                        "[Image]\r\n"
                        "Raw=Mono8\r\n"
                        "Other=BMP\r\n";
} // namespace

std::string_view ScadaFormatFile::Content()
{
    return std::string_view(Text, sizeof(Text) - 1);
}
