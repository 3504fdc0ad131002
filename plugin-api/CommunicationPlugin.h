#pragma once

// Public plug-in header of a C++ communication plug-in.
//
// A communication plug-in is a shared library "lib<name>.so" in the communication folder.
// It defines the bodies of the operations of MyCommunication below (under this very class
// name) and exports, with C linkage:
//
//   MyCommunication* CreateCommunication();         required
//   void DestroyCommunication(MyCommunication*);    required to be described; used at unload
//   unsigned int CheckVersion();                    required: QUORIX_COMMUNICATION_VERSION
//   bool CheckTrigger();                            optional: true asks for one image
//   ParameterChoices GetInitStrings();              optional
//   ParameterChoices GetPreStrings();               optional
//   ParameterChoices GetPostStrings();              optional
//
// The host calls the object only through its virtual operations, in the order declared
// here; the order, the signatures and the two fields are the binary interface. The
// results of Init and CleanUp are not used.
//
// The plug-in needs nothing but the C++ runtime: the image type is only declared here.

#include "ProcessParameter.h"

#include <string>
#include <vector>

namespace cv
{
class Mat;
}

#define QUORIX_COMMUNICATION_VERSION 664u

class MyCommunication
{
  public:
    virtual ~MyCommunication();

    // Before the processing steps: the pre list, and the input list of the first active
    // step to write into. False skips the processing steps for this image.
    virtual bool Pre(cv::Mat& image, std::vector<ProcessParameter>& pre, std::vector<ProcessParameter>& outputs);

    // After the processing steps: the post list, the output list of the last active step
    // and the image's result.
    virtual bool Post(cv::Mat& image, std::vector<ProcessParameter>& post, std::vector<ProcessParameter>& outputs,
                      bool result);

    // Appends the plug-in's parameters with their defaults and ranges to the lists.
    virtual bool GetInfo(std::vector<ProcessParameter>& init, std::vector<ProcessParameter>& pre,
                         std::vector<ProcessParameter>& post);

    // The plug-in's description (an HTML fragment).
    virtual std::string GetComment();

    // Problems reported since the host last asked.
    virtual int GetErrorCount() { return errorCount; }
    // The last reported problem; asking clears the count.
    virtual std::string GetErrorMessage()
    {
        errorCount = 0;
        return errorMessage;
    }

    virtual bool Init(std::vector<ProcessParameter>& init);
    virtual bool CleanUp();

    // A plug-in reports a problem by storing its text and counting it.
    int errorCount = 0;
    std::string errorMessage;
};
