/*
 * Looks up a program text by id in one of four languages, the choice being one atomic number
 * shared by the whole process. English and German are complete literal tables, while French and
 * Italian are copies of the English one with a few rows replaced during compilation. A lookup
 * checks the id, reads the language once and returns a pointer into the matching table, and the
 * string variant wraps that pointer. Rows are tied to ids by position alone, so a text inserted or
 * dropped in the middle shifts every later id. Rows with printf conversions keep them in the same
 * order and type in both full tables, so one argument list fits either.
 */
#include "core/MessageTable.h"

#include <atomic>

namespace
{
// English is the reference; French and Italian fall back to it row by row.
constexpr const char* English[MessageTable::Count] = {
    /* 0 */ "Cannot set auto exposure!",
    /* 1 */ "Auto exposure finished",
    /* 2 */ "Browser window closed.",
    /* 3 */ "Buffer %s not found!",
    /* 4 */ "Calling RTCC procedure '%s'...",
    /* 5 */ "=== Camera Information ===",
    /* 6 */ "Camera Settings",
    /* 7 */ "Camera set to area mode",
    /* 8 */ "Camera set to line scan mode",
    /* 9 */ "Creating ZIP file...",
    /* 10 */ "File not found. Using default SSL certificate!",
    /* 11 */ "Rectification image in '%s' has different size.",
    /* 12 */ "Different sensor type detected! Using default values.",
    /* 13 */ "Directory '%s' created",
    /* 14 */ "Disabled",
    /* 15 */ "Enabled",
    /* 16 */ "Error while calling function ",
    /* 17 */ "Error parsing '%s'!",
    /* 18 */ "Error parsing JSON: ",
    /* 19 */ "Error parsing '%s', key '%s': %s",
    /* 20 */ "Error parsing '%s': %s",
    /* 21 */ "Error reading '%s'!",
    /* 22 */ "Error setting module [%s] '%s': %s!",
    /* 23 */ "Error starting web server: %s!",
    /* 24 */ "Error writing '%s'!",
    /* 25 */ "Exception in communication function %s(): %s",
    /* 26 */ "Exception in process function %s(): %s",
    /* 27 */ "Lentix library: %d.%d.%d.%d",
    /* 28 */ "File",
    /* 29 */ "File '%s' does not exist!",
    /* 30 */ "%u frames written to '%s'",
    /* 31 */ "Free-Run",
    /* 32 */ "GigE Vision cannot connect to %s. Using default sensor.",
    /* 33 */ "GigE Vision connected to %s",
    /* 34 */ "GigE Vision connection to %s closed",
    /* 35 */ "Group",
    /* 36 */ "HTTPS not supported!",
    /* 37 */ "KVR: Error opening KVREncoder library!",
    /* 38 */ "KVR: Initialization failed!",
    /* 39 */ "KVR: Library not installed",
    /* 40 */ "KVR Settings",
    /* 41 */ "Image buffers: %d good, %d bad",
    /* 42 */ "%u images missed at index %u!",
    /* 43 */ "Saved image '%s' (%d KB)",
    /* 44 */ "Insufficient storage space!",
    /* 45 */ "Invalid image size in file '%s'!",
    /* 46 */ "Invalid query parameter: '%s'='%s'",
    /* 47 */ "I/O Settings",
    /* 48 */ "JIT compilation of procedure '%s'...",
    /* 49 */ "JIT compilation failed",
    /* 50 */ "Key '%s' missing in parameter '%s'!",
    /* 51 */ "%s: Library version does not match the header! (%d != %d)",
    /* 52 */ "Log cleared",
    /* 53 */ "%d MB needed, %d MB available",
    /* 54 */ "Name",
    /* 55 */ "You have to be root user in order to use web service port %d!",
    /* 56 */ "Network settings changed to '%s'.",
    /* 57 */ "New preferred DNS server: ",
    /* 58 */ "New alternative DNS server: ",
    /* 59 */ "New gateway: ",
    /* 60 */ "New IP address: ",
    /* 61 */ "New net-mask: ",
    /* 62 */ "New Value",
    /* 63 */ "No I/O procedure selected",
    /* 64 */ "No focus found!",
    /* 65 */ "No images found for rectification!",
    /* 66 */ "Virtual sensor not supported by this firmware!",
    /* 67 */ "NTP service settings changed",
    /* 68 */ "# of %s %u",
    /* 69 */ "Old Value",
    /* 70 */ "OPC UA Settings",
    /* 71 */ "Port changed to %d.",
    /* 72 */ "Press <enter> to stop the application",
    /* 73 */ "Procedure %s() not available!",
    /* 74 */ "Processing queue: %d frames",
    /* 75 */ "Image Processing Settings",
    /* 76 */ "Processing is slower than grabbing.",
    /* 77 */ "Processing is slower than grabbing. Grabbing will be reduced.",
    /* 78 */ "GigE: Read from invalid address 0x%X. %s",
    /* 79 */ "Received SIGNAL number %d",
    /* 80 */ "Recipe '%s' set",
    /* 81 */ "Request to KVR site from ",
    /* 82 */ "Request to Main site from ",
    /* 83 */ "Request to Production site from ",
    /* 84 */ "Request to Processing site from ",
    /* 85 */ "RTCC function '%s' found",
    /* 86 */ "'%s' saved",
    /* 87 */ "SCADA: Getting new format '%s'.",
    /* 88 */ "SCADA: Getting format failed because Web interface is open.",
    /* 89 */ "SCADA: Initialization failed!",
    /* 90 */ "SCADA: Library not installed",
    /* 91 */ "SCADA: Wrong settings!",
    /* 92 */ "SCADA: Wrong signature!",
    /* 93 */ "Set module [%s]: '%s'",
    /* 94 */ "Set procedure '%s'",
    /* 95 */ "Shading coefficients cleared",
    /* 96 */ "Error writing shading coefficients!",
    /* 97 */ "Shading coefficients successfully written.",
    /* 98 */ "Starting GigE Vision service...",
    /* 99 */ "Starting grabber...",
    /* 100 */ "Starting OPC UA service...",
    /* 101 */ "Starting web service...",
    /* 102 */ "Stopping GigE Vision service",
    /* 103 */ "Stopping grabber #",
    /* 104 */ "Stopping OPC UA service",
    /* 105 */ "Stopping web service...",
    /* 106 */ "Time",
    /* 107 */ "Time set to %04d-%02d-%02d %02d:%02d:%02d (%s)",
    /* 108 */ "Failed to restart systemd-timesyncd service.",
    /* 109 */ "Time zone set to %s",
    /* 110 */ "Failed to set time zone!",
    /* 111 */ "Too many image buffers!",
    /* 112 */ "Triggered",
    /* 113 */ "Usable memory: %d MB",
    /* 114 */ "User level = %s",
    /* 115 */ "Using default values",
    /* 116 */ "Value",
    /* 117 */ "PKR devices closed",
    /* 118 */ "PKR devices opened",
    /* 119 */ "Video '%s' deleted",
    /* 120 */ "Video '%s' started",
    /* 121 */ "Video has too many frames!",
    /* 122 */ "Pelikor library: ",
    /* 123 */ "Waiting for IP address...",
    /* 124 */ "Web Address: http://",
    /* 125 */ "Web Address: Still pending",
    /* 126 */ "Web Authentication: ",
    /* 127 */ "Web interface closed",
    /* 128 */ "Cannot set white balance!",
    /* 129 */ "White balance finished",
    /* 130 */ "GigE: Write to invalid address 0x%X. %s",
    /* 131 */ "Wrong version of plug-in library '%s'!",
    /* 132 */ "Wrong matrix type in file '%s'!",
    /* 133 */ "Wrong name of parameter '%s', expected '%s'!",
};

// Every row has its own German text; row 54 reads the same in both languages.
constexpr const char* German[MessageTable::Count] = {
    /* 0 */ "Automatische Belichtung kann nicht eingestellt werden!",
    /* 1 */ "Automatische Belichtung abgeschlossen",
    /* 2 */ "Browserfenster geschlossen.",
    /* 3 */ "Puffer %s nicht gefunden!",
    /* 4 */ "RTCC-Prozedur '%s' wird aufgerufen...",
    /* 5 */ "=== Kamerainformationen ===",
    /* 6 */ "Kameraeinstellungen",
    /* 7 */ "Kamera auf Flächenmodus eingestellt",
    /* 8 */ "Kamera auf Zeilenmodus eingestellt",
    /* 9 */ "ZIP-Datei wird erstellt...",
    /* 10 */ "Datei nicht gefunden. Standard-SSL-Zertifikat wird verwendet!",
    /* 11 */ "Entzerrungsbild in '%s' hat eine abweichende Größe.",
    /* 12 */ "Anderer Sensortyp erkannt! Standardwerte werden verwendet.",
    /* 13 */ "Verzeichnis '%s' angelegt",
    /* 14 */ "Deaktiviert",
    /* 15 */ "Aktiviert",
    /* 16 */ "Fehler beim Aufruf der Funktion ",
    /* 17 */ "Fehler beim Parsen von '%s'!",
    /* 18 */ "Fehler beim Parsen von JSON: ",
    /* 19 */ "Fehler beim Parsen von '%s', Schlüssel '%s': %s",
    /* 20 */ "Fehler beim Parsen von '%s': %s",
    /* 21 */ "Fehler beim Lesen von '%s'!",
    /* 22 */ "Fehler beim Setzen des Moduls [%s] '%s': %s!",
    /* 23 */ "Fehler beim Starten des Webservers: %s!",
    /* 24 */ "Fehler beim Schreiben von '%s'!",
    /* 25 */ "Ausnahme in der Kommunikationsfunktion %s(): %s",
    /* 26 */ "Ausnahme in der Verarbeitungsfunktion %s(): %s",
    /* 27 */ "Lentix-Bibliothek: %d.%d.%d.%d",
    /* 28 */ "Datei",
    /* 29 */ "Datei '%s' existiert nicht!",
    /* 30 */ "%u Bilder nach '%s' geschrieben",
    /* 31 */ "Freilauf",
    /* 32 */ "GigE Vision kann keine Verbindung zu %s herstellen. Standardsensor wird verwendet.",
    /* 33 */ "GigE Vision mit %s verbunden",
    /* 34 */ "GigE-Vision-Verbindung zu %s geschlossen",
    /* 35 */ "Gruppe",
    /* 36 */ "HTTPS wird nicht unterstützt!",
    /* 37 */ "KVR: Fehler beim Öffnen der KVREncoder-Bibliothek!",
    /* 38 */ "KVR: Initialisierung fehlgeschlagen!",
    /* 39 */ "KVR: Bibliothek nicht installiert",
    /* 40 */ "KVR-Einstellungen",
    /* 41 */ "Bildpuffer: %d gut, %d schlecht",
    /* 42 */ "%u Bilder bei Index %u verpasst!",
    /* 43 */ "Bild '%s' gespeichert (%d KB)",
    /* 44 */ "Nicht genügend Speicherplatz!",
    /* 45 */ "Ungültige Bildgröße in Datei '%s'!",
    /* 46 */ "Ungültiger Abfrageparameter: '%s'='%s'",
    /* 47 */ "E/A-Einstellungen",
    /* 48 */ "JIT-Kompilierung der Prozedur '%s'...",
    /* 49 */ "JIT-Kompilierung fehlgeschlagen",
    /* 50 */ "Schlüssel '%s' fehlt im Parameter '%s'!",
    /* 51 */ "%s: Bibliotheksversion passt nicht zum Header! (%d != %d)",
    /* 52 */ "Log gelöscht",
    /* 53 */ "%d MB benötigt, %d MB verfügbar",
    /* 54 */ "Name",
    /* 55 */ "Sie müssen Root-Benutzer sein, um den Webdienst-Port %d zu verwenden!",
    /* 56 */ "Netzwerkeinstellungen auf '%s' geändert.",
    /* 57 */ "Neuer bevorzugter DNS-Server: ",
    /* 58 */ "Neuer alternativer DNS-Server: ",
    /* 59 */ "Neues Gateway: ",
    /* 60 */ "Neue IP-Adresse: ",
    /* 61 */ "Neue Netzmaske: ",
    /* 62 */ "Neuer Wert",
    /* 63 */ "Keine E/A-Prozedur ausgewählt",
    /* 64 */ "Kein Fokus gefunden!",
    /* 65 */ "Keine Bilder für die Entzerrung gefunden!",
    /* 66 */ "Virtueller Sensor wird von dieser Firmware nicht unterstützt!",
    /* 67 */ "Einstellungen des NTP-Dienstes geändert",
    /* 68 */ "Anzahl %s %u",
    /* 69 */ "Alter Wert",
    /* 70 */ "OPC-UA-Einstellungen",
    /* 71 */ "Port auf %d geändert.",
    /* 72 */ "Drücken Sie <Enter>, um das Programm zu beenden",
    /* 73 */ "Prozedur %s() nicht verfügbar!",
    /* 74 */ "Verarbeitungswarteschlange: %d Bilder",
    /* 75 */ "Bildverarbeitungseinstellungen",
    /* 76 */ "Die Verarbeitung ist langsamer als die Bildaufnahme.",
    /* 77 */ "Die Verarbeitung ist langsamer als die Bildaufnahme. Die Bildaufnahme wird reduziert.",
    /* 78 */ "GigE: Lesezugriff auf ungültige Adresse 0x%X. %s",
    /* 79 */ "SIGNAL Nummer %d empfangen",
    /* 80 */ "Rezept '%s' eingestellt",
    /* 81 */ "Anfrage an KVR-Seite von ",
    /* 82 */ "Anfrage an Hauptseite von ",
    /* 83 */ "Anfrage an Produktionsseite von ",
    /* 84 */ "Anfrage an Verarbeitungsseite von ",
    /* 85 */ "RTCC-Funktion '%s' gefunden",
    /* 86 */ "'%s' gespeichert",
    /* 87 */ "SCADA: Neues Format '%s' wird übernommen.",
    /* 88 */ "SCADA: Format konnte nicht übernommen werden, da die Weboberfläche geöffnet ist.",
    /* 89 */ "SCADA: Initialisierung fehlgeschlagen!",
    /* 90 */ "SCADA: Bibliothek nicht installiert",
    /* 91 */ "SCADA: Falsche Einstellungen!",
    /* 92 */ "SCADA: Falsche Signatur!",
    /* 93 */ "Modul [%s] gesetzt: '%s'",
    /* 94 */ "Prozedur '%s' gesetzt",
    /* 95 */ "Shading-Koeffizienten gelöscht",
    /* 96 */ "Fehler beim Schreiben der Shading-Koeffizienten!",
    /* 97 */ "Shading-Koeffizienten erfolgreich geschrieben.",
    /* 98 */ "GigE-Vision-Dienst wird gestartet...",
    /* 99 */ "Bildaufnahme wird gestartet...",
    /* 100 */ "OPC-UA-Dienst wird gestartet...",
    /* 101 */ "Webdienst wird gestartet...",
    /* 102 */ "GigE-Vision-Dienst wird beendet",
    /* 103 */ "Beende Bildaufnahme #",
    /* 104 */ "OPC-UA-Dienst wird beendet",
    /* 105 */ "Webdienst wird beendet...",
    /* 106 */ "Zeitpunkt",
    /* 107 */ "Zeit auf %04d-%02d-%02d %02d:%02d:%02d (%s) gesetzt",
    /* 108 */ "Neustart des Dienstes systemd-timesyncd fehlgeschlagen.",
    /* 109 */ "Zeitzone auf %s gesetzt",
    /* 110 */ "Zeitzone konnte nicht gesetzt werden!",
    /* 111 */ "Zu viele Bildpuffer!",
    /* 112 */ "Getriggert",
    /* 113 */ "Verfügbarer Speicher: %d MB",
    /* 114 */ "Benutzerebene = %s",
    /* 115 */ "Standardwerte werden verwendet",
    /* 116 */ "Wert",
    /* 117 */ "PKR-Geräte geschlossen",
    /* 118 */ "PKR-Geräte geöffnet",
    /* 119 */ "Video '%s' gelöscht",
    /* 120 */ "Video '%s' gestartet",
    /* 121 */ "Video hat zu viele Bilder!",
    /* 122 */ "Pelikor-Bibliothek: ",
    /* 123 */ "Warte auf IP-Adresse...",
    /* 124 */ "Web Adresse: http://",
    /* 125 */ "Web Adresse: Noch ausstehend",
    /* 126 */ "Web Authentifizierung: ",
    /* 127 */ "Weboberfläche geschlossen",
    /* 128 */ "Weißabgleich kann nicht eingestellt werden!",
    /* 129 */ "Weißabgleich abgeschlossen",
    /* 130 */ "GigE: Schreibzugriff auf ungültige Adresse 0x%X. %s",
    /* 131 */ "Falsche Version der Plug-in-Bibliothek '%s'!",
    /* 132 */ "Falscher Matrixtyp in Datei '%s'!",
    /* 133 */ "Falscher Name des Parameters '%s', erwartet '%s'!",
};

// Wraps the row array in a struct because a function can return a struct by value but not a plain
// array. That lets MakeFallback hand over a whole table and the French and Italian initialisers
// change their own copy of it.
struct Table
{
    // Holds pointers only. The characters belong to string literals, which live as long as the
    // program, so copying a table copies 134 pointers and no text, and nothing has to be freed.
    const char* rows[MessageTable::Count];
};

// Returns a fresh table in which every row points at the English text. It is constexpr because the
// French and Italian tables are constants computed from its result. A row added to the English
// table therefore reaches both of them without a change here.
constexpr Table MakeFallback()
{
    // The braces set every row to null first. Before C++20 a constexpr function may not declare a
    // variable without initialising it, so they are needed even though the loop overwrites each
    // row.
    Table table{};
    // Runs over ids 0 to 133, the same range that Get accepts, so no accepted id is left at the
    // initial null.
    for (int i = 0; i < MessageTable::Count; ++i)
        table.rows[i] = English[i];
    return table;
}

// French and Italian have their own text only in a few rows; the others are English.
// Built at compile time, so that no lookup during start-up can see an empty table.
constexpr Table french = []
{
    // Starts from the English rows and then overwrites some. The order matters, since copying the
    // fallback afterwards would wipe out the translations. The lambda is called on the spot, and
    // its result initialises the constant.
    Table table = MakeFallback();
    // The index is the message id, here MsgCameraInformation. As all this is evaluated during
    // compilation, an index outside 0 to 133 would be a compile error rather than a stray write. A
    // replacement for a row with printf conversions would have to repeat them in the English
    // order; the rows replaced here have none.
    table.rows[5] = "=== Informations sur le Caméra ===";
    table.rows[14] = "Désactivée";
    table.rows[15] = "Activé";
    // Id 28 is replaced for French only. With French selected, Get(28) gives "Fichier", while with
    // Italian it gives the English "File". Id 29 is replaced in neither table, so both languages
    // return "File '%s' does not exist!".
    table.rows[28] = "Fichier";
    table.rows[116] = "Valeur";
    return table;
}();
constexpr Table italian = []
{
    // Takes its own copy of the English rows, not of the French ones, so a row translated only in
    // the French table still reads English here.
    Table table = MakeFallback();
    table.rows[5] = "=== Informazioni sulla Telecamera ===";
    table.rows[14] = "Disabilitato";
    table.rows[15] = "Attivato";
    table.rows[116] = "Valore";
    return table;
}();

// Set by the settings from any thread; read at every lookup.
std::atomic<int> currentLanguage{MessageTable::English};
} // namespace

// Stores the number without checking it, and Get decides at lookup time whether a table belongs to
// it. Pointers handed out earlier stay valid and keep their old language, because a switch changes
// only which table later lookups use.
void MessageTable::SetLanguage(int language)
{
    // An atomic store needs no lock against concurrent lookups. Two lookups in a row may still
    // straddle a change, so a caller that combines several texts can receive them in two
    // languages.
    currentLanguage.store(language);
}

// Returns the stored number as it is, even one that has no table. After SetLanguage(7) this gives
// 7 while Get returns null for every id.
int MessageTable::GetLanguage()
{
    return currentLanguage.load();
}

// The pointer refers to static text, so the caller must not free it and may keep it for any length
// of time. The caller does have to handle null before using it as a format or a string.
const char* MessageTable::Get(int id)
{
    // Has to come before the switch, as the tables are indexed without another check. Ids -1 and
    // 134 stop here, while 0 and 133 are the first and last to pass.
    if (id < 0 || id >= Count)
        return nullptr;
    // The language is loaded once per call, so the table chosen cannot change halfway through a
    // lookup.
    switch (currentLanguage.load())
    {
    // Inside a member of MessageTable the plain name German means the enumerator with value 1,
    // which is what the case label needs.
    case German:
        // The leading :: skips the class scope and reaches the array of the same name in the
        // unnamed namespace. Without it the name would be the enumerator, and indexing that by an
        // int does not compile. The lower-case french and italian have no such clash.
        return ::German[id];
    case English:
        return ::English[id];
    case French:
        return french.rows[id];
    case Italian:
        return italian.rows[id];
    // Reached for a stored number outside 1 to 4. There is no fallback to English here; English
    // stands in only for single rows of the French and Italian tables.
    default:
        return nullptr;
    }
}

// Returns a copy that the caller owns, at the cost of building a string on each call. No row in
// the tables is empty, so an empty result means that Get found no text.
std::string MessageTable::GetString(int id)
{
    const char* text = Get(id);
    // The test is needed because constructing a std::string from a null pointer is undefined
    // behaviour. Id 134, for example, makes Get return null and yields an empty string here.
    return text ? std::string(text) : std::string();
}
