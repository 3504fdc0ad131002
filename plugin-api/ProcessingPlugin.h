#pragma once

// Public plug-in header of a C++ processing plug-in.
//
// A processing plug-in is a shared library "lib<name>.so" in the procedure folder. It
// defines the bodies of the operations of MyProcessing below (under this very class
// name) and exports, with C linkage:
//
//   MyProcessing* CreateProcessing();            required
//   void DestroyProcessing(MyProcessing*);       required to be described; used at unload
//   int CheckVersion();                          required: QUORIX_PROCESSING_VERSION
//   ParameterChoices GetInitStrings();           optional: texts of String init parameters
//   ParameterChoices GetInputStrings();          optional: texts of String inputs
//
// The host calls the object only through its virtual operations, in the order declared
// here; the order, the signatures and the two fields are the binary interface.
//
// Version 664 has an init list (Init and GetInfo take it). Version 408 has none: define
// QUORIX_PROCESSING_408 before including this header to build a plug-in of that form.
//
// The plug-in needs nothing but the C++ runtime: the image type is only declared here.
// A plug-in that works on the image includes OpenCV itself.

#include "ProcessParameter.h"

#include <string>
#include <vector>

namespace cv
{
class Mat;
}

#ifdef QUORIX_PROCESSING_408
#define QUORIX_PROCESSING_VERSION 408
#else
#define QUORIX_PROCESSING_VERSION 664
#endif

class MyProcessing
{
  public:
    virtual ~MyProcessing();

    // Called for every image of an active step. The inputs are the step's input list
    // (reserved names filled in by the host, values passed on from the step before); the
    // plug-in overwrites the values of its outputs. True for a good image.
    virtual bool Process(cv::Mat& image, const std::vector<ProcessParameter>& inputs,
                         std::vector<ProcessParameter>& outputs);

    // Appends the plug-in's parameters with their defaults and ranges to the lists.
#ifdef QUORIX_PROCESSING_408
    virtual bool GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs);
#else
    virtual bool GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs,
                         std::vector<ProcessParameter>& inits);
#endif

    // The procedure's description (an HTML fragment).
    virtual std::string GetComment();

    // Problems reported since the host last asked.
    virtual int GetErrorCount()
    {
        return errorCount;
    }
    // The last reported problem; asking clears the count.
    virtual std::string GetErrorMessage()
    {
        errorCount = 0;
        return errorMessage;
    }

#ifdef QUORIX_PROCESSING_408
    virtual void Init();
#else
    virtual void Init(std::vector<ProcessParameter>& inits);
#endif
    virtual void CleanUp();

    // Reports a problem: counts it and keeps its text (only the last text survives).
    virtual void SetErrorMessage(const std::string& message)
    {
        ++errorCount;
        errorMessage = message;
    }

    int errorCount = 0;
    std::string errorMessage;
};
