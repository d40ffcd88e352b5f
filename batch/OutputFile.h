// One output written so that nothing is ever half-written: the bytes go to a temporary file
// beside the final name, which is renamed over that name only once every byte is out. A
// refusal or a write error leaves the folder as it was, an earlier output included, and a
// final name that is a symbolic link is replaced rather than followed.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "image/KvFile.h"

// The system's text for an error number, starting in lower case as our other texts do
// ("no space left on device").
std::string SystemReason(int error);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file for path, with the permissions a new file gets under the
    // umask. Empty on success, else why it could not be created.
    std::string Create(const std::string& path);

    // The stream the encoder writes to; valid between Create and Commit.
    KvFile& Stream() { return *stream; }

    // The first write error the stream met, as the system words it; empty when none.
    std::string WriteError() const { return writeError ? SystemReason(writeError) : std::string(); }

    // Flushes and closes the temporary file and renames it to the final name. Empty on
    // success, else the reason; the temporary is gone either way. finish, when given, works
    // on the closed temporary (by its path) before the rename; what it says is returned in
    // note and does not stop the rename, since the file is whole without it.
    std::string Commit(const std::function<std::string(const std::string& path)>& finish = {},
                       std::string* note = nullptr);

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

    void Discard();

    std::string finalPath;
    std::string temporaryPath;
    std::unique_ptr<FILE, FileCloser> file;
    int writeError = 0;
    std::optional<RecordingStream> stream;
};
