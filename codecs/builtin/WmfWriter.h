// Writing a picture as a placeable Windows metafile.
#pragma once

class KvFile;
class KvImage;

// A placeable metafile whose one drawing record is META_STRETCHDIB with the picture as a DIB:
// 24-bit, or 8-bit with its palette (1- and 4-bit pictures are written as 8-bit). The box is
// the picture's size in pixels at its resolution (96 dpi when it has none), so a reader at
// that resolution shows it 1:1. Gives null, or the reason it could not write.
const char* WritePlaceableMetafile(const KvImage& image, KvFile* stream);
