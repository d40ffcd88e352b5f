// libjpeg's source, destination, error and progress hooks over KvFile and the image's
// lastError. Every callback runs inside a libjpeg frame, so none lets a C++ exception out:
// a throwing stream becomes a library error instead.
#include "codecs/library/JpegAdaptor.h"

#include <cstring>

#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace {

static_assert(JMSG_LENGTH_MAX <= 256, "libjpeg messages must fit lastError");

// Nothing inside a codec prints.
void SilentOutputMessage(j_common_ptr) {}

// Warnings that mean pixels were lost or guessed; the others (unknown JFIF revision, Adobe
// transform code, a bad ICC marker) concern metadata and leave the picture whole. Stray
// bytes count only in front of a restart marker, where they stand for skipped coded data;
// in front of a table, a scan or the end of the image the picture is complete.
bool MeansDamage(const jpeg_error_mgr& error)
{
    switch (error.msg_code) {
    case JWRN_EXTRANEOUS_DATA: {
        const int marker = error.msg_parm.i[1];
        return marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7;
    }
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
        return true;
    default:
        return false;
    }
}

// Counts warnings as the library does, and keeps the text of the first damage warning.
// Trace messages (level 0 and up) are dropped.
void KeepDamage(j_common_ptr context, int level)
{
    if (level >= 0) return;
    auto* manager = reinterpret_cast<JpegErrorManager*>(context->err);
    context->err->num_warnings++;
    if (manager->damage[0] == '\0' && MeansDamage(*context->err)) {
        (*context->err->format_message)(context, manager->damage);
    }
}

void CopyMessage(JpegErrorManager* manager, const char* text)
{
    std::strncpy(manager->lastError, text, 255);
    manager->lastError[255] = '\0';
}

// Runs while the library absorbs scans (a progressive file is read whole before its first
// row) and on every row it delivers: the place a raised Cancel stops it.
void ScanLimitMonitor(j_common_ptr context)
{
    if (!context->is_decompressor) return;
    const KvImage* watched = reinterpret_cast<const JpegProgress*>(context->progress)->watched;
    const int32_t interrupt = watched != nullptr ? watched->Interrupt() : 0;
    if (interrupt != 0 && interrupt != -1) JpegFail(context, "Cancelled");
    const auto* decompressor = reinterpret_cast<j_decompress_ptr>(context);
    if (decompressor->input_scan_number > limits::kJpegScans) {
        JpegFail(context, "JPEG has too many scans");
    }
}

void InitErrorManager(JpegErrorManager& manager, char* lastError)
{
    jpeg_std_error(&manager.library);
    manager.library.error_exit = JpegErrorExit;
    manager.library.output_message = SilentOutputMessage;
    manager.library.emit_message = KeepDamage;
    manager.lastError = lastError;
    manager.damage[0] = '\0';
}

// The stream calls run inside libjpeg's frames, which no exception may cross: a stream that
// throws counts as one that moved no bytes.
template <typename Transfer>
size_t TransferBytes(Transfer transfer) noexcept
{
    try {
        return transfer();
    } catch (...) {
        return 0;
    }
}

}  // namespace

void JpegErrorExit(j_common_ptr context)
{
    auto* manager = reinterpret_cast<JpegErrorManager*>(context->err);
    char message[JMSG_LENGTH_MAX];
    (*context->err->format_message)(context, message);
    CopyMessage(manager, message);
    std::longjmp(manager->jump, 1);
}

void JpegFail(j_common_ptr context, const char* text)
{
    auto* manager = reinterpret_cast<JpegErrorManager*>(context->err);
    CopyMessage(manager, text);
    std::longjmp(manager->jump, 1);
}

// --- stream manager ---

JpegStreamManager::JpegStreamManager(KvFile* file) : stream(file)
{
    std::memset(&destination, 0, sizeof destination);
    std::memset(&source, 0, sizeof source);
}

void JpegStreamManager::AttachSource(j_decompress_ptr context)
{
    source.init_source = InitSource;
    source.fill_input_buffer = FillInputBuffer;
    source.skip_input_data = SkipInputData;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = TermSource;
    source.next_input_byte = nullptr;
    source.bytes_in_buffer = 0;
    context->src = &source;
    context->client_data = this;
}

void JpegStreamManager::AttachDestination(j_compress_ptr context)
{
    destination.init_destination = InitDestination;
    destination.empty_output_buffer = EmptyOutputBuffer;
    destination.term_destination = TermDestination;
    context->dest = &destination;
    context->client_data = this;
}

void JpegStreamManager::InitDestination(j_compress_ptr context)
{
    auto* self = static_cast<JpegStreamManager*>(context->client_data);
    self->destination.next_output_byte = self->buffer;
    self->destination.free_in_buffer = kBufferSize;
}

boolean JpegStreamManager::EmptyOutputBuffer(j_compress_ptr context)
{
    auto* self = static_cast<JpegStreamManager*>(context->client_data);
    const size_t written = TransferBytes([&] { return self->stream->Write(self->buffer, 1, kBufferSize); });
    if (written != kBufferSize) ERREXIT(context, JERR_FILE_WRITE);
    self->destination.next_output_byte = self->buffer;
    self->destination.free_in_buffer = kBufferSize;
    return TRUE;
}

void JpegStreamManager::TermDestination(j_compress_ptr context)
{
    auto* self = static_cast<JpegStreamManager*>(context->client_data);
    const size_t count = kBufferSize - self->destination.free_in_buffer;
    bool failed = false;
    try {
        // A short count is a failure too, not only a write of nothing.
        if (count > 0 && self->stream->Write(self->buffer, 1, count) != count) failed = true;
        if (!failed) {
            self->stream->Flush();
            failed = self->stream->Error() != 0;
        }
    } catch (...) {
        failed = true;
    }
    if (failed) ERREXIT(context, JERR_FILE_WRITE);
}

void JpegStreamManager::InitSource(j_decompress_ptr context)
{
    auto* self = static_cast<JpegStreamManager*>(context->client_data);
    self->startOfFile = true;
}

boolean JpegStreamManager::FillInputBuffer(j_decompress_ptr context)
{
    auto* self = static_cast<JpegStreamManager*>(context->client_data);
    size_t count = TransferBytes([&] { return self->stream->Read(self->buffer, 1, kBufferSize); });
    if (count == 0) {
        if (self->startOfFile) ERREXIT(context, JERR_INPUT_EMPTY);
        // A short file decodes as far as it goes: pretend the end-of-image marker follows.
        WARNMS(context, JWRN_JPEG_EOF);
        self->buffer[0] = 0xFF;
        self->buffer[1] = JPEG_EOI;
        count = 2;
    }
    self->source.next_input_byte = self->buffer;
    self->source.bytes_in_buffer = count;
    self->startOfFile = false;
    return TRUE;
}

void JpegStreamManager::SkipInputData(j_decompress_ptr context, long count)
{
    auto* self = static_cast<JpegStreamManager*>(context->client_data);
    if (count <= 0) return;
    while (count > static_cast<long>(self->source.bytes_in_buffer)) {
        count -= static_cast<long>(self->source.bytes_in_buffer);
        FillInputBuffer(context);
    }
    self->source.next_input_byte += count;
    self->source.bytes_in_buffer -= static_cast<size_t>(count);
}

void JpegStreamManager::TermSource(j_decompress_ptr) {}

// --- owners ---

JpegDecompressor::JpegDecompressor(char* lastError)
{
    std::memset(&library, 0, sizeof library);
    std::memset(&progress, 0, sizeof progress);
    InitErrorManager(error, lastError);
    library.err = &error.library;
    progress.library.progress_monitor = ScanLimitMonitor;
    progress.watched = nullptr;
}

void JpegDecompressor::Create()
{
    jpeg_create_decompress(&library);
    // Creation clears everything but the error manager and the client data.
    library.progress = &progress.library;
    library.mem->max_memory_to_use = static_cast<long>(limits::LibraryBytes());
}

JpegDecompressor::~JpegDecompressor()
{
    jpeg_destroy_decompress(&library);
}

JpegCompressor::JpegCompressor(char* lastError)
{
    std::memset(&library, 0, sizeof library);
    InitErrorManager(error, lastError);
    library.err = &error.library;
}

void JpegCompressor::Create()
{
    jpeg_create_compress(&library);
    library.mem->max_memory_to_use = static_cast<long>(limits::LibraryBytes());
}

JpegCompressor::~JpegCompressor()
{
    jpeg_destroy_compress(&library);
}

GuardedOutcome JpegRunGuarded(JpegErrorManager& error, bool (*body)(void* context), void* context)
{
    if (setjmp(error.jump)) return GuardedOutcome::Failed;
    return body(context) ? GuardedOutcome::Finished : GuardedOutcome::Stopped;
}
