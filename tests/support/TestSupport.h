#pragma once

#include "core/ProgramTable.h"

#include <string>
#include <vector>

// A private system root for one test: a fresh folder under the temporary directory,
// made the system root for as long as the object lives, then removed.
class SandboxRoot
{
  public:
    SandboxRoot();
    ~SandboxRoot();
    SandboxRoot(const SandboxRoot&) = delete;
    SandboxRoot& operator=(const SandboxRoot&) = delete;

    // The root folder, ending with "/".
    const std::string& Path() const { return root; }

    // Where an absolute system path lands inside the sandbox.
    std::string Resolve(const std::string& absolutePath) const;

    // Writes a file (making its folders) at an absolute system path inside the sandbox.
    void WriteFile(const std::string& absolutePath, const std::string& content, int mode = 0644) const;
    std::string ReadFile(const std::string& absolutePath) const;
    bool Exists(const std::string& absolutePath) const;

    // Lets the sandbox's /proc show the machine's real processes (a link to /proc); for
    // tests of code that identifies processes, such as the root helper's peer check.
    void ShowRealProcesses() const;

    // Puts a stub script in place of a program of the table. The stub appends its
    // arguments (one per line, then a line "--") to a record file, prints `output`
    // and exits with `exitCode`. `extraScript` runs before the exit (bash).
    void StubProgram(Program program, const std::string& output = {}, int exitCode = 0,
                     const std::string& extraScript = {}) const;

    // The calls a stub has recorded, each as its argument list.
    std::vector<std::vector<std::string>> StubCalls(Program program) const;

  private:
    std::string root;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The names of the entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> FilesIn(const std::string& folder);
