/*
 * Defines the log category declared in the header, named "quillbarrow.asi.camera".
 */
#include "ASIDriver/ASICameraLog.h"

Q_LOGGING_CATEGORY(lcASICamera, "quillbarrow.asi.camera")
