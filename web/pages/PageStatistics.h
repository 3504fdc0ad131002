#pragma once

#include "core/Mutex.h"
#include "web/server/PendingOverwrite.h"
#include "web/server/WebPage.h"

#include <string>
#include <vector>

class JsonValue;

// The back end of the statistics dialog: the image counters, the good/bad history and the
// processing rate of the last images, the table of the last results and their clearing;
// and the result files of the results folder (PageStatisticsFiles.cpp): saving the result
// history as CSV, TSV, HTML or a SpreadsheetML workbook, listing, deleting and showing a
// stored file again as table rows.
//
// The counters, rings and the result history belong to the processing manager and the
// camera; the page reads copies of them. filesLock guards the names of the last listing,
// which the save route consults before it replaces a file; an overwrite is confirmed by
// the same client within a few minutes (PendingOverwrite).
class PageStatistics : public WebPage
{
  public:
    PageStatistics();

    // The file name a save asks for: a known result extension of "file" is replaced by the
    // data type when that is one of them (so "run.CSV" with ".tsv" is "run.tsv").
    static std::string ResultFileName(const std::string& file, const std::string& dataType);
    // The stored result file's content as table rows: the inner lines of the tables of an
    // HTML file, or a head row and one row per line of separated values, every field escaped.
    static std::string ResultFileRows(const std::string& path, const std::string& name);

  private:
    // A POST route of the page answered by one of its handlers with JSON.
    void AddRoute(const char* expression, std::string (PageStatistics::*handler)(const std::string&));

    std::string StatisticsGet(const std::string& content);
    std::string StatisticsGetImages(const std::string& content);
    std::string StatisticsGetOutputs(const std::string& content);
    std::string StatisticsClear(const std::string& content);

    void RegisterResultRoutes();
    std::string StatisticsGetResults(const std::string& content) EXCLUDES(filesLock);
    void HandleSave(const ResponsePtr& response, const RequestPtr& request) EXCLUDES(filesLock);
    void HandleOverwrite(const ResponsePtr& response, const RequestPtr& request);
    std::string StatisticsDeleteFile(const std::string& content) EXCLUDES(filesLock);
    std::string StatisticsGetFileList(const std::string& content);
    std::string StatisticsLoadResult(const std::string& content);

    // Writes the result history in the data type's format to path; false (logged) when the
    // file cannot be written.
    bool WriteResultFile(const std::string& path, const std::string& dataType, bool useDuration);
    std::string ResultFolder();
    // Lists the results folder again; the names as the reply's list (null when none).
    JsonValue RefreshResultFiles() REQUIRES(filesLock);

    Mutex filesLock;
    std::vector<std::string> resultFiles GUARDED_BY(filesLock);
    PendingOverwrite overwrite;
};
