#pragma once

#include "core/Mutex.h"
#include "platform/lentix/Lentix.h"

#include <opencv2/core.hpp>

#include <memory>

class Camera;

// Lends the pixels of camera buffers as images. An image over a lent buffer counts its
// holders as an image over pixels of its own does (copies of the header share them), and
// the buffer goes back to the camera when the last holder lets go, on whichever thread
// that is. So a processing step works on the buffer itself, and whatever it keeps past
// the image's turn (a Python module an array over the pixels) keeps the buffer out of the
// camera's queue instead of reading the next image in it.
//
// The lender outlives the camera if need be: a buffer let go after the camera is gone is
// freed. Lock order: the lender's lock -> the camera's bufferLock.
class BufferLender : public std::enable_shared_from_this<BufferLender>
{
  public:
    explicit BufferLender(Camera& camera) : camera(&camera) {}
    BufferLender(const BufferLender&) = delete;
    BufferLender& operator=(const BufferLender&) = delete;

    // An image of the given geometry over the buffer's pixels.
    cv::Mat Lend(const GrabBuffer& buffer, int rows, int cols, int type);
    // Whether the image's pixels are those of a lent buffer.
    static bool IsLent(const cv::Mat& image);
    // Whether anyone besides the given number of the camera's own images holds the
    // image's pixels.
    static bool HeldElsewhere(const cv::Mat& image, int ownHolders);
    // The camera goes away: buffers let go from now on are freed.
    void Detach() EXCLUDES(lock);

  private:
    friend class LentPixels;
    void GiveBack(const GrabBuffer& buffer) EXCLUDES(lock);

    Mutex lock;
    Camera* camera GUARDED_BY(lock);
};
