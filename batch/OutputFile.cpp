#include "batch/OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// Long enough that two batches writing the same name at once practically never pick the same
// temporary; the exclusive create keeps them apart when they do.
constexpr size_t kRandomLetters = 6;
// Room for the leading full stop and the marker within the usual 255-byte name limit.
constexpr size_t kNameBytesKept = 200;
constexpr int kCreateAttempts = 16;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A temporary is born under the claim marker and locked before it is renamed to the temporary
// marker, so a temporary-marked file is always locked while its writer lives. A claim is
// unlocked only between its create and its lock; a sweeper that takes it away in that instant
// makes its writer's lock or rename fail, and the writer starts again under a new name, so
// claims whose lock can be taken are removed like temporaries.
constexpr std::string_view kClaimMarker = ".kolvex-new-";
constexpr std::string_view kTemporaryMarker = ".kolvex-tmp-";

std::string RandomLetters()
{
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

std::string BaseNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".NAME" + marker + six letters, NAME not empty.
bool HasMarker(const std::string& name, std::string_view marker)
{
    const size_t tail = marker.size() + kRandomLetters;
    if (name.size() < 2 + tail || name[0] != '.') return false;
    if (name.compare(name.size() - tail, marker.size(), marker) != 0) return false;
    for (size_t i = name.size() - kRandomLetters; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool RemoveIfAbandoned(int folder, const std::string& name)
{
    const int descriptor = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool removed = false;
    struct stat opened;
    struct stat named;
    // A lock that cannot be taken, for whatever reason, means the file may be alive.
    if (fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) && flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
        removed = unlinkat(folder, name.c_str(), 0) == 0;
    }
    close(descriptor);
    return removed;
}

// Each folder is swept once per process, before the first output goes there.
void SweepOnce(const std::string& folder)
{
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder).second) return;
    }
    RemoveStaleTemporaries(folder);
}

}  // namespace

std::string SystemReason(int error)
{
    std::string text = std::generic_category().message(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsTemporaryName(const std::string& name)
{
    return HasMarker(name, kTemporaryMarker);
}

size_t RemoveStaleTemporaries(const std::string& folder)
{
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    DIR* listing = fdopendir(descriptor);
    if (!listing) {
        close(descriptor);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if ((HasMarker(name, kClaimMarker) || IsTemporaryName(name)) && RemoveIfAbandoned(dirfd(listing), name)) ++removed;
    }
    closedir(listing);
    return removed;
}

std::string SyncFolder(const std::string& folder)
{
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return SystemReason(errno);
    // A file system that cannot sync a folder (EINVAL) keeps its names its own way.
    const bool synced = fsync(descriptor) == 0 || errno == EINVAL;
    const int error = errno;
    close(descriptor);
    return synced ? std::string() : SystemReason(error);
}

std::string MakeFolders(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_directory(folder, error)) return std::string();
    fs::path partial;
    for (const fs::path& part : fs::path(folder)) {
        partial /= part;
        if (part == "." || part == ".." || partial == partial.root_path()) continue;
        if (mkdir(partial.c_str(), 0777) == 0) {
            const std::string reason = SyncFolder(partial.parent_path().empty() ? "." : partial.parent_path().string());
            if (!reason.empty()) return reason;
        } else if (errno != EEXIST) {
            return SystemReason(errno);
        }
    }
    return fs::is_directory(folder, error) ? std::string() : SystemReason(ENOTDIR);
}

void FolderSyncs::Add(const std::string& folder)
{
    std::lock_guard lock(mutex);
    pending.insert(folder);
}

std::string FolderSyncs::SyncAll()
{
    std::set<std::string> folders;
    {
        std::lock_guard lock(mutex);
        folders.swap(pending);
    }
    std::string reason;
    for (const std::string& folder : folders) {
        const std::string failed = SyncFolder(folder);
        if (reason.empty()) reason = failed;
    }
    return reason;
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
    // Removed before the close gives up the lock, so no sweeper ever sees it unlocked.
    if (!temporaryPath.empty()) unlink(temporaryPath.c_str());
    temporaryPath.clear();
    file.reset();
}

std::string OutputFile::Create(const std::string& path)
{
    Discard();
    finalPath = path;
    writeError = 0;
    const std::string folder = FolderOf(path);
    SweepOnce(folder);
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                               BaseNameOf(path).substr(0, kNameBytesKept);
    int descriptor = -1;
    int error = 0;
    for (int attempt = 0; attempt < kCreateAttempts && descriptor < 0; ++attempt) {
        const std::string letters = RandomLetters();
        const std::string claim = prefix + std::string(kClaimMarker) + letters;
        const std::string temporary = prefix + std::string(kTemporaryMarker) + letters;
        // 0666 lets the umask decide, as it does for any new file. Read as well as write:
        // libtiff reads back what it has written while it completes a directory.
        descriptor = open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (descriptor < 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        // A lock that would block means a sweeper holds the claim and is about to remove it.
        // Where locks are not kept at all (some network file systems) no sweeper can take one
        // either, so the temporary is safe from them all the same.
        int renamed = -1;
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            errno = EEXIST;
        } else {
            renamed = renameat2(AT_FDCWD, claim.c_str(), AT_FDCWD, temporary.c_str(), RENAME_NOREPLACE);
            if (renamed != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
                renamed = std::rename(claim.c_str(), temporary.c_str());
        }
        if (renamed != 0) {
            error = errno;
            unlink(claim.c_str());
            close(descriptor);
            descriptor = -1;
            // The claim was taken away (ENOENT) or the name is in use: another name.
            if (error == EEXIST || error == ENOENT) continue;
            break;
        }
        temporaryPath = temporary;
    }
    if (descriptor < 0) return SystemReason(error ? error : EEXIST);
    file.reset(fdopen(descriptor, "w+b"));
    if (!file) {
        error = errno;
        unlink(temporaryPath.c_str());
        temporaryPath.clear();
        close(descriptor);
        return SystemReason(error);
    }
    stream.emplace(file.get(), writeError);
    return std::string();
}

std::string OutputFile::Finish()
{
    if (!file) return SystemReason(EBADF);
    if (!stream) return std::string();  // finished before
    stream->Flush();
    stream.reset();
    if (writeError == 0 && std::ferror(file.get())) writeError = EIO;
    if (writeError != 0) {
        const int error = writeError;
        Discard();
        return SystemReason(error);
    }
    return std::string();
}

std::string OutputFile::Edit(const std::function<std::string(const std::string& path)>& edit, std::string& note)
{
    const std::string unfinished = Finish();
    if (!unfinished.empty()) return unfinished;
    note = edit(temporaryPath);
    // An editor may write a new file and rename it over the temporary's name: the lock and
    // the sync must then follow the new file.
    struct stat named {};
    struct stat held {};
    if (stat(temporaryPath.c_str(), &named) != 0) {
        const int error = errno;
        Discard();
        return SystemReason(error);
    }
    if (fstat(fileno(file.get()), &held) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
        return std::string();
    FILE* reopened = std::fopen(temporaryPath.c_str(), "r+b");
    if (!reopened || flock(fileno(reopened), LOCK_EX) != 0) {
        const int error = errno ? errno : EIO;
        if (reopened) std::fclose(reopened);
        Discard();
        return SystemReason(error);
    }
    file.reset(reopened);
    return std::string();
}

void OutputFile::StartSync()
{
    if (file) sync_file_range(fileno(file.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::string OutputFile::Commit(FolderSyncs* folders)
{
    const std::string unfinished = Finish();
    if (!unfinished.empty()) return unfinished;
    // The data reaches the disk before the name does: a crash after the rename must never
    // leave a complete-looking name over missing blocks.
    if (fsync(fileno(file.get())) != 0) {
        const int error = errno ? errno : EIO;
        Discard();
        return SystemReason(error);
    }
    // Renamed while the lock is still held, so the name never exists unlocked.
    if (std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        const int error = errno;
        Discard();
        return SystemReason(error);
    }
    temporaryPath.clear();
    file.reset();
    const std::string folder = FolderOf(finalPath);
    if (folders) {
        folders->Add(folder);
        return std::string();
    }
    return SyncFolder(folder);
}

PendingOutputs::PendingOutputs() = default;
PendingOutputs::~PendingOutputs() = default;

void PendingOutputs::Add(std::unique_ptr<OutputFile> output)
{
    outputs.push_back(std::move(output));
}

void PendingOutputs::StartSyncs()
{
    for (const std::unique_ptr<OutputFile>& output : outputs) output->StartSync();
}

std::vector<std::pair<std::string, std::string>> PendingOutputs::CommitAll(FolderSyncs& folders)
{
    std::vector<std::pair<std::string, std::string>> failed;
    for (const std::unique_ptr<OutputFile>& output : outputs) {
        const std::string reason = output->Commit(&folders);
        if (!reason.empty()) failed.emplace_back(output->FinalPath(), reason);
    }
    outputs.clear();
    return failed;
}
