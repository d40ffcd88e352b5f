// One output written so that nothing is ever half-written: the bytes go to a temporary file
// beside the final name, which is flushed to the disk and renamed over that name only once
// every byte is out; the folder is synced after the rename so the new name survives a power
// cut too. A refusal or a write error leaves the folder as it was, an earlier output included,
// and a final name that is a symbolic link is replaced rather than followed.
//
// Temporaries are hidden and named ".NAME.kolvex-tmp-XXXXXX". Their writer holds an exclusive
// flock on them from before they get that name until the rename, so a temporary whose lock can
// be taken belongs to a run that was killed; the first output a process writes into a folder
// removes those, and nothing else.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/KvFile.h"

// The system's text for an error number, starting in lower case as our other texts do
// ("no space left on device").
std::string SystemReason(int error);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path);

// True for a name this program gives its temporaries: ".NAME.kolvex-tmp-XXXXXX".
bool IsTemporaryName(const std::string& name);

// Removes the temporaries a killed run left in folder: names IsTemporaryName accepts, regular
// files whose lock can be taken. Returns how many were removed.
size_t RemoveStaleTemporaries(const std::string& folder);

// Folders whose renamed outputs still wait for their folder sync, so that a batch can sync
// each folder once for a group of outputs instead of once per output. Thread-safe.
class FolderSyncs {
public:
    void Add(const std::string& folder);
    // Syncs every folder added since the last call; empty on success, else the first reason.
    std::string SyncAll();

private:
    std::mutex mutex;
    std::set<std::string> pending;
};

class OutputFile;

// Finished outputs that wait to be synced and renamed together: the writeback of every one is
// started before any is waited for, so that one journal commit of the file system serves the
// whole group instead of one commit per output. One per entry; not thread-safe.
class PendingOutputs {
public:
    PendingOutputs();
    ~PendingOutputs();
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;

    void Add(std::unique_ptr<OutputFile> output);
    size_t Count() const { return outputs.size(); }
    // Starts writing every output's data out without waiting for it.
    void StartSyncs();
    // Syncs and renames every output in the order added, leaving the folder syncs to folders.
    // Gives the final name of each output that failed, with the reason; the others are in place.
    std::vector<std::pair<std::string, std::string>> CommitAll(FolderSyncs& folders);

private:
    std::vector<std::unique_ptr<OutputFile>> outputs;
};

// Syncs one folder's entries to the disk; empty on success, else the reason.
std::string SyncFolder(const std::string& folder);

// Creates folder and its missing parents, syncing the parent of each one made so that a new
// folder survives a power cut with the outputs written into it. Empty on success (also when
// it exists), else the reason.
std::string MakeFolders(const std::string& folder);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file for path, with the permissions a new file gets under the
    // umask. Empty on success, else why it could not be created.
    std::string Create(const std::string& path);

    // The stream the encoder writes to; valid between Create and Commit. It may also be read
    // back (after a Flush and a Seek), as libtiff and the verification do.
    KvFile& Stream() { return *stream; }

    // The first write error the stream met, as the system words it; empty when none.
    std::string WriteError() const { return writeError ? SystemReason(writeError) : std::string(); }

    // Flushes what the stream holds and checks that every write went through; the file stays
    // open and locked. Empty on success, else the reason (the temporary is then gone).
    std::string Finish();

    // Finishes the file, then lets edit work on the whole temporary by its path (a metadata
    // editor rewriting the file); what edit says comes back in note and does not stop the
    // output, which is whole without it. The file under the temporary's name afterwards is
    // the one synced and renamed, held locked as before. Empty on success, else the reason
    // (the temporary is then gone).
    std::string Edit(const std::function<std::string(const std::string& path)>& edit, std::string& note);

    // Starts writing the file's data to the disk without waiting for it.
    void StartSync();

    const std::string& FinalPath() const { return finalPath; }

    // Flushes the temporary file and syncs it to the disk, renames it to the final name and
    // syncs the folder, or with folders given leaves the folder sync to the caller, who must
    // do it before telling anyone the output exists. Empty on success, else the reason; the
    // temporary is gone either way.
    std::string Commit(FolderSyncs* folders = nullptr);

    // Removes the temporary now; the final name stays as it was.
    void Discard();

private:
    // Remembers the error number of the first write that fell short, which stdio would let
    // the next call overwrite.
    class RecordingStream : public KvIOFile {
    public:
        RecordingStream(FILE* file, int& error) : KvIOFile(file), error(error) {}
        size_t Write(const void* buffer, size_t size, size_t count) override;
        bool PutC(uint8_t byte) override;
        bool Flush() override;

    private:
        void Note();
        int& error;
    };

    struct FileCloser {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    std::string finalPath;
    std::string temporaryPath;
    std::unique_ptr<FILE, FileCloser> file;
    int writeError = 0;
    std::optional<RecordingStream> stream;
};
