#ifndef LENTIX_H
#define LENTIX_H

/*
 * Lentix camera library interface (libLentix.so.1).
 *
 * The library installs one camera at a time: the device's own image sensor, a GigE
 * Vision sensor given by its address, or the virtual camera that replays the image files
 * of a folder. It hands out image buffers, fills them with images in the trigger mode
 * set, and gives them back one by one.
 *
 * Every call returns a uint32 result code: LX_OK (0) on success; LX_ERROR_TEXT (100)
 * means the call failed and LX_get_last_error gives the reason as text. LX_get_image
 * also returns LX_TIMEOUT (5), LX_BROKEN_IMAGE (6) and LX_ABORTED (7). The last error text is kept per
 * process (the last failure of any thread). All calls may be made from any thread.
 *
 * Order of use while grabbing:
 *   LX_install_camera; geometry (LX_set_aoi or LX_set_scan_param) and values;
 *   LX_alloc_image for each buffer; named options (LX_set_special_option);
 *   LX_append_image for each buffer; LX_set_trigger_mode;
 *   per image: LX_trigger_image (software trigger only), LX_get_image, LX_get_timestamp,
 *              LX_append_image;
 *   at the end: LX_stop_image, LX_free_image for each buffer, LX_uninstall_camera.
 *
 * Acquisition starts with the first LX_append_image after an installation or a stop and
 * ends with LX_stop_image (or LX_uninstall_camera), which returns every queued buffer to
 * the caller. A freshly installed camera is in software-trigger mode, so no image is
 * taken before the caller chooses the trigger mode. The geometry cannot change while
 * buffers of the current installation are allocated.
 *
 * This build of the library has no hardware behind it: its sensors are simulated (see
 * LentixSimulation.h) and its virtual camera really replays image files.
 */

#include <stdint.h>

// clang-format off

#if defined(LX_BUILDING_LIBRARY)
#define LX_API __attribute__((visibility("default")))
#else
#define LX_API
#endif

#ifdef __cplusplus
#define LX_DEFAULT(value) = value
extern "C" {
#else
#define LX_DEFAULT(value)
#endif

/* Version of the interface this header describes, in the form LX_get_version reports. */
#define LX_VERSION_MAJOR 1
#define LX_VERSION_MINOR 7
#define LX_VERSION_RELEASE 2
#define LX_VERSION_BUILD 0
/* The same as one number: major*1000000 + minor*10000 + release*100 + build. */
#define LX_VERSION_NUMBER 1070200

/* Result codes. */
#define LX_OK 0u
#define LX_TIMEOUT 5u       /* LX_get_image: no image within the time-out */
#define LX_BROKEN_IMAGE 6u  /* LX_get_image: the buffer holds a damaged image; append it again */
#define LX_ABORTED 7u       /* LX_get_image: the wait was ended by LX_abort_get_image */
#define LX_ERROR_TEXT 100u  /* failed; LX_get_last_error tells why */

/* Recommended size of the text buffer for LX_get_last_error. */
#define LX_ERROR_TEXT_SIZE 512

/* Sensor types reported by LX_get_camera_type, and the installation types of
 * LX_install_camera (LX_CAMERA_LOCAL, LX_CAMERA_VIRTUAL, LX_CAMERA_GIGE). */
typedef enum eLX_CAMERA_TYPE
{
    LX_CAMERA_LOCAL = 0,           /* install: the device's own sensor */
    LX_CAMERA_MT9V032M = 2,        /* 752 x 480, mono */
    LX_CAMERA_MT9V032C = 3,        /* 752 x 480, colour */
    LX_CAMERA_EV76C560M = 4,       /* 1280 x 1024, mono */
    LX_CAMERA_EV76C560C = 5,       /* 1280 x 1024, colour */
    LX_CAMERA_EV76C570M = 6,       /* 1600 x 1200, mono */
    LX_CAMERA_EV76C570C = 7,       /* 1600 x 1200, colour */
    LX_CAMERA_NOIP3SN5000A = 8,    /* 2592 x 2048, mono */
    LX_CAMERA_NOIP3SE5000A = 9,    /* 2592 x 2048, colour (Bayer only) */
    LX_CAMERA_DR2K7 = 10,          /* line scan 2048 x 1, mono */
    LX_CAMERA_DR4K7 = 11,          /* line scan 4096 x 1, mono */
    LX_CAMERA_DR4K3_5 = 12,        /* line scan 4096 x 1, mono */
    LX_CAMERA_DR8K3_5 = 13,        /* line scan 8192 x 1, mono */
    LX_CAMERA_DR2X2K7 = 14,        /* dual-line scan 2048 x 2, mono */
    LX_CAMERA_DR2X4K7 = 15,        /* dual-line scan 4096 x 2, mono */
    LX_CAMERA_DR2X2K7C = 16,       /* dual-line scan 2048 x 2, colour */
    LX_CAMERA_DR2X4K7C = 17,       /* dual-line scan 4096 x 2, colour */
    LX_CAMERA_MT9V032M_736 = 20,   /* 736 x 480, mono */
    LX_CAMERA_MT9V032C_736 = 21,   /* 736 x 480, colour */
    LX_CAMERA_EV2S02MB = 22,       /* 1920 x 1080, mono, line mode */
    LX_CAMERA_EV2S02M = 23,        /* 1920 x 1080, colour (Bayer), line mode */
    LX_CAMERA_EV2S05MB = 24,       /* 2560 x 1936, mono, line mode */
    LX_CAMERA_EV2S05MC = 25,       /* 2560 x 1936, colour (Bayer), line mode */
    LX_CAMERA_VIRTUAL = 26,        /* virtual camera replaying image files (also the install type) */
    LX_CAMERA_IMX296 = 27,         /* 1440 x 1080, mono */
    LX_CAMERA_LINCE5M = 29,        /* 2560 x 2048, mono, line mode, HDR */
    LX_CAMERA_LINCE5MC = 30,       /* 2560 x 2048, colour, line mode, HDR */
    LX_CAMERA_GIGE = 31,           /* install: GigE Vision sensor at an address */
    LX_CAMERA_GIGE_2M = 32,        /* GigE 1920 x 1080, mono */
    LX_CAMERA_GIGE_2MC = 33,       /* GigE 1920 x 1080, colour */
    LX_CAMERA_GIGE_5M = 34,        /* GigE 2560 x 1936, mono */
    LX_CAMERA_GIGE_5MC = 35,       /* GigE 2560 x 1936, colour */
    LX_CAMERA_IMX565 = 36,         /* 4096 x 3008, mono */
    LX_CAMERA_IMX565C = 37,        /* 4096 x 3008, colour (Bayer) */
    LX_CAMERA_IMX567 = 38,         /* 2432 x 2064, mono */
    LX_CAMERA_IMX567C = 39,        /* 2432 x 2064, colour (Bayer) */
    LX_CAMERA_GL7004 = 40,         /* line scan 4096 x 4, colour, shading correction */
    LX_CAMERA_GIGE_DEVICE = 41,    /* GigE sensor served by another device, 1920 x 1080 mono */
    LX_CAMERA_IMX568 = 42,         /* 2472 x 2064, mono */
    LX_CAMERA_IMX568C = 43,        /* 2472 x 2064, colour (Bayer) */
    LX_CAMERA_TYPE_MAX = 45
} eLX_CAMERA_TYPE;

/* Trigger modes of LX_set_trigger_mode. */
typedef enum eLX_TRIGGER_MODE
{
    LX_TRIGGER_SOFTWARE = 0, /* one image per LX_trigger_image */
    LX_TRIGGER_EXTERNAL = 1, /* one image per pulse on the trigger input */
    LX_TRIGGER_FREE_RUN = 2  /* images at the frame rate (option "FrameRate") */
} eLX_TRIGGER_MODE;

/* Pixel formats passed with the geometry and reported by LX_get_aoi. */
#define LX_FORMAT_MONO8 0  /* 8 bits per pixel: grey, or the Bayer pattern of a colour sensor */
#define LX_FORMAT_RGBA32 2 /* 32 bits per pixel, R, G, B, A */
#define LX_FORMAT_RGB24 3  /* 24 bits per pixel, R, G, B */

/* Pixel orders of LX_get_pixel_order: the Bayer pattern of 8-bit images of a colour
 * sensor, read from the top left corner of the sensor (even row, then odd row), or the
 * byte order of colour images. */
#define LX_PIXEL_ORDER_MONO 0 /* grey, no pattern */
#define LX_PIXEL_ORDER_RGGB 1 /* R G / G B */
#define LX_PIXEL_ORDER_BGGR 2 /* B G / G R */
#define LX_PIXEL_ORDER_GRBG 3 /* G R / B G */
#define LX_PIXEL_ORDER_GBRG 4 /* G B / R G */
#define LX_PIXEL_ORDER_RGB 5  /* 24- and 32-bit images in R, G, B (A) byte order */

/* One image buffer: the pixels (rows without padding, image width x height x bytes per
 * pixel) and the library's handle. Passed back to the library unchanged. */
typedef struct LX_GrabBuffer
{
    void* pixels;
    uint32_t handle;
} GrabBuffer;

/* The library version as four bytes a.b.c.d (version[0] = a). */
LX_API uint32_t LX_get_version(uint8_t version[4]);

/* Installs a camera: type LX_CAMERA_LOCAL (0), LX_CAMERA_VIRTUAL (26) or LX_CAMERA_GIGE
 * (31) with the sensor's IPv4 address as 32 bits in network byte order. An installed
 * camera is uninstalled first. The virtual camera needs its folder (option "FilePath:")
 * before it delivers images. */
LX_API uint32_t LX_install_camera(int type, uint32_t ipAddress LX_DEFAULT(0));
/* Stops acquisition and releases the camera. Buffers stay allocated until freed. */
LX_API uint32_t LX_uninstall_camera(void);
/* Sensor type of the installed camera (eLX_CAMERA_TYPE). */
LX_API uint32_t LX_get_camera_type(int* type);

/* The text of the last failure, zero-terminated and cut to size. */
LX_API uint32_t LX_get_last_error(char* text, uint32_t size);

/* A new buffer for the current geometry and format. On failure the descriptor is zeroed. */
LX_API uint32_t LX_alloc_image(GrabBuffer* buffer);
/* Queues the buffer for the next image (starts acquisition when it is stopped). */
LX_API uint32_t LX_append_image(GrabBuffer buffer);
/* Waits up to timeoutMs for the next filled buffer: LX_OK with the buffer, LX_TIMEOUT,
 * or LX_BROKEN_IMAGE with a buffer whose image is damaged (append it again). */
LX_API uint32_t LX_get_image(GrabBuffer* buffer, uint32_t timeoutMs);
/* Capture time of the image in the buffer, microseconds since the system start; 0 when
 * the camera gives none. */
LX_API uint32_t LX_get_timestamp(GrabBuffer buffer, uint64_t* timestamp);
/* Ends a waiting LX_get_image at once with LX_ABORTED, or the next call when none is
 * waiting, so that a thread waiting for an image can be stopped whatever its time-out.
 * A request no call has taken yet is dropped by LX_stop_image and LX_uninstall_camera. */
LX_API uint32_t LX_abort_get_image(void);
/* One software trigger (software-trigger mode; ignored in the other modes). */
LX_API uint32_t LX_trigger_image(void);
/* Stops acquisition; every queued or filled buffer goes back to the caller. */
LX_API uint32_t LX_stop_image(void);
/* Frees a buffer that is not queued (after LX_stop_image). */
LX_API uint32_t LX_free_image(GrabBuffer buffer);

/* eLX_TRIGGER_MODE. */
LX_API uint32_t LX_set_trigger_mode(int mode);

/* Exposure time in microseconds; a value outside the sensor's range is limited to it. */
LX_API uint32_t LX_get_shutter_time(int* microseconds);
LX_API uint32_t LX_set_shutter_time(int microseconds);
/* Sensor gain 0..1023. */
LX_API uint32_t LX_get_gain(int* gain);
LX_API uint32_t LX_set_gain(int gain);
/* Colour gains 0..1023 (256 is unity) of colour sensors. */
LX_API uint32_t LX_get_gain_rgb(int* red, int* green, int* blue);
LX_API uint32_t LX_set_gain_rgb(int red, int green, int blue);
/* Black level 0..1023; fails on sensors without a black level. */
LX_API uint32_t LX_get_black(int* level);
LX_API uint32_t LX_set_black(int level);

/* Area of interest, inclusive pixel coordinates, and the pixel format (LX_FORMAT_*).
 * A fresh installation reports the full sensor. */
LX_API uint32_t LX_get_aoi(int* left, int* top, int* right, int* bottom, int* format);
LX_API uint32_t LX_set_aoi(int left, int top, int right, int bottom, int format);
/* Scan geometry: an image is `linesPerImage` bands of `lineHeight` sensor rows, starting
 * at row `top`, `width` pixels from column `left`; image height = lineHeight x
 * linesPerImage. Line-scan sensors use line height 1; area sensors with a line mode any
 * height up to the sensor's. Area sensors and the virtual camera report their AOI as one
 * band (line height = AOI height, one line per image). */
LX_API uint32_t LX_get_scan_param(int* left, int* top, int* width, int* lineHeight, int* linesPerImage, int* format);
LX_API uint32_t LX_set_scan_param(int left, int top, int width, int lineHeight, int linesPerImage, int format);
/* Size of the images delivered now. */
LX_API uint32_t LX_get_image_size(int* width, int* height);
/* LX_PIXEL_ORDER_* for the current format. */
LX_API uint32_t LX_get_pixel_order(int* order);

/* Named options of the sensor; LX_OK when the sensor knows the option. The virtual
 * camera takes its folder from the option "FilePath:" followed by the folder (value 0). */
LX_API uint32_t LX_set_special_option(const char* name, int value);
LX_API uint32_t LX_get_special_option(const char* name, int* value);
/* Options whose value is an array, such as the shading coefficients "GainCoeff" (one
 * 16-bit value 0..1023 per value of an image row, 256 = unity). */
LX_API uint32_t LX_set_special_option_array(const char* name, const uint16_t* values, uint32_t count);

#ifdef __cplusplus
}
#endif

// clang-format on

#endif /* LENTIX_H */
