#pragma once

// A sandbox root with fresh process-wide objects, the simulated camera library reset, image
// folders for the virtual camera, a processing step whose result and timing the test
// controls, and helpers to wait for the camera's threads and to look at the log.

#include "acquisition/Camera.h"
#include "core/Log.h"
#include "platform/lentix/LentixSimulation.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingBase.h"
#include "settings/Settings.h"
#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// A processing step run by the camera's process thread: it records the image numbers it
// sees, answers `good`, can hold the thread at one image number until released, and can
// run a hook on the process thread.
class TestStep : public ProcessingBase
{
  public:
    TestStep() { available = true; }

    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>&, std::string&) override
    {
        return true;
    }

    bool Process(int, cv::Mat& image, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&) override
    {
        const uint32_t number = Processing::Instance().GetImageNumber();
        std::function<void(uint32_t)> hook;
        {
            std::unique_lock lock(mutex);
            seen.push_back(number);
            lastImage = image.clone();
            if (keepImages)
                kept.push_back({image, image.clone()});
            hook = onImage;
            if (number == holdAt)
            {
                holding = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
                holding = false;
            }
        }
        if (hook)
            hook(number);
        return good;
    }

    // Back to a new step's state: nothing seen, no hook, no hold, answering good.
    void Reset()
    {
        std::lock_guard lock(mutex);
        seen.clear();
        lastImage.release();
        kept.clear();
        keepImages = false;
        onImage = nullptr;
        holdAt = 0;
        released = true;
        holding = false;
        good = true;
    }

    // Holds the process thread at this image number (0: never).
    void HoldAt(uint32_t number)
    {
        std::lock_guard lock(mutex);
        holdAt = number;
        released = false;
    }
    void Release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool WaitHolding(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return holding; });
    }
    std::vector<uint32_t> Seen()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
    cv::Mat LastImage()
    {
        std::lock_guard lock(mutex);
        return lastImage.clone();
    }
    // Keeps every image it is handed (sharing its pixels) with a copy made at the time.
    void KeepImages()
    {
        std::lock_guard lock(mutex);
        keepImages = true;
    }
    // The kept images whose pixels are no longer those they had when they were handed over.
    int ChangedKeptImages()
    {
        std::lock_guard lock(mutex);
        int changed = 0;
        for (const auto& [image, copy] : kept)
            changed += cv::norm(image, copy, cv::NORM_INF) != 0.0 ? 1 : 0;
        return changed;
    }
    size_t KeptImageCount()
    {
        std::lock_guard lock(mutex);
        return kept.size();
    }
    void OnImage(std::function<void(uint32_t)> hook)
    {
        std::lock_guard lock(mutex);
        onImage = std::move(hook);
    }

    std::atomic<bool> good{true};

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> seen;
    cv::Mat lastImage;
    bool keepImages = false;
    std::vector<std::pair<cv::Mat, cv::Mat>> kept;
    std::function<void(uint32_t)> onImage;
    uint32_t holdAt = 0;
    bool released = true;
    bool holding = false;
};

// The step lives as long as the process (the camera's threads may outlive a test body).
inline TestStep& TheTestStep()
{
    static TestStep* step = new TestStep;
    return *step;
}

class CameraFixture : public ::testing::Test, protected LogProbe
{
  protected:
    CameraFixture()
    {
        Lentix::Simulation::Reset();
        TheTestStep().Reset();
        Log::Instance().Clear();
        settings.directoryImage.value = imageRoot;
        std::filesystem::create_directories(imageRoot);
    }

    ~CameraFixture() override
    {
        TheTestStep().Release();
        if (Camera::Exists())
            Camera::Instance().Stop();
    }

    // `count` images of width x height in the folder `name` below the image folder; grey
    // images have the value 10 * (i + 1), colour ones the BGR value `colour`.
    void MakeImages(const std::string& name, int count, int width, int height, bool color = false,
                    cv::Scalar colour = cv::Scalar(50, 100, 200)) const
    {
        const std::string folder = imageRoot + "/" + name;
        std::filesystem::create_directories(folder);
        for (int i = 0; i < count; ++i)
        {
            const cv::Mat image = color ? cv::Mat(height, width, CV_8UC3, colour)
                                        : cv::Mat(height, width, CV_8UC1, cv::Scalar(10 * (i + 1)));
            char file[64];
            snprintf(file, sizeof file, "/image%03d.png", i);
            cv::imwrite(folder + file, image);
        }
    }

    // The virtual camera replays the folder `name`.
    void UseVirtualCamera(const std::string& name)
    {
        camera.isVirtual.value = true;
        camera.virtualSensorPath.value = name;
    }

    // A virtual camera on `count` grey images of 64 x 48.
    void UseSmallVirtualCamera(int count = 4)
    {
        MakeImages("small", count, 64, 48);
        UseVirtualCamera("small");
    }

    // Processing step 0 runs the test step.
    void UseTestStep()
    {
        Processing& processing = Processing::Instance();
        processing.SetBackEnd(1, &TheTestStep());
        settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[0].active = true;
        ASSERT_TRUE(processing.SetProcedure(0, "TestStep", true));
    }

    // Software trigger: one image per trigger request.
    void UseSoftwareTrigger() { camera.triggerMode.SetUnchecked(LX_TRIGGER_SOFTWARE); }

    template <typename Predicate> static bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!predicate())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Asks for one image and waits until the grabber has numbered it.
    static bool Trigger(uint32_t expectedNumber)
    {
        Camera& controller = Camera::Instance();
        controller.RequestTrigger();
        return WaitFor([&] { return controller.GetImageNumber() >= expectedNumber; });
    }
    static bool WaitProcessed(uint32_t number)
    {
        return WaitFor([&] { return Camera::Instance().GetLastProcessedImage() >= number; });
    }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    Settings& settings = Settings::Instance();
    SettingsCamera& camera = settings.camera;
    const std::string imageRoot = sandbox.Path() + "images";
};
