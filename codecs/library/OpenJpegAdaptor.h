// Glue between OpenJPEG and KvFile: stream callbacks over the caller's stream (which is never
// closed here), message handlers that land the library's first error in a text buffer instead
// of printing it, and move-only owners of the codec, stream and image handles.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <memory>

class KvFile;
class KvImage;

// What the stream callbacks work on. Offsets the library asks for count from where the
// stream stood when the codec started, so a file inside a larger stream reads the same.
struct OpenJpegSource {
    KvFile* stream = nullptr;
    int64_t base = 0;
    // The image whose Cancel ends the reading: the library reads each tile's data just
    // before it decodes that tile, so a refused read stops it between tiles.
    const KvImage* watched = nullptr;
};

// The first error message the library raised for one call; warnings and notes are dropped.
struct OpenJpegMessages {
    char error[256] = {};
};

struct OpenJpegCodecRelease {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct OpenJpegStreamRelease {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct OpenJpegImageRelease {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using OpenJpegCodec = std::unique_ptr<opj_codec_t, OpenJpegCodecRelease>;
using OpenJpegStream = std::unique_ptr<opj_stream_t, OpenJpegStreamRelease>;
using OpenJpegImage = std::unique_ptr<opj_image_t, OpenJpegImageRelease>;

// A reading or writing stream over source->stream; source must outlive it. Reading streams
// learn how many bytes remain, which the JP2 box reader needs for a box that runs to the end.
OpenJpegStream OpenJpegReadStream(OpenJpegSource* source);
OpenJpegStream OpenJpegWriteStream(OpenJpegSource* source);

// Routes the codec's messages into messages (which must outlive the codec's use).
void OpenJpegRouteMessages(opj_codec_t* codec, OpenJpegMessages* messages);
