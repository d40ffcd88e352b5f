/*
 * Holds a source's coded bytes in memory and later rewraps them for the target; Transcode relies
 * on the pair check to narrow its routes, and failures come back as false.
 */
#include "batch/Transcode.h"

#include <new>

#include "codecs/library/KvImageJXL.h"
#include "image/ImageFormat.h"
#include "image/Limits.h"

bool CarriesCoding(uint32_t sourceFormat, uint32_t target)
{
    return (sourceFormat == FORMAT_JPG && target == FORMAT_JXL) ||
           (sourceFormat == FORMAT_JXL && (target == FORMAT_JPG || target == FORMAT_JXL));
}

bool KeepCoding(FILE* file, uint32_t format, SourceCoding& coding)
{
    coding = SourceCoding{};
    if (std::fseek(file, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file);
    // A failed ftell gives -1, caught with the empty file before the cast could make it huge.
    if (size <= 0 || static_cast<uint64_t>(size) > limits::EncodedBytes() || std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    try {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return false;
        // Set only after a full read, so a short one leaves format 0.
        coding.format = format;
        coding.bytes = std::move(bytes);
        return true;
    } catch (const std::bad_alloc&) {
        // The pixels are encoded instead.
        return false;
    }
}

bool Transcode(const SourceCoding& coding, uint32_t target, std::vector<uint8_t>& output)
{
    if (!CarriesCoding(coding.format, target) || coding.bytes.empty()) return false;
    output.clear();
    // A null return means success. For a JPEG source the check above leaves JPEG XL as the sole
    // target.
    if (coding.format == FORMAT_JPG) return KvImageJXL::RecompressJpeg(coding.bytes, output) == nullptr;
    if (KvImageJXL::ReconstructJpeg(coding.bytes, output) != nullptr) return false;
    if (target == FORMAT_JPG) return true;
    // A recompressed JPEG stays one in JPEG XL, where its pixels would make a lossless file
    // several times larger.
    const std::vector<uint8_t> jpeg = std::move(output);
    // A moved-from vector has unspecified contents, so it is emptied before reuse.
    output.clear();
    return KvImageJXL::RecompressJpeg(jpeg, output) == nullptr;
}
