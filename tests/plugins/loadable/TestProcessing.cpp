// A processing plug-in compiled from the public plug-in headers alone. It calls back
// into the program that loaded it: it logs, switches a digital output and asks the image
// rings, passing the image on without knowing its type. Built in the forms of both
// interface versions (QUORIX_PROCESSING_408 for the one without init lists).

#include "ProcessingPlugin.h"
#include "VezivovIDU.h"

#include <string>
#include <vector>

MyProcessing::~MyProcessing() = default;

bool MyProcessing::Process(cv::Mat& image, const std::vector<ProcessParameter>& inputs,
                           std::vector<ProcessParameter>& outputs)
{
    int64_t output = 0;
    for (const ProcessParameter& input : inputs)
        if (input.name == "Output")
            output = input.intValue;
    VezivovIDU::Log::AddError("Test plug-in <Process> with " + std::to_string(inputs.size()) + " inputs");
    const bool switched = VezivovIDU::Pelikor::SetDigitalOutBit(static_cast<unsigned int>(output), true);
    VezivovIDU::Buffer::GetImage(VezivovIDU::Buffer::GoodGetIndex(0), image);
    for (ProcessParameter& result : outputs)
        if (result.name == "Outputs")
            result.intValue = VezivovIDU::Pelikor::GetDigitalOutputCount();
    if (!switched)
        SetErrorMessage("no output");
    return switched;
}

#ifdef QUORIX_PROCESSING_408
bool MyProcessing::GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs)
#else
bool MyProcessing::GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs,
                           std::vector<ProcessParameter>& inits)
#endif
{
    ProcessParameter output;
    output.name = "Output";
    output.type = ParameterInt;
    output.intValue = 0;
    inputs.push_back(output);
    ProcessParameter count;
    count.name = "Outputs";
    count.type = ParameterInt;
    outputs.push_back(count);
    return true;
}

std::string MyProcessing::GetComment()
{
    return "Test plug-in of " + VezivovIDU::Utility::GetSystemName();
}

#ifdef QUORIX_PROCESSING_408
void MyProcessing::Init() {}
#else
void MyProcessing::Init(std::vector<ProcessParameter>& inits) {}
#endif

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
