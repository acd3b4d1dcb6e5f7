/* The ZWO EFW filter wheel kit: a small C call interface over HID feature reports (hidapi).
 *
 * Wheels are addressed in two ways. The list index is a wheel's place in the list that the last
 * EFWGetNum built. The ID is the place of an open wheel in the kit's table of 128 open wheels (0 to
 * 127); a listed wheel that is not open has the provisional ID -(index + 1). A caller enumerates,
 * opens by list index, asks for the ID and then uses the ID for everything else.
 *
 * Slots are counted from 0; a position of -1 means the wheel is moving.
 *
 * Threads: the list and the table of open wheels are not locked (in Quillbarrow every call comes from
 * the main thread); each open wheel has its own lock around its report exchanges. */
#ifndef ZWO_EFW_KIT_H
#define ZWO_EFW_KIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every kit function. */
enum EFWResult {
    EFW_SUCCESS = 0,
    EFW_ERR_INVALID_INDEX = 1, /* list index outside the list */
    EFW_ERR_INVALID_ID = 2,    /* ID outside 0..127, no wheel open under it, or its HID device not open */
    EFW_ERR_INVALID_VALUE = 3, /* slot outside 0 .. slot count - 1 */
    EFW_ERR_REMOVED = 4,       /* the wheel was unplugged, or its HID path could not be opened */
    EFW_ERR_MOVING = 5,        /* the wheel is busy; for the slot-count read: the state byte is 0 */
    EFW_ERR_ERROR_STATE = 6,   /* the wheel is in its error state, or its position bytes disagree */
    EFW_ERR_GENERAL = 7        /* any other HID failure, or no free place among the open wheels */
};

/* What EFWGetProperty tells of a wheel. */
typedef struct EFWInfo {
    int ID;
    char Name[64]; /* "EFW" */
    int slotNum;   /* number of slots; 0 unless read from the wheel */
} EFWInfo;

/* The USB identity of the wheels. */
#define EFW_VENDOR_ID 0x03C3
#define EFW_PRODUCT_ID 0x1F01

/* Number of wheels found. Rebuilds the list (at most 128 paths, in hidapi's order) and closes the open
 * wheels whose path is no longer listed. */
int EFWGetNum(void);
/* The ID of the wheel at `index`: its table slot when it is open, else -(index + 1). */
int EFWGetID(int index, int *id);
/* Name and slot count (read from the wheel) of an open wheel, or name and slot count 0 for the
 * provisional ID of a listed wheel that is not open. */
int EFWGetProperty(int id, EFWInfo *info);
/* Opens the wheel at `index` in the first free table slot; 0 also when it is open already. */
int EFWOpen(int index);
/* Closes the wheel open under `id`; 0 also when none is open there. */
int EFWClose(int id);
/* The slot the wheel stands at (0 = first), or -1 while it moves. */
int EFWGetPosition(int id, int *slot);
/* Starts a move to `slot` (0 = first). */
int EFWSetPosition(int id, int slot);
/* The direction flag selects the form of the move command. */
int EFWSetDirection(int id, int flag);
int EFWGetDirection(int id, int *flag);
/* Sends the first min(length, 16) bytes over the start of a command report; with `readStatus` set and
 * `status` given, reads a 17-byte status report into `status` afterwards. */
int EFWSendCommand(int id, const unsigned char *bytes, int length, int readStatus, unsigned char *status);
/* "1, 0, 0, 4". */
const char *EFWGetSDKVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* ZWO_EFW_KIT_H */
