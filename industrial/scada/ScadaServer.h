#pragma once

#include <string>

// The SCADA interface over the connector library loaded at run time.
class ScadaServer
{
public:
    static ScadaServer& Instance();

    ScadaServer(const ScadaServer&) = delete;
    ScadaServer& operator=(const ScadaServer&) = delete;

    bool IsLoaded() const { return loaded; }

    // Hands an error event to the connector; false when no connector is initialised.
    bool AddErrorEvent(int code, const std::string& text);

    bool initialised = false;

private:
    ScadaServer() = default;

    bool loaded = false;
    int (*addErrorEvent)(int, const char*) = nullptr;
};
