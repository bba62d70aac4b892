// NkBinaryBuffer: a fixed-size owned byte buffer with big-endian typed puts
// and gets. The buffer keeps no position: the caller holds a cursor and
// passes its address to every put and get, which advance it.
//
// Puts assert that they stay inside the buffer (writers size their buffer
// exactly before writing). Gets never assert on the data: running out of
// bytes is an ordinary outcome, reported by a false result with the cursor
// and the output unchanged.
#pragma once

#include <cassert>
#include <cstring>
#include <string>

class NkBinaryBuffer
{
public:
    NkBinaryBuffer() : _data(nullptr), _end(nullptr) {}
    explicit NkBinaryBuffer(int size) : _data(nullptr), _end(nullptr) { _init(size); }
    ~NkBinaryBuffer()
    {
        delete[] _data;
        _data = nullptr;
    }

    NkBinaryBuffer(const NkBinaryBuffer&) = delete;
    NkBinaryBuffer& operator=(const NkBinaryBuffer&) = delete;

    // Allocates the storage of an empty buffer; the bytes are not initialised.
    void alloc(int size)
    {
        assert(!_data);
        assert(!_end);
        _init(size);
    }

    int size() const { return static_cast<int>(_end - _data); }
    unsigned char* begin() { return _data; }
    const unsigned char* begin() const { return _data; }
    unsigned char* end() { return _end; }
    const unsigned char* end() const { return _end; }

    void putChar(unsigned char** bpp, char c)
    {
        assert(*bpp >= _data);
        assert(_end - *bpp >= 1);
        **bpp = static_cast<unsigned char>(c);
        *bpp += 1;
    }

    void putUShort(unsigned char** bpp, int value)
    {
        assert(*bpp >= _data);
        assert(_end - *bpp >= 2);
        unsigned char bytes[2];
        _setUShort(&bytes, value);
        std::memcpy(*bpp, bytes, 2);
        *bpp += 2;
    }

    // Two's complement, most significant byte first.
    void putInt(unsigned char** bpp, int value) { putUInt(bpp, static_cast<unsigned int>(value)); }

    void putUInt(unsigned char** bpp, unsigned int value)
    {
        assert(*bpp >= _data);
        assert(_end - *bpp >= 4);
        unsigned char bytes[4];
        _setUInt(&bytes, value);
        std::memcpy(*bpp, bytes, 4);
        *bpp += 4;
    }

    // The float's bit pattern travels unchanged, NaN payloads included.
    void putFloat32(unsigned char** bpp, float value)
    {
        static_assert(sizeof(float) == sizeof(unsigned int), "32-bit float and unsigned int");
        unsigned int bits;
        std::memcpy(&bits, &value, sizeof bits);
        putUInt(bpp, bits);
    }

    void putData(unsigned char** bpp, const void* data, int size)
    {
        assert(*bpp >= _data);
        assert(size >= 0);
        assert(_end - *bpp >= size);
        if (size > 0) {
            std::memcpy(*bpp, data, static_cast<size_t>(size));
        }
        *bpp += size;
    }

    // Writes the characters and the terminating NUL.
    void putString(unsigned char** bpp, const char* text)
    {
        putData(bpp, text, static_cast<int>(std::strlen(text)) + 1);
    }

    // Writes every character, embedded NULs included, and the terminating NUL.
    void putString(unsigned char** bpp, const std::string& text)
    {
        putData(bpp, text.c_str(), static_cast<int>(text.size()) + 1);
    }

    bool getByte(const unsigned char** bpp, unsigned char* value) const
    {
        assert(*bpp >= _data);
        assert(*bpp <= _end);
        if (_end - *bpp < 1) {
            return false;
        }
        *value = **bpp;
        *bpp += 1;
        return true;
    }

    bool getChar(const unsigned char** bpp, char* value) const
    {
        unsigned char byte;
        if (!getByte(bpp, &byte)) {
            return false;
        }
        *value = static_cast<char>(byte);
        return true;
    }

    // Zero-extended: 0..65535.
    bool getUShort(const unsigned char** bpp, int* value) const
    {
        assert(*bpp >= _data);
        assert(*bpp <= _end);
        if (_end - *bpp < 2) {
            return false;
        }
        unsigned char bytes[2];
        std::memcpy(bytes, *bpp, 2);
        *value = _getUShort(&bytes);
        *bpp += 2;
        return true;
    }

    bool getInt(const unsigned char** bpp, int* value) const
    {
        unsigned int bits;
        if (!getUInt(bpp, &bits)) {
            return false;
        }
        *value = _toInt(bits);
        return true;
    }

    bool getUInt(const unsigned char** bpp, unsigned int* value) const
    {
        assert(*bpp >= _data);
        if (_end - *bpp < 4) {
            return false;
        }
        unsigned char bytes[4];
        std::memcpy(bytes, *bpp, 4);
        *value = _getUInt(&bytes);
        *bpp += 4;
        return true;
    }

    bool getFloat32(const unsigned char** bpp, float* value) const
    {
        unsigned int bits;
        if (!getUInt(bpp, &bits)) {
            return false;
        }
        std::memcpy(value, &bits, sizeof bits);
        return true;
    }

    bool getData(const unsigned char** bpp, void* data, int size) const
    {
        assert(*bpp >= _data);
        if (size < 0 || _end - *bpp < size) {
            return false;
        }
        if (size > 0) {
            std::memcpy(data, *bpp, static_cast<size_t>(size));
        }
        *bpp += size;
        return true;
    }

    // Reads a NUL-terminated string in place: *text points into the buffer.
    // False when no zero byte lies between the cursor and end().
    bool getString(const unsigned char** bpp, const char** text) const
    {
        for (const unsigned char* p = *bpp; p < _end; ++p) {
            if (*p == 0) {
                *text = reinterpret_cast<const char*>(*bpp);
                *bpp = p + 1;
                return true;
            }
        }
        return false;
    }

    bool getString(const unsigned char** bpp, std::string* text) const
    {
        const char* chars;
        if (!getString(bpp, &chars)) {
            return false;
        }
        *text = chars;
        return true;
    }

    // Reads a 16-bit length n and then n bytes into the empty buffer *out.
    // When fewer than n bytes follow, returns false with the cursor just after
    // the length and *out allocated, its bytes not to be relied on.
    bool getBuffer(const unsigned char** bpp, NkBinaryBuffer* out) const
    {
        int n;
        if (!getUShort(bpp, &n)) {
            return false;
        }
        out->alloc(n);
        return getData(bpp, out->_data, n);
    }

    static void _setUShort(unsigned char (*bytes)[2], int value)
    {
        assert(value >= 0);
        assert(value <= 65535);
        (*bytes)[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
        (*bytes)[1] = static_cast<unsigned char>(value & 0xFF);
    }

    static void _setInt(unsigned char (*bytes)[4], int value)
    {
        _setUInt(bytes, static_cast<unsigned int>(value));
    }

    static void _setUInt(unsigned char (*bytes)[4], unsigned int value)
    {
        (*bytes)[0] = static_cast<unsigned char>((value >> 24) & 0xFF);
        (*bytes)[1] = static_cast<unsigned char>((value >> 16) & 0xFF);
        (*bytes)[2] = static_cast<unsigned char>((value >> 8) & 0xFF);
        (*bytes)[3] = static_cast<unsigned char>(value & 0xFF);
    }

    static int _getUShort(const unsigned char (*bytes)[2])
    {
        return ((*bytes)[0] << 8) | (*bytes)[1];
    }

    static int _getInt(const unsigned char (*bytes)[4]) { return _toInt(_getUInt(bytes)); }

    static unsigned int _getUInt(const unsigned char (*bytes)[4])
    {
        return (static_cast<unsigned int>((*bytes)[0]) << 24) |
               (static_cast<unsigned int>((*bytes)[1]) << 16) |
               (static_cast<unsigned int>((*bytes)[2]) << 8) |
               static_cast<unsigned int>((*bytes)[3]);
    }

private:
    // The two's complement reading of 32 bits, without relying on the
    // implementation-defined conversion of large unsigned values to int.
    static int _toInt(unsigned int u)
    {
        return u <= 0x7FFFFFFFu ? static_cast<int>(u) : -static_cast<int>(~u) - 1;
    }

    void _init(int size)
    {
        assert(!_data);
        assert(size >= 0);
        _data = new unsigned char[static_cast<size_t>(size)];
        _end = _data + size;
    }

    unsigned char* _data;
    unsigned char* _end;
};
