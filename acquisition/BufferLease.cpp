#include "acquisition/BufferLease.h"

#include "acquisition/Camera.h"

#include <utility>

namespace
{
// The record of one lent buffer: OpenCV's count of the images over it, and whom to give
// it back to.
struct Lease : cv::UMatData
{
    explicit Lease(const cv::MatAllocator* allocator) : cv::UMatData(allocator) {}
    std::shared_ptr<BufferLender> lender;
    GrabBuffer buffer{nullptr, 0};
};
} // namespace

// The allocator of lent images: it never allocates pixels of its own (a lent image that
// is made anew gets ordinary pixels), and its deallocation gives the buffer back.
class LentPixels : public cv::MatAllocator
{
  public:
    static const LentPixels& Get()
    {
        // Never destroyed: images over lent buffers may be let go at any time up to the end.
        static const LentPixels* const allocator = new LentPixels();
        return *allocator;
    }

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override
    {
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    }

    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
    {
        return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
    }

    void deallocate(cv::UMatData* data) const override
    {
        auto* lease = static_cast<Lease*>(data);
        std::shared_ptr<BufferLender> lender = std::move(lease->lender);
        const GrabBuffer buffer = lease->buffer;
        delete lease;
        if (lender)
            lender->GiveBack(buffer);
    }
};

cv::Mat BufferLender::Lend(const GrabBuffer& buffer, int rows, int cols, int type)
{
    cv::Mat image(rows, cols, type, buffer.pixels);
    auto* lease = new Lease(&LentPixels::Get());
    lease->data = lease->origdata = image.data;
    lease->size = image.total() * image.elemSize();
    lease->flags = cv::UMatData::USER_ALLOCATED;
    lease->refcount = 1;
    lease->lender = shared_from_this();
    lease->buffer = buffer;
    image.u = lease;
    return image;
}

bool BufferLender::IsLent(const cv::Mat& image)
{
    return image.u != nullptr && image.u->currAllocator == &LentPixels::Get();
}

bool BufferLender::HeldElsewhere(const cv::Mat& image, int ownHolders)
{
    // Read atomically: another thread may let go of its image meanwhile.
    return image.u != nullptr && CV_XADD(&image.u->refcount, 0) > ownHolders;
}

void BufferLender::Detach()
{
    MutexLock guard(lock);
    camera = nullptr;
}

void BufferLender::GiveBack(const GrabBuffer& buffer)
{
    MutexLock guard(lock);
    if (camera)
        camera->TakeBack(buffer);
    else
        LX_free_image(buffer);
}
