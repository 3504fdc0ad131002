// A communication plug-in compiled from the public plug-in headers alone: Pre copies its
// "Value" into the first output and asks for no image, Post counts the good images.

#include "CommunicationPlugin.h"
#include "VezivovIDU.h"

#include <string>
#include <vector>

namespace
{
int goodImages = 0;
}

MyCommunication::~MyCommunication() = default;

bool MyCommunication::Pre(cv::Mat& image, std::vector<ProcessParameter>& pre, std::vector<ProcessParameter>& outputs)
{
    if (!pre.empty() && !outputs.empty())
        outputs[0].intValue = pre[0].intValue;
    return false;
}

bool MyCommunication::Post(cv::Mat& image, std::vector<ProcessParameter>& post, std::vector<ProcessParameter>& outputs,
                           bool result)
{
    if (result)
        ++goodImages;
    if (!post.empty())
        post[0].intValue = goodImages;
    return true;
}

bool MyCommunication::GetInfo(std::vector<ProcessParameter>& init, std::vector<ProcessParameter>& pre,
                              std::vector<ProcessParameter>& post)
{
    ProcessParameter value;
    value.name = "Value";
    value.type = ParameterInt;
    pre.push_back(value);
    ProcessParameter good;
    good.name = "Good";
    good.type = ParameterInt;
    post.push_back(good);
    return true;
}

std::string MyCommunication::GetComment()
{
    return "Test communication";
}

bool MyCommunication::Init(std::vector<ProcessParameter>& init)
{
    goodImages = 0;
    if (!init.empty())
    {
        errorMessage = "no init parameters expected";
        ++errorCount;
    }
    VezivovIDU::Log::AddMessage("Test communication initialised");
    return true;
}

bool MyCommunication::CleanUp()
{
    return true;
}

extern "C" MyCommunication* CreateCommunication()
{
    return new MyCommunication;
}

extern "C" void DestroyCommunication(MyCommunication* object)
{
    delete object;
}

extern "C" unsigned int CheckVersion()
{
    return QUORIX_COMMUNICATION_VERSION;
}

extern "C" bool CheckTrigger()
{
    return goodImages > 0;
}
