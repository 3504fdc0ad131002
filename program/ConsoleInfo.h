#pragma once

#include <string>

// Print routines of the informational command-line options. Each writes to standard
// output, either as a framed table with console colours or as plain "name=value" lines
// meant for scripts; none of them logs.

// A line break, the application version text and a line break.
void PrintVersion();

// The features of this installation (camera, plug-in back ends, recorder, SCADA, ...).
void PrintFeatures(bool table);

// The module settings files in use.
void PrintModules(bool table);

// Serial number, storage identification and MAC address: mode 's' labelled lines with
// colours, any other value plain "name=value" lines.
void PrintSerialNumbers(int mode);

// The text cut or padded with blanks to exactly width characters (UTF-8 characters, so
// that the table frame stays aligned and no character is cut in half).
std::string FitText(const std::string& text, size_t width);
