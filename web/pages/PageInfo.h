#pragma once

#include "web/server/WebPage.h"

#include <string>
#include <vector>

class JsonValue;

namespace Http
{
class Request;
}

// The back end of the information dialog and the same facts as a document for machines:
// storage, memory, processor, board, network, the versions of the program and of the
// libraries it uses, and the features it has; the licence texts of what this build of the
// program holds and links; and the change log.
//
// The licence list is that of the build: the Debian packages the program links (their
// copyright files below /usr/share/doc through the system root) and the browser libraries
// embedded in it (their licence files, which the build copies into the folder "licenses"
// beside the program). Nothing is kept between requests.
class PageInfo : public WebPage
{
  public:
    static constexpr const char* NoCopyright = "No copyright information";

    PageInfo();

    // The Debian packages the program links, as the build names them.
    static std::vector<std::string> GetLinkedPackages();
    // The embedded libraries with a licence file: the names of the licence folder's files
    // without ".txt".
    static std::vector<std::string> GetEmbeddedLibraries();
    // Where the licence files are (the test seam; by default beside the program).
    static void SetLicenseFolder(const std::string& folder);

    // The information document; whether JupyterLab may be started depends on the client.
    JsonValue GetInfo(const Http::Request& request);

  private:
    std::string GetLicenseList(const std::string& content);
    std::string GetLicense(const std::string& content);
    std::string GetChangelog(const std::string& content);
};
