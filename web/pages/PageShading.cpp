/*
 * Switches the camera for a while to a full-width strip without rectification, so that the column
 * gains can be calculated, and puts the operator's settings back afterwards. ShadingStartLive
 * saves and replaces the settings; EndLiveLocked, or OnCameraStart when someone else starts the
 * camera, restores them through RestoreLocked. The watcher thread ends a view nobody has used in
 * time. Locks are taken in the order stateLock, camera control lock, viewLock, settings mutex.
 */
#include "web/pages/PageShading.h"

#include "acquisition/Camera.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"

#include <optional>

namespace
{
// The strip of the live view: the sensor's full width and this many rows.
constexpr int StripBottom = 256;

std::string Result(bool result)
{
    JsonValue reply;
    reply["result"] = result;
    return reply.ToString();
}
} // namespace

PageShading::PageShading(std::chrono::milliseconds staleAfter) : camera(&Camera::Instance()), staleAfter(staleAfter)
{
    const auto add = [this](const char* route, std::string (PageShading::*handler)(const std::string&))
    {
        AddResource(
            route, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
            WebHeaderJson);
    };
    add("^/ShadingStartLive$", &PageShading::ShadingStartLive);
    add("^/ShadingStopLive$", &PageShading::ShadingStopLive);
    add("^/ShadingCalculate$", &PageShading::ShadingCalculate);
    add("^/ShadingClear$", &PageShading::ShadingClear);
    camera->SetStartHook(this, [this] { OnCameraStart(); });
    watcher = std::thread([this] { Watch(); });
}

PageShading::~PageShading()
{
    // The hook goes first, so that no later camera start calls into a page that is being
    // destroyed.
    camera->ClearStartHook(this);
    {
        MutexLock lock(stateLock);
        ending = true;
        // A view still open here would otherwise leave the strip settings behind in the shared
        // settings.
        EndLiveLocked();
    }
    stateChanged.notify_all();
    watcher.join();
}

bool PageShading::IsLive()
{
    MutexLock view(viewLock);
    return live;
}

std::string PageShading::ShadingStartLive(const std::string&)
{
    MutexLock lock(stateLock);
    // Held from saving the settings until the camera runs, so that no foreign start can slip in
    // and end the view half-way.
    RecursiveMutexLock control(camera->ControlLock());
    SettingsCamera& s = settings->camera;
    {
        MutexLock view(viewLock);
        RecursiveMutexLock settingsLock(settings->Mutex());
        // A second start keeps what the first one saved: the strip is not what the
        // operator had before.
        if (!live)
        {
            savedAoiLeft = s.aoiLeft.Value();
            savedAoiRight = s.aoiRight.Value();
            savedAoiTop = s.aoiTop.Value();
            savedAoiBottom = s.aoiBottom.Value();
            savedRectificationUse = s.rectificationUse.value;
            savedUseCommunication = settings->io.useCommunication.value;
            savedUseProcessing = settings->useProcessing.value;
            savedTriggerMode = s.triggerMode.Value();
        }
        s.aoiLeft.SetUnchecked(0);
        s.aoiTop.SetUnchecked(0);
        // The right edge is the last column, not the width: a sensor 4096 columns wide gets 0 to
        // 4095.
        s.aoiRight.SetUnchecked(camera->GetSensorWidth() - 1);
        s.aoiBottom.SetUnchecked(StripBottom);
        s.rectificationUse.value = false;
        if (s.triggerMode.Value() == LX_TRIGGER_SOFTWARE)
            s.triggerMode.SetUnchecked(LX_TRIGGER_FREE_RUN);
        settings->io.useCommunication.value = false;
        settings->useProcessing.value = false;
        live = true;
        // camera->Start() below calls OnCameraStart, which would undo the strip without this flag.
        // That hook takes viewLock itself, so the lock must be released before the start.
        ownStart = true;
    }
    lastUse = std::chrono::steady_clock::now();
    camera->AlignAoi();
    camera->Start();
    {
        MutexLock view(viewLock);
        ownStart = false;
    }
    camera->PrepareShading();
    // The watcher may be in its wait for an idle page; waking it makes it wait for this view's
    // deadline instead.
    stateChanged.notify_all();
    return EmptyJsonObject;
}

void PageShading::EndLiveLocked()
{
    // Spares the wait for the control lock when there is no view to end.
    if (!IsLive())
        return;
    RecursiveMutexLock control(camera->ControlLock());
    // Under the control lock no start can end the view in between.
    if (!IsLive())
        return;
    camera->Stop();
    {
        MutexLock view(viewLock);
        RestoreLocked();
    }
    camera->AlignAoi();
}

void PageShading::RestoreLocked()
{
    SettingsCamera& s = settings->camera;
    RecursiveMutexLock settingsLock(settings->Mutex());
    s.aoiLeft.SetUnchecked(savedAoiLeft);
    s.aoiRight.SetUnchecked(savedAoiRight);
    s.aoiTop.SetUnchecked(savedAoiTop);
    s.aoiBottom.SetUnchecked(savedAoiBottom);
    s.rectificationUse.value = savedRectificationUse;
    s.triggerMode.SetUnchecked(static_cast<eLX_TRIGGER_MODE>(savedTriggerMode));
    settings->io.useCommunication.value = savedUseCommunication;
    settings->useProcessing.value = savedUseProcessing;
    live = false;
}

// Runs with the control lock held by the starting thread, so it must not take stateLock: the
// routes take the two the other way round and both threads could block for good.
void PageShading::OnCameraStart()
{
    {
        MutexLock view(viewLock);
        if (!live || ownStart)
            return;
        RestoreLocked();
    }
    camera->AlignAoi();
}

std::string PageShading::ShadingStopLive(const std::string&)
{
    MutexLock lock(stateLock);
    EndLiveLocked();
    return EmptyJsonObject;
}

std::string PageShading::ShadingCalculate(const std::string& content)
{
    const RequestBody body(content, "/ShadingCalculate");
    const std::optional<int> top = body.Integer<int>("top");
    const std::optional<int> bottom = body.Integer<int>("bottom");
    MutexLock lock(stateLock);
    lastUse = std::chrono::steady_clock::now();
    // A missing bound skips the calculation and counts as a failure.
    const bool result = top && bottom && camera->CalculateShading(*top, *bottom);
    // A failed calculation ends the view: the camera gets its own settings back.
    if (!result)
        EndLiveLocked();
    return Result(result);
}

std::string PageShading::ShadingClear(const std::string&)
{
    return Result(camera->ClearShading());
}

void PageShading::Watch()
{
    UniqueLock lock(stateLock);
    while (!ending)
    {
        if (!IsLive())
        {
            lock.WaitFor(stateChanged, std::chrono::seconds(60));
            continue;
        }
        // Computed anew in each round, since a calculation moves lastUse without a wake-up. With
        // ten minutes allowed, a start at 0 and a calculation at 4, the watcher wakes at 10, finds
        // the deadline at 14 and waits again.
        const auto deadline = lastUse + staleAfter;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            EndLiveLocked();
            continue;
        }
        lock.WaitUntil(stateChanged, deadline);
    }
}
