// PinCheck: the sample processing plug-in. It declares digital inputs 0 and 1 and digital
// outputs 0 and 1 and copies the inputs onto the outputs for every image; the host fills
// the inputs from the I/O box and switches the outputs, so a step running it mirrors the
// two inputs onto the two outputs once per processed image. Every image is good.
//
// Built against the public plug-in header alone, in the interface form without init
// lists; it needs nothing but the C++ runtime.

#define QUORIX_PROCESSING_408
#include "ProcessingPlugin.h"

#include <climits>
#include <string>
#include <vector>

namespace
{
constexpr const char* Inputs[] = {"DigitalInput0", "DigitalInput1"};
constexpr const char* Outputs[] = {"DigitalOutput0", "DigitalOutput1"};

ProcessParameter Switch(const char* name)
{
    ProcessParameter parameter;
    parameter.name = name;
    parameter.type = ParameterInt;
    parameter.intValue = 0;
    parameter.intMin = 0;
    parameter.intMax = 1;
    return parameter;
}
} // namespace

MyProcessing::~MyProcessing() = default;

bool MyProcessing::Process(cv::Mat& image, const std::vector<ProcessParameter>& inputs,
                           std::vector<ProcessParameter>& outputs)
{
    int64_t states[2] = {0, 0};
    for (const ProcessParameter& input : inputs)
        for (int i = 0; i < 2; ++i)
            if (input.name == Inputs[i])
                states[i] = input.intValue;
    for (ProcessParameter& output : outputs)
        for (int i = 0; i < 2; ++i)
            if (output.name == Outputs[i] && states[i] >= output.intMin && states[i] <= output.intMax)
            {
                output.type = ParameterInt;
                output.intValue = states[i];
            }
    return true;
}

bool MyProcessing::GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs)
{
    for (const char* name : Inputs)
        inputs.push_back(Switch(name));
    for (const char* name : Outputs)
        outputs.push_back(Switch(name));
    return true;
}

std::string MyProcessing::GetComment()
{
    return "Digital I/O Check<br />Version 2.2 (<span style=\"color:lightgreen\">Release</span>) " +
           std::to_string(sizeof(void*) * CHAR_BIT) + "-bit<br />Quorix sample plug-in, 2026";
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
