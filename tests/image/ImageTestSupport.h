#pragma once
// Helpers shared by the image tests: fixtures made by tools/fixtures/make_fits_fixtures.py, planes
// from malloc(), hand-built FITS bytes, and the external checkers (fitsverify, astropy).

#include "image/FITSImage.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

// Gives back what loaded images left resident (pooled planes, the decoder's kept region, malloc's
// free lists, the sanitizer's quarantine): a decoder program started later inherits this process's
// peak at its start, which the tests after bound.
void giveBackImageMemory();

// Path of a fixture file in the build folder.
QString fixture(const QString &name);
// Samples of a raw little-endian unsigned 16-bit fixture file.
std::vector<uint16_t> readRaw(const QString &name);
// A malloc'd copy of the samples, for the constructors that take planes over.
uint16_t *mallocPlane(const std::vector<uint16_t> &samples);
std::shared_ptr<FITSImage> grayImage(int32_t width, int32_t height, const std::vector<uint16_t> &samples);
std::shared_ptr<FITSImage> colourImage(int32_t width, int32_t height, const std::vector<uint16_t> &red,
                                       const std::vector<uint16_t> &green, const std::vector<uint16_t> &blue);
std::vector<uint16_t> planeOf(const uint16_t *plane, const FITSImage &image);

// A header of the given cards (each padded to 80 columns), ended by END and padded to whole blocks.
QByteArray fitsHeader(const QList<QByteArray> &cards);
// A binary-table extension (header and one data block) whose TTYPE1 holds an unquoted value of 70
// characters: CFITSIO 4.2 aborts the process when it parses that header.
QByteArray overlongColumnTableHdu();

struct ToolRun {
    int exitCode = -1;
    QString output;
};
// Runs a program to its end (bounded at 60 s) and returns its exit code and combined output.
ToolRun runTool(const QString &program, const QStringList &arguments);
// fitsverify -q on the file; empty on success, else its report.
QString fitsverifyProblems(const QString &path);
// astropy reads the file back: samples (all planes of the image), sizes and the given cards must
// match exactly. Empty on success, else the differences.
QString astropyProblems(const QString &path, const FITSImage &image, const QStringList &cards);
