// A processing plug-in for the typed settings tests, built from the public header and the
// tests' parameter builders alone: PinCheck's two digital inputs followed by "Size" (Int,
// 0 to 100), "Pause" (milliseconds Process takes) and "Marker" (a file that Process, when
// it is named, makes to hold "started" when it starts and "ended" just before it returns).
// The outputs give the Size that Process saw when it started and when it ended.

#define QUORIX_PROCESSING_408
#include "ProcessingPlugin.h"
#include "support/ParameterBuilders.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
const ProcessParameter* Find(const std::vector<ProcessParameter>& list, const std::string& name)
{
    for (const ProcessParameter& parameter : list)
        if (parameter.name == name)
            return &parameter;
    return nullptr;
}

void SetOutput(std::vector<ProcessParameter>& outputs, const std::string& name, int64_t value)
{
    for (ProcessParameter& output : outputs)
        if (output.name == name)
            output.intValue = value;
}
} // namespace

MyProcessing::~MyProcessing() = default;

bool MyProcessing::Process(cv::Mat&, const std::vector<ProcessParameter>& inputs,
                           std::vector<ProcessParameter>& outputs)
{
    const ProcessParameter* size = Find(inputs, "Size");
    const ProcessParameter* pause = Find(inputs, "Pause");
    const ProcessParameter* marker = Find(inputs, "Marker");
    if (size == nullptr || pause == nullptr || marker == nullptr)
        return false;
    SetOutput(outputs, "SizeAtStart", size->intValue);
    if (!marker->stringValue.empty())
        std::ofstream(marker->stringValue) << "started";
    std::this_thread::sleep_for(std::chrono::milliseconds(pause->intValue));
    SetOutput(outputs, "SizeAtEnd", size->intValue);
    if (!marker->stringValue.empty())
        std::ofstream(marker->stringValue) << "ended";
    return true;
}

bool MyProcessing::GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs)
{
    inputs.push_back(IntParameter("DigitalInput0", 0, 0, 1));
    inputs.push_back(IntParameter("DigitalInput1", 0, 0, 1));
    ProcessParameter size = IntParameter("Size", 10, 0, 100);
    size.description = "Smallest part size";
    inputs.push_back(size);
    inputs.push_back(IntParameter("Pause", 0, 0, 60000));
    ProcessParameter marker;
    marker.name = "Marker";
    marker.type = ParameterString;
    inputs.push_back(marker);
    outputs.push_back(IntParameter("SizeAtStart", -1, -1, 100));
    outputs.push_back(IntParameter("SizeAtEnd", -1, -1, 100));
    return true;
}

std::string MyProcessing::GetComment()
{
    return "Size step";
}

void MyProcessing::Init() {}

void MyProcessing::CleanUp() {}

extern "C" MyProcessing* CreateProcessing()
{
    return new MyProcessing;
}

extern "C" void DestroyProcessing(MyProcessing* object)
{
    delete object;
}

extern "C" int CheckVersion()
{
    return QUORIX_PROCESSING_VERSION;
}
