#pragma once

#include "plugin-api/ProcessParameter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class JsonValue;
class Log;

// The common base of the two plug-in managers (Processing, Communication): what both keep
// of their procedures, the facts of the image being processed, and the meaning the host
// gives to reserved parameter names.
//
// Reserved names (Int unless said otherwise):
//   inputs  "DigitalInput<n>"      the state (0 or 1) of digital input n
//           "Quorix.step", "Quorix.processingstep" (item in any case)
//                                  the index of the step being run, -1 for communication
//           String "Quorix.<item>" with item camera, communication, images, processing,
//                                  status, grabbing or data (any case): a compact JSON status
//   outputs "DigitalOutput<n>"     switches digital output n on (value not 0) or off
//           "KvrTrigger"           a value not 0 starts an event video while recording is on
// The number n is one to nine decimal digits and nothing else; any other name is not
// reserved. "Quorix" is the first six characters; the seventh, a point by convention, is
// not checked.
//
// No lock of its own: the automatic inputs and outputs run on the thread that runs the
// plug-in (the camera's process thread or a page thread), like the plug-in call itself.
class PlugInBase
{
  public:
    static constexpr int StepCount = 3;
    // The step index handed to the communication plug-in's reserved step inputs.
    static constexpr int CommunicationStep = -1;

    PlugInBase();
    virtual ~PlugInBase();
    PlugInBase(const PlugInBase&) = delete;
    PlugInBase& operator=(const PlugInBase&) = delete;

    // The names of the procedures that can be chosen for the index in the mode.
    virtual std::vector<std::string> GetProcedureList(int index, int mode) = 0;
    // Replaces procedureLists[index] with the manager's list for the step's mode.
    void RefreshProcedureList(int index, int mode);

    // Fills the reserved input parameters of a list for the step (-1: communication).
    void ApplyAutomaticInputs(std::vector<ProcessParameter>& list, int step);
    // Acts on one reserved output parameter.
    void ApplyAutomaticOutputs(const ProcessParameter& parameter);

    // Records every value of `current` that differs from `previous` at the same position
    // (same name and type) in the change history under prefix + name, and takes it into
    // `previous`. Lists of different length record nothing.
    static void RecordChanges(int group, const std::string& prefix, std::vector<ProcessParameter>& previous,
                              const std::vector<ProcessParameter>& current);

    // The name of a parameter type as lists and messages show it ("Int", "Real", "String";
    // "Unknown" for any other).
    static const char* GetTypeName(int32_t type);

    // The number behind a reserved prefix ("DigitalInput", "DigitalOutput"): only when the
    // rest of the name is one to nine decimal digits; nothing otherwise.
    static std::optional<unsigned int> ReadChannelNumber(const std::string& name, const std::string& prefix);

    // Status objects handed to plug-ins through the reserved String inputs.
    static JsonValue GetCameraStatusJson();
    static JsonValue GetCommunicationStatusJson();
    static JsonValue GetImagesStatusJson();
    static JsonValue GetProcessingStatusJson(int step);
    static JsonValue GetSystemStatusJson();
    JsonValue GetGrabbingStatusJson() const;

  protected:
    Log* log;
    bool loaded = false;
    bool hasWebIcon[StepCount] = {false, false, false};
    std::vector<std::string> procedureLists[StepCount];
    std::string procedureNames[StepCount];
    std::string comments[StepCount];

    // The image being processed, written by the camera's process thread before each
    // plug-in call and read by the automatic inputs.
    uint32_t imageNumber = 0;
    std::chrono::system_clock::time_point imageTime{};
    uint64_t imageTimestamp = 0;

  private:
    // The I/O box's warning about missing inputs or outputs was logged since they were
    // last there: it is logged once, not for every image.
    std::atomic<bool> inputsMissingWarned{false};
    std::atomic<bool> outputsMissingWarned{false};

    // The status text of a reserved String item for the step; nothing for an item that is
    // not one of the seven.
    std::optional<std::string> GetStatusText(const std::string& item, int step) const;
};
