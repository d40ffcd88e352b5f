// The camera raw target: a picture written as a linear DNG (DNG 1.4), the raw format every raw
// developer reads. The pixels are already demosaiced, so the file holds three linear 16-bit
// samples a pixel (LinearRaw) in a camera space that is linear sRGB itself: its colour matrix
// is the one of the sRGB primaries under D65 and its neutral is 1, 1, 1.
#pragma once

class KvFile;
class KvImage;

// Writes image (24-bit, or deep RGB / grey with or without alpha; alpha is not written) to
// stream. Null on success, else the failure text.
const char* WriteLinearDng(const KvImage& image, KvFile* stream);
