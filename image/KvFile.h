// Byte streams. Codecs never touch files directly: they read and write through KvFile.
// KvIOFile wraps a stdio stream, KvMemFile a growable memory buffer.
#pragma once

#include <cstdint>
#include <cstdio>

class KvFile {
public:
    virtual ~KvFile() = default;
    virtual bool Close() = 0;
    virtual size_t Read(void* buffer, size_t size, size_t count) = 0;
    virtual size_t Write(const void* buffer, size_t size, size_t count) = 0;
    // origin: 0 from the start, 1 from the current position, 2 from the end
    virtual bool Seek(int32_t offset, int origin) = 0;
    virtual int32_t Tell() = 0;
    virtual int32_t Size() = 0;
    virtual bool Flush() = 0;
    virtual bool Eof() = 0;
    virtual int32_t Error() = 0;
    virtual bool PutC(uint8_t byte);
    virtual int32_t GetC() = 0;
    virtual char* GetS(char* buffer, int n) = 0;
    virtual int32_t Scanf(const char* format, void* target) = 0;
};

class KvIOFile : public KvFile {
public:
    explicit KvIOFile(FILE* stream = nullptr);
    ~KvIOFile() override;
    KvIOFile(const KvIOFile&) = delete;
    KvIOFile& operator=(const KvIOFile&) = delete;

    bool Open(const char* path, const char* mode);
    bool Close() override;
    size_t Read(void* buffer, size_t size, size_t count) override;
    size_t Write(const void* buffer, size_t size, size_t count) override;
    bool Seek(int32_t offset, int origin) override;
    int32_t Tell() override;
    int32_t Size() override;
    bool Flush() override;
    bool Eof() override;
    int32_t Error() override;
    bool PutC(uint8_t byte) override;
    int32_t GetC() override;
    char* GetS(char* buffer, int n) override;
    int32_t Scanf(const char* format, void* target) override;

    FILE* Stream() const { return stream; }

private:
    FILE* stream;
    bool ownsStream;
};

class KvMemFile : public KvFile {
public:
    // A caller's buffer is read (and written within its size) but never freed or resized.
    explicit KvMemFile(uint8_t* buffer = nullptr, int32_t size = 0);
    ~KvMemFile() override;
    KvMemFile(const KvMemFile&) = delete;
    KvMemFile& operator=(const KvMemFile&) = delete;

    bool OpenGrowable();
    // With detach, the caller takes over the buffer and frees it with free().
    uint8_t* Buffer(bool detach = false);
    uint32_t Capacity() const { return capacity; }

    bool Close() override;
    size_t Read(void* buffer, size_t size, size_t count) override;
    size_t Write(const void* buffer, size_t size, size_t count) override;
    bool Seek(int32_t offset, int origin) override;
    int32_t Tell() override;
    int32_t Size() override;
    bool Flush() override;
    bool Eof() override;
    int32_t Error() override;
    bool PutC(uint8_t byte) override;
    int32_t GetC() override;
    char* GetS(char* buffer, int n) override;
    int32_t Scanf(const char* format, void* target) override;

private:
    bool Grow(uint64_t needed);

    uint8_t* buffer;
    int32_t size;
    bool ownsBuffer;
    int32_t position;
    uint32_t capacity;
};
