/*
 * Gives a test a temporary folder as its system root and fills it with files and stub programs.
 * The constructor makes the folder and points SystemRoot at it, and Resolve maps system paths into
 * it for the other methods. StubProgram writes a script that appends to a record under
 * /stub-calls, which StubCalls parses back.
 */
#include "support/TestSupport.h"

#include "core/SystemRoot.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

SandboxRoot::SandboxRoot()
{
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quorix-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // The program drops root rights to an unprivileged user once it runs; that user
    // must still reach the sandbox (mkdtemp makes the folder 0700).
    chmod(pattern.c_str(), 0755);
    root = pattern + "/";
    SystemRoot::Set(root);
    ProgramTable::ClearOverrides();
}

SandboxRoot::~SandboxRoot()
{
    SystemRoot::Set("/");
    ProgramTable::ClearOverrides();
    std::error_code ignored;
    // With an error code a failed removal does not throw out of the destructor. Symbolic links are
    // removed, not followed, so a link to /proc is not entered.
    fs::remove_all(root, ignored);
}

std::string SandboxRoot::Resolve(const std::string& absolutePath) const
{
    if (!absolutePath.empty() && absolutePath.front() == '/')
        return root + absolutePath.substr(1);
    return root + absolutePath;
}

void SandboxRoot::ShowRealProcesses() const
{
    std::error_code ignored;
    fs::create_symlink("/proc", root + "proc", ignored);
}

void SandboxRoot::WriteFile(const std::string& absolutePath, const std::string& content, int mode) const
{
    std::string path = Resolve(absolutePath);
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner block closes the stream, so the content is written out and a script can be
        // executed once WriteFile returns.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string SandboxRoot::ReadFile(const std::string& absolutePath) const
{
    return ReadWholeFile(Resolve(absolutePath));
}

bool SandboxRoot::Exists(const std::string& absolutePath) const
{
    return fs::exists(Resolve(absolutePath));
}

void SandboxRoot::StubProgram(Program program, const std::string& output, int exitCode,
                              const std::string& extraScript) const
{
    std::string record = Resolve(std::string("/stub-calls/") + ProgramTable::Name(program));
    fs::create_directories(fs::path(record).parent_path());
    std::ostringstream script;
    // A call with the arguments "a" and "b c" appends the three lines "a", "b c" and "--".
    script << "#!/bin/bash\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record << "'\n"
           << "echo -- >> '" << record << "'\n";
    if (!output.empty())
    {
        // The quoted delimiter keeps bash from expanding anything in the output; the closing one
        // needs a line of its own, hence the newline added below.
        script << "cat <<'QUORIX_STUB_EOF'\n" << output;
        if (output.back() != '\n')
            script << '\n';
        script << "QUORIX_STUB_EOF\n";
    }
    script << extraScript << "\nexit " << exitCode << "\n";
    WriteFile(ProgramTable::DevicePath(program), script.str(), 0755);
}

std::vector<std::vector<std::string>> SandboxRoot::StubCalls(Program program) const
{
    std::vector<std::vector<std::string>> calls;
    // A stub that was not called has no record file, which reads as empty and gives no calls.
    std::istringstream in(ReadFile(std::string("/stub-calls/") + ProgramTable::Name(program)));
    std::vector<std::string> current;
    std::string line;
    while (std::getline(in, line))
    {
        if (line == "--")
        {
            // A call without arguments is kept as an empty list.
            calls.push_back(current);
            current.clear();
        }
        else
            current.push_back(line);
    }
    return calls;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}
