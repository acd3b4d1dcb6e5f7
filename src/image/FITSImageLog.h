#pragma once
// The logging category of the image library ("quillbarrow.image").

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(qbImage)
