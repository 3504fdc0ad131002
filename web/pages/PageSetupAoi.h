#pragma once

#include "web/server/WebPage.h"

#include <string>

// The AOI dialog's back end: the size at which the dialog shows the sensor's preview, the
// camera's area of interest and the event-video recorder's event area with their limits,
// and the setters of both (the camera area stops and restarts grabbing while it changes).
class PageSetupAoi : public WebPageCompact
{
  public:
    PageSetupAoi();

    // The preview of a sensor of sensorWidth x sensorHeight inside a drawing area of
    // width x height: its size and the sensor pixels per preview pixel. An area without a
    // width or height is taken as the sensor's own; the scale is then 1.
    struct Preview
    {
        int width = 0;
        int height = 0;
        double scale = 1;
    };
    static Preview PreviewGeometry(int sensorWidth, int sensorHeight, int width, int height);

  private:
    std::string GetAoiSettings(const std::string& content);
    std::string SetAoiSettings(const std::string& content);
    std::string GetAoiKvrSettings(const std::string& content);
    std::string SetAoiKvrSettings(const std::string& content);
    std::string KvrSetAoi(const std::string& content);

    // The preview for the request's drawing area; the AOI image is served at its width.
    Preview PreviewFor(const std::string& content, const char* route);
    // Applies the camera AOI with the camera's control lock held throughout.
    bool SetCameraAoi(int left, int right, int top, int bottom, bool showArea);
};
