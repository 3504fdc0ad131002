// The binary form the public headers promise plug-ins: the virtual operations of the
// plug-in classes in their slots, the fields behind the table pointer, and plug-ins of
// both processing interface versions and a communication plug-in that the host opens.

#include "PlugInFixture.h"

#include "plugin-api/CommunicationPlugin.h"
#include "plugin-api/ProcessingPlugin.h"

#include <dlfcn.h>

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The table slot of a virtual operation: a pointer to a virtual member holds one plus the
// byte offset of its slot.
template <typename Member> size_t Slot(Member member)
{
    struct
    {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } raw;
    static_assert(sizeof raw == sizeof member);
    std::memcpy(&raw, &member, sizeof raw);
    return (raw.pointer - 1) / sizeof(void*);
}

TEST(PlugInHeaders, ProcessingOperationsSitInTheirSlots)
{
    EXPECT_EQ(Slot(&MyProcessing::Process), 2u);
    EXPECT_EQ(Slot(&MyProcessing::GetInfo), 3u);
    EXPECT_EQ(Slot(&MyProcessing::GetComment), 4u);
    EXPECT_EQ(Slot(&MyProcessing::GetErrorCount), 5u);
    EXPECT_EQ(Slot(&MyProcessing::GetErrorMessage), 6u);
    EXPECT_EQ(Slot(&MyProcessing::Init), 7u);
    EXPECT_EQ(Slot(&MyProcessing::CleanUp), 8u);
    EXPECT_EQ(Slot(&MyProcessing::SetErrorMessage), 9u);
}

TEST(PlugInHeaders, CommunicationOperationsSitInTheirSlots)
{
    EXPECT_EQ(Slot(&MyCommunication::Pre), 2u);
    EXPECT_EQ(Slot(&MyCommunication::Post), 3u);
    EXPECT_EQ(Slot(&MyCommunication::GetInfo), 4u);
    EXPECT_EQ(Slot(&MyCommunication::GetComment), 5u);
    EXPECT_EQ(Slot(&MyCommunication::GetErrorCount), 6u);
    EXPECT_EQ(Slot(&MyCommunication::GetErrorMessage), 7u);
    EXPECT_EQ(Slot(&MyCommunication::Init), 8u);
    EXPECT_EQ(Slot(&MyCommunication::CleanUp), 9u);
}

TEST(PlugInHeaders, TheErrorFieldsFollowTheTablePointer)
{
    // Offsets of a class with virtual operations, taken from a pointer to member.
    const auto offset = [](auto member)
    {
        ptrdiff_t value = 0;
        std::memcpy(&value, &member, sizeof value);
        return value;
    };
    EXPECT_EQ(offset(&MyProcessing::errorCount), 8);
    EXPECT_EQ(offset(&MyProcessing::errorMessage), 16);
    EXPECT_EQ(offset(&MyCommunication::errorCount), 8);
    EXPECT_EQ(offset(&MyCommunication::errorMessage), 16);
    EXPECT_EQ(QUORIX_PROCESSING_VERSION, 664);
    EXPECT_EQ(QUORIX_COMMUNICATION_VERSION, 664u);
}

// A plug-in library, closed again at the end of the test.
class Library
{
  public:
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    template <typename F> F* Find(const char* name) const { return reinterpret_cast<F*>(dlsym(handle, name)); }
    void* handle;
};

TEST(PlugInHeaders, TheOlderFormReportsItsVersion)
{
    Library library(QUORIX_TEST_PLUGIN_408);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_NE(library.Find<int()>("CheckVersion"), nullptr);
    EXPECT_EQ(library.Find<int()>("CheckVersion")(), 408);
}

using CommunicationPlugInFixture = PlugInFixture;

TEST_F(CommunicationPlugInFixture, ACommunicationPlugInOfThePublicHeadersRunsThroughItsSlots)
{
    Library library(QUORIX_TEST_COMMUNICATION);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_EQ(library.Find<unsigned int()>("CheckVersion")(), 664u);
    const auto trigger = library.Find<bool()>("CheckTrigger");
    ASSERT_NE(trigger, nullptr);

    MyCommunication* plugIn = library.Find<MyCommunication*()>("CreateCommunication")();
    ASSERT_NE(plugIn, nullptr);
    std::vector<ProcessParameter> init, pre, post;
    EXPECT_TRUE(plugIn->GetInfo(init, pre, post));
    EXPECT_EQ(plugIn->GetComment(), "Test communication");
    plugIn->Init(init);
    EXPECT_EQ(CountLogExact("Test communication initialised", LogType::Message), 1);
    EXPECT_EQ(plugIn->GetErrorCount(), 0);

    cv::Mat image;
    std::vector<ProcessParameter> outputs = {IntParameter("Threshold", 0)};
    pre[0].intValue = 17;
    EXPECT_FALSE(plugIn->Pre(image, pre, outputs));
    EXPECT_EQ(outputs[0].intValue, 17);
    EXPECT_FALSE(trigger());
    EXPECT_TRUE(plugIn->Post(image, post, outputs, true));
    EXPECT_EQ(post[0].intValue, 1);
    EXPECT_TRUE(trigger());

    std::vector<ProcessParameter> unexpected = {IntParameter("Port", 1)};
    plugIn->Init(unexpected);
    EXPECT_EQ(plugIn->GetErrorCount(), 1);
    EXPECT_EQ(plugIn->GetErrorMessage(), "no init parameters expected");
    EXPECT_EQ(plugIn->GetErrorCount(), 0);
    EXPECT_TRUE(plugIn->CleanUp());
    library.Find<void(MyCommunication*)>("DestroyCommunication")(plugIn);
}
} // namespace
