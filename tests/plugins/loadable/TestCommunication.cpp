// A communication plug-in compiled from the public plug-in headers alone: Pre copies its
// "Value" into the first output and asks for no image, Post counts the good images.
//
// Built with QUORIX_TEST_STEPS it is the plug-in of the manager's tests, named by
// QUORIX_TEST_NAME in the log entries of its life (loaded, CleanUp, destroyed, unloaded):
//   init "Triggers"     the number of trigger checks that answer true; "TriggerThrows" not 0
//                       makes every trigger check throw
//   pre  "Value"        copied into the first entry of the out list (the first enabled
//                       step's inputs); "DigitalOutput0" is set to 1; "Errors" errors are
//                       reported per call
//   post "Seen"         the first entry of the out list (the last enabled step's outputs),
//                       -1 for an empty list; "Throw" 1 throws std::runtime_error("boom"),
//                       2 throws an int
// QUORIX_TEST_NO_TRIGGER leaves out the CheckTrigger export, QUORIX_TEST_VERSION reports
// another interface version.

#include "CommunicationPlugin.h"
#include "VezivovIDU.h"

#include <string>
#include <vector>

#ifndef QUORIX_TEST_STEPS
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
#else
#include <atomic>
#include <stdexcept>

namespace
{
std::atomic<int> triggers{0};
std::atomic<bool> triggerThrows{false};

void Note(const std::string& what)
{
    VezivovIDU::Log::AddMessage(std::string(QUORIX_TEST_NAME) + " " + what);
}

__attribute__((constructor)) void Loaded()
{
    Note("loaded");
}

__attribute__((destructor)) void Unloaded()
{
    Note("unloaded");
}

ProcessParameter Int(const char* name, int64_t value)
{
    ProcessParameter parameter;
    parameter.name = name;
    parameter.type = ParameterInt;
    parameter.intValue = value;
    return parameter;
}

ProcessParameter* Find(std::vector<ProcessParameter>& list, const char* name)
{
    for (ProcessParameter& parameter : list)
        if (parameter.name == name)
            return &parameter;
    return nullptr;
}

int64_t ValueOf(std::vector<ProcessParameter>& list, const char* name)
{
    const ProcessParameter* parameter = Find(list, name);
    return parameter ? parameter->intValue : 0;
}
} // namespace

MyCommunication::~MyCommunication() = default;

bool MyCommunication::Pre(cv::Mat& image, std::vector<ProcessParameter>& pre, std::vector<ProcessParameter>& outputs)
{
    if (!outputs.empty())
        outputs[0].intValue = ValueOf(pre, "Value");
    if (ProcessParameter* output = Find(pre, "DigitalOutput0"))
        output->intValue = 1;
    for (int64_t i = 0; i < ValueOf(pre, "Errors"); ++i)
    {
        errorMessage = "pre error " + std::to_string(i + 1);
        ++errorCount;
    }
    return true;
}

bool MyCommunication::Post(cv::Mat& image, std::vector<ProcessParameter>& post, std::vector<ProcessParameter>& outputs,
                           bool result)
{
    const int64_t mode = ValueOf(post, "Throw");
    if (mode == 1)
        throw std::runtime_error("boom");
    if (mode == 2)
        throw 42;
    if (ProcessParameter* seen = Find(post, "Seen"))
        seen->intValue = outputs.empty() ? -1 : outputs[0].intValue;
    return true;
}

bool MyCommunication::GetInfo(std::vector<ProcessParameter>& init, std::vector<ProcessParameter>& pre,
                              std::vector<ProcessParameter>& post)
{
    init.push_back(Int("Triggers", 0));
    init.push_back(Int("TriggerThrows", 0));
    pre.push_back(Int("Value", 7));
    pre.push_back(Int("DigitalOutput0", 0));
    pre.push_back(Int("Errors", 0));
    post.push_back(Int("Seen", 0));
    post.push_back(Int("Throw", 0));
    return true;
}

std::string MyCommunication::GetComment()
{
    return QUORIX_TEST_NAME;
}

bool MyCommunication::Init(std::vector<ProcessParameter>& init)
{
    triggers = static_cast<int>(ValueOf(init, "Triggers"));
    triggerThrows = ValueOf(init, "TriggerThrows") != 0;
    return true;
}

bool MyCommunication::CleanUp()
{
    Note("CleanUp");
    return true;
}

extern "C" MyCommunication* CreateCommunication()
{
    return new MyCommunication;
}

extern "C" void DestroyCommunication(MyCommunication* object)
{
    Note("destroyed");
    delete object;
}

extern "C" unsigned int CheckVersion()
{
#ifdef QUORIX_TEST_VERSION
    return QUORIX_TEST_VERSION;
#else
    return QUORIX_COMMUNICATION_VERSION;
#endif
}

extern "C" ParameterChoices GetPostStrings()
{
    return {{"Mode", {"fast", "slow"}}};
}

#ifndef QUORIX_TEST_NO_TRIGGER
extern "C" bool CheckTrigger()
{
    if (triggerThrows)
        throw std::logic_error("no trigger today");
    for (int left = triggers.load(); left > 0;)
        if (triggers.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}
#endif
#endif
