// A processing step for the benchmark: counts the pixels above a threshold and judges the
// image good when there are any, the same work as the Python module threshold_step.py of
// the benchmark does with NumPy.

#include "ProcessingPlugin.h"

#include <opencv2/core.hpp>

namespace
{
constexpr int64_t DefaultThreshold = 128;
}

MyProcessing::~MyProcessing() = default;

bool MyProcessing::Process(cv::Mat& image, const std::vector<ProcessParameter>& inputs,
                           std::vector<ProcessParameter>& outputs)
{
    int64_t threshold = DefaultThreshold;
    for (const ProcessParameter& input : inputs)
        if (input.name == "threshold")
            threshold = input.intValue;
    const int count = image.empty() ? 0 : cv::countNonZero(image.reshape(1) > static_cast<double>(threshold));
    for (ProcessParameter& output : outputs)
        if (output.name == "Result")
            output.intValue = count > 0 ? 1 : 0;
    return count > 0;
}

bool MyProcessing::GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs,
                           std::vector<ProcessParameter>& inits)
{
    ProcessParameter threshold;
    threshold.name = "threshold";
    threshold.type = ParameterInt;
    threshold.intValue = DefaultThreshold;
    inputs.push_back(threshold);
    ProcessParameter result;
    result.name = "Result";
    result.type = ParameterInt;
    outputs.push_back(result);
    return true;
}

std::string MyProcessing::GetComment()
{
    return "Threshold count (benchmark)";
}

void MyProcessing::Init(std::vector<ProcessParameter>& inits) {}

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
