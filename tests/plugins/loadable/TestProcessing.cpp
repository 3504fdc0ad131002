// A processing plug-in compiled from the public plug-in headers alone. It calls back
// into the program that loaded it: it logs, switches a digital output and asks the image
// rings, passing the image on without knowing its type. Built in the forms of both
// interface versions (QUORIX_PROCESSING_408 for the one without init lists).
//
// Variants by defines, each a library of its own:
//   QUORIX_TEST_STEPS        a step of a chain: inputs "Good" (the verdict) and "Errors"
//                            (that many SetErrorMessage calls, "error 1", "error 2", ...),
//                            output "Ran" (the number of Process calls), no call-backs;
//                            exports GetInputStrings ("Good": "0", "1")
//   QUORIX_TEST_THROW_STD    Process throws std::runtime_error("broken image")
//   QUORIX_TEST_THROW_OTHER  Process throws an int
//   QUORIX_TEST_VERSION=n    CheckVersion answers n
//   QUORIX_TEST_NO_DESTROY   no DestroyProcessing export; CreateProcessing hands out one
//                            static object

#include "ProcessingPlugin.h"
#include "VezivovIDU.h"

#include <stdexcept>
#include <string>
#include <vector>

#ifdef QUORIX_TEST_STEPS
namespace
{
int64_t processCalls = 0;
}
#endif

MyProcessing::~MyProcessing() = default;

bool MyProcessing::Process(cv::Mat& image, const std::vector<ProcessParameter>& inputs,
                           std::vector<ProcessParameter>& outputs)
{
#if defined(QUORIX_TEST_THROW_STD)
    throw std::runtime_error("broken image");
#elif defined(QUORIX_TEST_THROW_OTHER)
    throw 42;
#elif defined(QUORIX_TEST_STEPS)
    bool good = true;
    for (const ProcessParameter& input : inputs)
    {
        if (input.name == "Good")
            good = input.intValue != 0;
        else if (input.name == "Errors")
            for (int64_t i = 1; i <= input.intValue; ++i)
                SetErrorMessage("error " + std::to_string(i));
    }
    ++processCalls;
    for (ProcessParameter& result : outputs)
        if (result.name == "Ran")
            result.intValue = processCalls;
    return good;
#endif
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
#ifdef QUORIX_TEST_STEPS
    ProcessParameter good;
    good.name = "Good";
    good.type = ParameterInt;
    good.intValue = 1;
    inputs.push_back(good);
    ProcessParameter errors = good;
    errors.name = "Errors";
    errors.intValue = 0;
    inputs.push_back(errors);
    ProcessParameter ran = errors;
    ran.name = "Ran";
    outputs.push_back(ran);
    return true;
#endif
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

#ifdef QUORIX_TEST_STEPS
extern "C" ParameterChoices GetInputStrings()
{
    return {{"Good", {"0", "1"}}};
}
#endif

extern "C" MyProcessing* CreateProcessing()
{
#ifdef QUORIX_TEST_NO_DESTROY
    static MyProcessing object;
    object.errorCount = 0;
    return &object;
#else
    return new MyProcessing;
#endif
}

#ifndef QUORIX_TEST_NO_DESTROY
extern "C" void DestroyProcessing(MyProcessing* object)
{
    delete object;
}
#endif

extern "C" int CheckVersion()
{
#ifdef QUORIX_TEST_VERSION
    return QUORIX_TEST_VERSION;
#else
    return QUORIX_PROCESSING_VERSION;
#endif
}
