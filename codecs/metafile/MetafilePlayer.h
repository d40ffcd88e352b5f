// The metafile player: interprets WMF and EMF records and draws them with Cairo onto a 24-bit
// image that the caller has created and filled with the background. Every record length,
// count, object index and coordinate is checked against its record and the limits before
// use; records the player does not know are skipped, as are the EMF+ records inside comments.
#pragma once

#include <cstdint>
#include <span>

class KvImage;

namespace metafile {

// 16-bit records starting with the 18-byte metafile header, and the placeable box that
// stands for the window until the records set one.
struct WindowsPicture {
    std::span<const uint8_t> records;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The whole enhanced metafile, header record first, with the header fields the mapping needs.
struct EnhancedPicture {
    std::span<const uint8_t> records;
    int32_t frame[4] = {};              // 0.01 mm
    int32_t deviceSize[2] = {};         // reference device, pixels
    int32_t deviceMillimeters[2] = {};  // reference device, millimetres
};

// Plays the picture so that it fills the whole image. Gives a note when playing stopped
// early (a damaged record list, a budget spent), null when every record was played. Fails
// (FailCodec) only when the drawing surface cannot be made.
const char* PlayWindowsMetafile(const WindowsPicture& picture, KvImage& image);
const char* PlayEnhancedMetafile(const EnhancedPicture& picture, KvImage& image);

}  // namespace metafile
