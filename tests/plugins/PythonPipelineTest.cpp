/*
 * Runs the camera's own threads with real Python modules and reads the outcome from counters, the
 * stored image and variables inside the modules. A test writes its images and module files first,
 * then selects the Python mode and loads the modules, and starts grabbing last. The fixture leaves
 * the interpreter lock free: a test takes it in short scopes, itself or through Value(), because
 * the camera's threads need it to call the modules.
 */
#include "PythonFixture.h"

#include "acquisition/Camera.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace
{
namespace fs = std::filesystem;

// The virtual camera in software-trigger mode, triggered by a Python communication module,
// with a Python module in processing step 0 and an RTCC script: everything through the
// camera's own threads.
class PythonPipelineFixture : public PythonFoldersFixture
{
  protected:
    static void CopyFixture(const std::string& name, const std::string& folder)
    {
        fs::create_directories(folder);
        fs::copy_file(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/" + name + ".py",
                      folder + "/" + name + ".py");
    }

    // Images of the grey values 0, 20 and 200, in colour files or grey ones.
    void UseImages(bool colour = false)
    {
        const std::string images = sandbox.Path() + "images";
        fs::create_directories(images + "/small");
        // 0 and 20 lie below the threshold of 30 set in the first test and 200 above it; none
        // equals 55 or 77, the values looked for in the test of the kept images.
        const int greys[] = {0, 20, 200};
        for (int i = 0; i < 3; ++i)
            cv::imwrite(images + "/small/image00" + std::to_string(i) + ".png",
                        cv::Mat(48, 64, colour ? CV_8UC3 : CV_8UC1, cv::Scalar::all(greys[i])));
        settings.directoryImage.value = images;
        settings.camera.isVirtual.value = true;
        settings.camera.virtualSensorPath.value = "small";
        settings.camera.triggerMode.SetUnchecked(LX_TRIGGER_SOFTWARE);
    }

    // The module as the only step, loaded and initialised.
    void UseStep0(const std::string& name)
    {
        // Step 0 is left out of the loop; with the others off, its module alone decides whether an
        // image is good.
        for (int step = 1; step < PlugInBase::StepCount; ++step)
            settings.processing[step].active = false;
        settings.processing[0].mode.SetUnchecked(SettingsBase::Python);
        settings.processing[0].active = true;
        settings.processing[0].procedureName.value = name;
        Processing& processing = Processing::Instance();
        ASSERT_TRUE(processing.SetProcedure(0, name, true)) << AllLogText();
        ASSERT_TRUE(processing.InitStep(0)) << AllLogText();
    }

    Settings& settings = Settings::Instance();
};

TEST_F(PythonPipelineFixture, APythonStepJudgesTheCamerasImagesGoodAndBad)
{
    UseImages();
    CopyFixture("threshold_step", ProcedureFolder());
    CopyFixture("com_signature", settings.io.procedurePath.value);
    CopyFixture("rtcc_probe", settings.directoryRtcc.value);
    Box();

    UseStep0("threshold_step");
    Processing& processing = Processing::Instance();
    // Set after the load, since loading fills the input lists. With 30, the greys 0 and 20 fall on
    // one side and 200 on the other, hence one good and two bad images below.
    processing.inputLists[0][0].intValue = 30;

    settings.io.mode.SetUnchecked(SettingsBase::Python);
    settings.io.useCommunication.value = true;
    Communication& communication = Communication::Instance();
    ASSERT_TRUE(communication.SetProcedure("com_signature")) << AllLogText();
    ASSERT_TRUE(communication.Init()) << AllLogText();

    settings.io.rtccUse.value = true;
    settings.io.rtccFile.value = "rtcc_probe";
    communication.ReloadRtcc();
    ASSERT_TRUE(communication.IsRtccInitialised()) << AllLogText();

    {
        // The import gives back the module already loaded, so its own list is extended. extend()
        // returns None, a valid object; a null result therefore means an exception. The block ends
        // before grabbing starts: were the lock still held, the camera's threads could not call
        // Python.
        PythonSupport::InterpreterLock interpreter;
        PythonReference module(PyImport_ImportModule("com_signature"));
        PythonReference result(PyRun_String("answers.extend([True, True, True])", Py_eval_input,
                                            PyModule_GetDict(module.Get()), PyModule_GetDict(module.Get())));
        ASSERT_TRUE(result) << PythonSupport::GetErrorText();
    }
    ASSERT_TRUE(GrabUntil(3)) << AllLogText();
    Camera& camera = Camera::Instance();
    camera.Stop();

    EXPECT_EQ(processing.GetGoodCount(), 1) << AllLogText();
    EXPECT_EQ(processing.GetBadCount(), 2);
    // Value() gives the repr of the result, so a number arrives as its digits and a string with
    // its quotes.
    EXPECT_EQ(Value("com_signature", "calls.count('Post')"), "4") << "the trial call and one per image";
    EXPECT_EQ(Value("rtcc_probe", "[name for name, _, _ in received][-1]"), "'FinalizeGrabber'")
        << "the camera start ran the script's FinalizeGrabber";
    EXPECT_EQ(Value("rtcc_probe", "received[-1][1]['width']"), std::to_string(camera.GetImageWidth()));
}
// The module is handed the image the camera works on: what it writes is in the stored
// image, and what it keeps of one image is never overwritten by a later one, also after
// the stop (under AddressSanitizer a freed buffer would be a fault).
class KeptImages : public PythonPipelineFixture, public ::testing::WithParamInterface<bool>
{
};

TEST_P(KeptImages, WritesReachTheImageAndKeptPixelsStayThoseOfTheirImage)
{
    const bool colour = GetParam();
    UseImages(colour);
    settings.overlayResults.value = false;
    settings.camera.useRingBuffer.value = true;
    CopyFixture("keep_image", ProcedureFolder());
    CopyFixture("com_mark", settings.io.procedurePath.value);
    UseStep0("keep_image");
    settings.io.mode.SetUnchecked(SettingsBase::Python);
    settings.io.useCommunication.value = true;
    Communication& communication = Communication::Instance();
    ASSERT_TRUE(communication.SetProcedure("com_mark")) << AllLogText();
    ASSERT_TRUE(communication.Init()) << AllLogText();
    constexpr int Images = 7;
    // Value() is used for its effect here and has released the lock again before the camera
    // starts.
    Value("com_mark", "answers.extend([True] * " + std::to_string(Images) + ")");

    ASSERT_TRUE(GrabUntil(Images)) << AllLogText();
    Camera& camera = Camera::Instance();
    cv::Mat stored;
    ASSERT_TRUE(camera.GetGoodImage(0, stored));
    ASSERT_EQ(stored.type(), colour ? CV_8UC3 : CV_8UC1);
    camera.Stop();

    // Pre wrote the first row, the step the last one: the step and Post saw the image
    // Pre changed, and the ring stored what all of them did.
    cv::Mat firstRow = stored.row(0).reshape(1);
    // countNonZero takes one channel only; reshape(1) turns a colour row of 64 pixels into 192
    // values, so each channel is checked, and leaves a grey row at 64.
    cv::Mat lastRow = stored.row(stored.rows - 1).reshape(1);
    EXPECT_EQ(cv::countNonZero(firstRow != 55), 0) << "the communication module's write is in the stored image";
    EXPECT_EQ(cv::countNonZero(lastRow != 77), 0) << "the step's write is in the stored image";
    // rowRange excludes its end: of 48 rows this is 1 to 46. The files hold only 0, 20 or 200, so
    // a 55 or 77 here would be a module's write in the wrong row.
    cv::Mat between = stored.rowRange(1, stored.rows - 1).reshape(1);
    EXPECT_EQ(cv::countNonZero(between == 77) + cv::countNonZero(between == 55), 0);
    // A set with a single tuple means that each recorded Post saw the same three values, whatever
    // the grey of its image.
    EXPECT_EQ(Value("com_mark", "set(seen)"), "{(55, 55, 77)}") << "what Post was handed";

    // The length is checked as well because all() of an empty list is True; 7 images give 6
    // entries.
    EXPECT_EQ(Value("keep_image", "len(intact)"), std::to_string(Images - 1));
    EXPECT_EQ(Value("keep_image", "all(intact)"), "True") << Value("keep_image", "intact");
    // Past the stop the kept pixels are still there, until the module lets go of them.
    EXPECT_EQ(Value("keep_image", "KeptIntact()"), "True");
    // Value() evaluates expressions, and an assignment is none, so the names are cleared through
    // globals().update().
    Value("keep_image", "globals().update(kept=None, expected=None)");
    EXPECT_EQ(Value("keep_image", "kept"), "None");
}

INSTANTIATE_TEST_SUITE_P(PythonPipeline, KeptImages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Colour" : "Mono"; });

TEST_F(PythonPipelineFixture, ACameraStopGoesOnPastAProcessThatDoesNotReturn)
{
    UseImages();
    fs::create_directories(ProcedureFolder());
    // An empty image returns at once, so a call without pixels is not held up. Otherwise the
    // module sets entered and blocks in release.wait(), which gives up the interpreter lock while
    // waiting; that is why Value() can still read entered and set release from this thread.
    std::ofstream(ProcedureFolder() + "/hanging.py") << "import numpy, threading\n"
                                                        "entered = threading.Event()\n"
                                                        "release = threading.Event()\n"
                                                        "def Init() -> None: pass\n"
                                                        "def CleanUp() -> None: pass\n"
                                                        "def Process(image: numpy.ndarray) -> int:\n"
                                                        "    if image.size == 0: return 1\n"
                                                        "    entered.set()\n"
                                                        "    release.wait()\n"
                                                        "    return 1\n";
    CopyFixture("com_signature", settings.io.procedurePath.value);
    UseStep0("hanging");
    Processing::Instance();
    settings.io.mode.SetUnchecked(SettingsBase::Python);
    settings.io.useCommunication.value = true;
    Communication& communication = Communication::Instance();
    ASSERT_TRUE(communication.SetProcedure("com_signature")) << AllLogText();
    ASSERT_TRUE(communication.Init()) << AllLogText();
    {
        PythonSupport::InterpreterLock interpreter;
        PythonReference module(PyImport_ImportModule("com_signature"));
        PythonReference result(PyRun_String("answers.extend([True] * 100)", Py_eval_input,
                                            PyModule_GetDict(module.Get()), PyModule_GetDict(module.Get())));
        ASSERT_TRUE(result) << PythonSupport::GetErrorText();
    }

    Camera& camera = Camera::Instance();
    camera.Start();
    camera.WaitUntilReady();
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Each poll takes and frees the lock. The deadline keeps a camera that never calls Process
    // from blocking the test, and the ASSERT after the loop tells its two ends apart.
    while (Value("hanging", "entered.is_set()") != "True" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Value("hanging", "entered.is_set()"), "True") << AllLogText();

    // The module's call never returns by itself; the stop must not wait for it.
    auto stop = std::async(std::launch::async, [&] { camera.Stop(); });
    // The outcome is noted before the module is released, as the stop could succeed afterwards in
    // either case. The release has to come before stop.wait(), which has no time limit, and both
    // precede the check so that the stopping thread has ended whatever the result.
    const bool stopped = stop.wait_for(30s) == std::future_status::ready;
    Value("hanging", "release.set()");
    stop.wait();
    EXPECT_TRUE(stopped) << "the stop waited for the module" << AllLogText();
    EXPECT_FALSE(camera.IsGrabbing());
}
} // namespace
