// A plug-in built from the public headers alone, opened as the host opens plug-ins: it
// binds to the functions the program exports when it is opened and calls back through
// them.

#include "PlugInFixture.h"

#include "plugin-api/ProcessingPlugin.h"

#include <dlfcn.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace Sim = PKR::Simulation;

namespace
{
// The plug-in library, closed again at the end of the test.
class OpenedLibrary
{
  public:
    explicit OpenedLibrary(int mode) : handle(dlopen(QUORIX_TEST_PLUGIN, mode)) {}
    ~OpenedLibrary()
    {
        if (handle)
            dlclose(handle);
    }
    OpenedLibrary(const OpenedLibrary&) = delete;
    OpenedLibrary& operator=(const OpenedLibrary&) = delete;

    template <typename F> F* Find(const char* name) const { return reinterpret_cast<F*>(dlsym(handle, name)); }

    void* handle;
};

using PlugInLoadFixture = PlugInFixture;

TEST_F(PlugInLoadFixture, APlugInOfThePublicHeadersBindsToTheProgramWhenOpened)
{
    // Binding every symbol now fails the open when the program lacks one the plug-in uses.
    OpenedLibrary library(RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library.handle, nullptr) << dlerror();

    const auto create = library.Find<MyProcessing*()>("CreateProcessing");
    const auto destroy = library.Find<void(MyProcessing*)>("DestroyProcessing");
    const auto version = library.Find<int()>("CheckVersion");
    ASSERT_TRUE(create && destroy && version);
    EXPECT_EQ(version(), 664);

    Box();
    Settings::Instance().systemName.value = "Line 9";
    MyProcessing* plugIn = create();
    ASSERT_NE(plugIn, nullptr);
    std::vector<ProcessParameter> inputs, outputs, inits;
    EXPECT_TRUE(plugIn->GetInfo(inputs, outputs, inits));
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(plugIn->GetComment(), "Test plug-in of Line 9");

    inputs[0].intValue = 9;
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(3));
    EXPECT_TRUE(plugIn->Process(image, inputs, outputs));
    EXPECT_EQ(Sim::GetOutputs(), 1u << 1) << "output 9 of 8";
    EXPECT_EQ(outputs[0].intValue, 8);
    EXPECT_EQ(CountLogExact("Test plug-in <Process> with 1 inputs", LogType::Error), 1) << AllLogText();
    EXPECT_EQ(image.at<uint8_t>(0, 0), 3) << "no image in the rings";
    EXPECT_EQ(plugIn->GetErrorCount(), 0);
    destroy(plugIn);
}

TEST_F(PlugInLoadFixture, APlugInReportsItsProblemsThroughTheInlineErrorMembers)
{
    UseBox(R"({"outputs": 0})");
    Box();
    OpenedLibrary library(RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    MyProcessing* plugIn = library.Find<MyProcessing*()>("CreateProcessing")();
    std::vector<ProcessParameter> inputs, outputs, inits;
    plugIn->GetInfo(inputs, outputs, inits);
    cv::Mat image;
    EXPECT_FALSE(plugIn->Process(image, inputs, outputs));
    EXPECT_FALSE(plugIn->Process(image, inputs, outputs));
    EXPECT_EQ(plugIn->GetErrorCount(), 2);
    EXPECT_EQ(plugIn->GetErrorMessage(), "no output");
    EXPECT_EQ(plugIn->GetErrorCount(), 0);
    library.Find<void(MyProcessing*)>("DestroyProcessing")(plugIn);
}
} // namespace
