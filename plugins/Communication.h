#pragma once

#include "plugins/ProcessParameter.h"

#include <string>
#include <vector>

class CommunicationBase;
class SettingsIo;

// The communication manager: the one plug-in called around every processed image, with
// its init, pre and post parameter lists, and the RTCC script calls. One object per
// process; it reads its mode, RTCC switch and RTCC file from the I/O settings at each use.
//
// No lock of its own: configuration calls are serialised by the callers together with the
// settings (see Settings).
class Communication
{
  public:
    static Communication& Instance();

    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    bool IsCppAvailable() const;
    bool IsPythonAvailable() const;

    // Binds the back end of a plug-in kind (1 C++, 3 Python); null unbinds it. Not owned.
    void SetBackEnd(int mode, CommunicationBase* backEnd);

    // Keeps the current values aside, clears the lists, stores the name and loads the
    // plug-in through the back end of the I/O mode. False for any other mode, a missing
    // back end or a failed load.
    bool SetProcedure(const std::string& name);

    // Runs the plug-in's Init with the init list; false when the back end is unavailable.
    bool Init();

    // A name other than the configured RTCC file means the script's Init must run again.
    void CheckRtccFileChanged(const std::string& fileName);

    // A forced call marks an RTCC Init as pending; once pending, the script's Init runs
    // (when not yet initialised, RTCC is on and the I/O box is present).
    void InitRtcc(bool force);

    bool IsLoaded() const { return loaded; }
    bool IsRtccInitialised() const { return rtccInitialised; }
    static bool IsRtccInitPending() { return rtccInitPending; }
    const std::string& GetProcedureName() const { return procedureName; }

    std::vector<ProcessParameter> initList;
    std::vector<ProcessParameter> preList;
    std::vector<ProcessParameter> postList;

    std::vector<ProcessParameter> previousInitList;
    std::vector<ProcessParameter> previousPreList;
    std::vector<ProcessParameter> previousPostList;

  private:
    Communication();

    CommunicationBase* GetBackEnd() const;
    bool IsIoBoxUsable() const;

    SettingsIo& io;
    CommunicationBase* cpp = nullptr;
    CommunicationBase* python = nullptr;

    std::string procedureName;
    std::string comment;
    bool loaded = false;
    bool rtccInitialised = false;
    // Process-wide: set by the first forced RTCC Init and never cleared.
    static inline bool rtccInitPending = false;
};
