#include "industrial/scada/ScadaServer.h"

ScadaServer& ScadaServer::Instance()
{
    static ScadaServer server;
    return server;
}

bool ScadaServer::AddErrorEvent(int code, const std::string& text)
{
    if (!initialised || !addErrorEvent)
        return false;
    return addErrorEvent(code, text.c_str()) != 0;
}
