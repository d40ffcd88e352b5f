#include "batch/OutputFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// Long enough that two batches writing the same name at once never pick the same temporary;
// the leading full stop keeps an interrupted run's leftover out of ordinary listings.
constexpr size_t kRandomLetters = 8;
// Room for the full stop and the random part within the usual 255-byte name limit.
constexpr size_t kNameBytesKept = 200;
constexpr int kCreateAttempts = 16;

std::string RandomLetters()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomLetters] = {};
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // O_EXCL still keeps us off a name in use
        filled += static_cast<size_t>(got);
    }
    std::string text;
    for (unsigned char byte : bytes) text += kLetters[byte % (sizeof kLetters - 1)];
    return text;
}

std::string TemporaryNameFor(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name.substr(0, kNameBytesKept) + "." + RandomLetters();
}

}  // namespace

std::string SystemReason(int error)
{
    std::string text = std::generic_category().message(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

void OutputFile::RecordingStream::Note()
{
    if (error == 0) error = errno ? errno : EIO;
}

size_t OutputFile::RecordingStream::Write(const void* buffer, size_t size, size_t count)
{
    errno = 0;
    const size_t written = KvIOFile::Write(buffer, size, count);
    if (written != count) Note();
    return written;
}

bool OutputFile::RecordingStream::PutC(uint8_t byte)
{
    errno = 0;
    if (KvIOFile::PutC(byte)) return true;
    Note();
    return false;
}

bool OutputFile::RecordingStream::Flush()
{
    errno = 0;
    if (KvIOFile::Flush()) return true;
    Note();
    return false;
}

OutputFile::~OutputFile()
{
    Discard();
}

void OutputFile::Discard()
{
    stream.reset();
    file.reset();
    if (!temporaryPath.empty()) unlink(temporaryPath.c_str());
    temporaryPath.clear();
}

std::string OutputFile::Create(const std::string& path)
{
    Discard();
    finalPath = path;
    writeError = 0;
    int descriptor = -1;
    for (int attempt = 0; attempt < kCreateAttempts && descriptor < 0; ++attempt) {
        temporaryPath = TemporaryNameFor(path);
        // 0666 lets the umask decide, as it does for any new file. Read as well as write:
        // libtiff reads back what it has written while it completes a directory.
        descriptor = open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) {
        const int error = errno;
        temporaryPath.clear();
        return SystemReason(error);
    }
    file.reset(fdopen(descriptor, "w+b"));
    if (!file) {
        const int error = errno;
        close(descriptor);
        Discard();
        return SystemReason(error);
    }
    stream.emplace(file.get(), writeError);
    return std::string();
}

std::string OutputFile::Commit(const std::function<std::string(const std::string& path)>& finish, std::string* note)
{
    if (!file) return SystemReason(EBADF);
    stream->Flush();
    stream.reset();
    if (writeError == 0 && std::ferror(file.get())) writeError = EIO;
    errno = 0;
    if (std::fclose(file.release()) != 0 && writeError == 0) writeError = errno ? errno : EIO;
    if (writeError != 0) {
        Discard();
        return SystemReason(writeError);
    }
    if (finish) {
        std::string said = finish(temporaryPath);
        if (note) *note = std::move(said);
    }
    if (std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        const int error = errno;
        Discard();
        return SystemReason(error);
    }
    temporaryPath.clear();
    return std::string();
}
