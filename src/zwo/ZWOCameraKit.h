/* The ZWO ASI camera kit's call interface: plain functions that list, open, configure and capture
 * from ZWO ASI cameras on the USB buses. It compiles as C and as C++, without Qt.
 *
 * Units: exposure in microseconds, temperature controls in tenths of a degree Celsius (ASI_TARGET_TEMP
 * in whole degrees), sizes in binned output pixels. Every function returns an ASI_ERROR_CODE (int)
 * except ASIGetNumOfConnectedCameras, ASIGetSDKVersion and ASIGetProductIDs. A camera is named by its
 * camera ID (0..127), which sticks to the camera's USB location for as long as it stays listed.
 *
 * Threads: any function may be called from any thread; one process-wide lock guards the camera table,
 * and each call holds a share of the camera object it works on, so closing a camera while another
 * thread waits for its frame wakes that waiter (ASI_ERR_TIMEOUT) instead of freeing the object under it.
 */
#ifndef ZWO_CAMERA_KIT_H
#define ZWO_CAMERA_KIT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ASI_BOOL { ASI_FALSE = 0, ASI_TRUE = 1 } ASI_BOOL;

typedef enum ASI_ERROR_CODE {
    ASI_OK = 0,
    ASI_ERR_INDEX = 1,
    ASI_ERR_ID = 2,
    ASI_ERR_CONTROL = 3,
    ASI_ERR_NOT_OPEN = 4,
    ASI_ERR_OPEN_FAILED = 5,
    ASI_ERR_FILE = 6,
    ASI_ERR_FILE_FORMAT = 7,
    ASI_ERR_SIZE = 8,
    ASI_ERR_FORMAT = 9,
    ASI_ERR_POSITION = 10,
    ASI_ERR_TIMEOUT = 11,
    ASI_ERR_BUFFER = 13,
    ASI_ERR_VIDEO_ON = 14,
    ASI_ERR_EXPOSING = 15,
    ASI_ERR_GENERAL = 16
} ASI_ERROR_CODE;

typedef enum ASI_IMAGE_FORMAT {
    ASI_FMT_RAW8 = 0,
    ASI_FMT_RGB24 = 1,
    ASI_FMT_RAW16 = 2,
    ASI_FMT_Y8 = 3,
    ASI_FMT_END = -1
} ASI_IMAGE_FORMAT;

typedef enum ASI_CONTROL_ID {
    ASI_GAIN = 0,
    ASI_EXPOSURE = 1,
    ASI_GAMMA = 2,
    ASI_WB_R = 3,
    ASI_WB_B = 4,
    ASI_BRIGHTNESS = 5,
    ASI_BANDWIDTH = 6,
    ASI_OVERCLK = 7,
    ASI_TEMPERATURE = 8,
    ASI_FLIP = 9,
    ASI_AUTO_EXP_MAX_GAIN = 10,
    ASI_AUTO_EXP_MAX_EXP = 11,
    ASI_AUTO_EXP_MAX_BRIGHTNESS = 12,
    ASI_HARDWARE_BIN = 13,
    ASI_HIGH_SPEED_MODE = 14,
    ASI_COOL_POWER_PERC = 15,
    ASI_TARGET_TEMP = 16,
    ASI_COOLER_ON = 17,
    ASI_MONO_BIN = 18,
    ASI_FAN_ON = 19,
    ASI_PATTERN_ADJUST = 20,
    ASI_ANTI_DEW_HEATER = 21
} ASI_CONTROL_ID;

typedef enum ASI_EXPOSURE_STATUS {
    EXP_IDLE = 0,
    EXP_WORKING = 1,
    EXP_SUCCESS = 2,
    EXP_FAILED = 3
} ASI_EXPOSURE_STATUS;

typedef struct ASI_CAMERA_PROPERTY {
    char Name[64];
    int CameraID;
    long MaxHeight;
    long MaxWidth;
    ASI_BOOL IsColorCam;
    int BayerPattern;
    int SupportedBins[16];
    ASI_IMAGE_FORMAT SupportedVideoFormat[8];
    double PixelSize;
    ASI_BOOL MechanicalShutter;
    ASI_BOOL ST4Port;
    ASI_BOOL IsCoolerCam;
    ASI_BOOL IsUSB3Host;
    ASI_BOOL IsUSB3Camera;
    float ElecPerADU;
} ASI_CAMERA_PROPERTY;

typedef struct ASI_CONTROL_INFO {
    char Name[64];
    char Description[128];
    long MaxValue;
    long MinValue;
    long DefaultValue;
    ASI_BOOL IsAutoSupported;
    ASI_BOOL IsWritable;
    ASI_CONTROL_ID ControlType;
} ASI_CONTROL_INFO;

/* Listing and description */
int ASIGetNumOfConnectedCameras(void);
int ASIGetProductIDs(int *ids);
int ASIGetCameraProperty(ASI_CAMERA_PROPERTY *property, int index);
const char *ASIGetSDKVersion(void);

/* Open, initialise, close */
int ASIOpenCamera(int id);
int ASIInitCamera(int id);
int ASICloseCamera(int id);

/* Controls */
int ASIGetNumOfControls(int id, int *count);
int ASIGetControlInfo(int id, int index, ASI_CONTROL_INFO *info);
int ASIGetControlValue(int id, int control, long *value, ASI_BOOL *isAuto);
int ASISetControlValue(int id, int control, long value, ASI_BOOL isAuto);

/* Region of interest and format */
int ASISetROIFormat(int id, int width, int height, int bin, int format);
int ASIGetROIFormat(int id, int *width, int *height, int *bin, int *format);
int ASISetStartPos(int id, int x, int y);
int ASIGetStartPos(int id, int *x, int *y);

/* Continuous capture */
int ASIStartVideoCapture(int id);
int ASIStopVideoCapture(int id);
int ASIGetVideoData(int id, unsigned char *buffer, long size, int waitMs);
int ASIGetDroppedFrames(int id, int *count);

/* Single exposures */
int ASIStartExposure(int id, ASI_BOOL isDark);
int ASIStopExposure(int id);
int ASIGetExpStatus(int id, int *state);
int ASIGetDataAfterExp(int id, unsigned char *buffer, long size);

/* Dark frames, guiding, identity */
int ASILoadDarkFrame(int id, const char *path);
int ASIClearDarkFrame(int id);
int ASIPulseGuideOn(int id, int direction);
int ASIPulseGuideOff(int id, int direction);
int ASIGetCameraID(int id, unsigned char out[8]);
int ASISetCameraID(int id, const unsigned char value[8]);
int ASIGetGainOffset(int id, int *offsetHighestDR, int *offsetUnityGain, int *gainLowestRN,
                     int *offsetLowestRN);

/* Kit settings beside the camera calls */

/* The folder holding the maker's data files (thermistor table, firmware images, sensor tables). Without
 * this call the kit uses "$XDG_DATA_HOME/quillbarrow/zwo" (else "~/.local/share/quillbarrow/zwo"). A null
 * or empty path restores that default. Cameras opened afterwards read their files from it. */
void ASISetMakerDataFolder(const char *path);

/* Copies the camera's last error text (a missing or malformed maker file, for example) into text,
 * NUL-terminated and cut to size bytes; an empty text when there was none. For a camera that is not
 * open, the reason its last open failed (empty when it did not fail). ASI_ERR_ID as for the other
 * calls. */
int ASIGetLastErrorText(int id, char *text, int size);

/* Copies why the camera's last capture refused a frame for its length ("the camera sent 1,392 bytes
 * more than the frame", "... bytes fewer than the frame"), NUL-terminated and cut to size bytes; an
 * empty text when it refused none. Cleared when a capture starts. ASI_ERR_ID and ASI_ERR_NOT_OPEN as for
 * the other calls. */
int ASIGetFrameFaultText(int id, char *text, int size);

/* Whether the open camera has left the bus: removed is ASI_TRUE once a transfer to it found no device
 * (it was unplugged), ASI_FALSE otherwise. The kit's calls on it then fail; the caller closes it. A
 * camera plugged in again is listed and opened anew. ASI_ERR_ID and ASI_ERR_NOT_OPEN as for the other
 * calls. */
int ASIGetCameraRemoved(int id, ASI_BOOL *removed);

/* Cuts the camera's USB waits, for a caller about to let go of a camera that may have stopped
 * answering: with interrupt ASI_TRUE the transfers in flight end at once and every later one fails at
 * once, also those of an open of this ID still under way; ASI_FALSE lets them work again. The cut
 * belongs to the ID and outlasts a close, until ASI_FALSE. The call never waits for the camera.
 * ASI_ERR_ID as for the other calls. */
int ASIInterruptCamera(int id, ASI_BOOL interrupt);

/* The scale of every wait in the kit (sleeps, time-outs, polling periods): 1.0 is real time. The
 * camera bridge sets it from the application's time scale; tests lower it. Values at or below 0 are
 * ignored. */
void ASISetTimeScale(double scale);

/* The scale of the kit's give-up bounds (USB transfer time-outs, frame and erase deadlines): 1.0 is
 * real time. They run at the larger of this scale and ASISetTimeScale's, so a bound never ends sooner
 * than the device time it bounds. The camera bridge sets it from the application's; tests lower it
 * only where the give-up is what they test. Values at or below 0 are ignored. */
void ASISetLimitScale(double scale);

#ifdef __cplusplus
}
#endif

#endif /* ZWO_CAMERA_KIT_H */
