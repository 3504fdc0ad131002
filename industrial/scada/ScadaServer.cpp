#include "industrial/scada/ScadaServer.h"
#include "core/ProcessWide.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <vector>

ScadaServer& ScadaServer::Instance()
{
    return ProcessWide<ScadaServer>::Get();
}

void ScadaServer::ResetInstance()
{
    ProcessWide<ScadaServer>::Reset();
}

bool ScadaServer::AddErrorEvent(int code, const std::string& text)
{
    if (!initialised || !addErrorEvent)
        return false;
    return addErrorEvent(code, text.c_str()) != 0;
}

void ScadaServer::UpdateStatistics(bool good)
{
    if (good)
        ++goodCount;
    else
        ++badCount;
    if (initialised && updateStatistics)
        updateStatistics(goodCount, badCount);
}

void ScadaServer::SetMachineStatus(bool running)
{
    machineStatus = running ? MachineRunning : MachineStopped;
    if (initialised && setMachineStatus)
        setMachineStatus(machineStatus);
}

void ScadaServer::SendImage(const cv::Mat& image)
{
    if (!initialised || !sendImage || image.empty())
        return;
    if (image.type() == CV_8UC1 && image.isContinuous())
    {
        sendImage(image.data, image.total(), image.cols, image.rows, image.type());
        return;
    }
    // Anything but a plain 8-bit grey image travels encoded.
    std::vector<uint8_t> bytes;
    try
    {
        if (!cv::imencode(".jpg", image, bytes))
            return;
    }
    catch (const cv::Exception&)
    {
        return;
    }
    sendImage(bytes.data(), bytes.size(), image.cols, image.rows, image.type());
}
