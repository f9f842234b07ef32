// The library's exceptions. Damage of the input is one family, EZipDamage:
// the records or the data break the format, a checksum differs, or the file
// ends before the data it names. Everything else (a read the system failed,
// a decoder refused memory, a method or an encryption this library cannot
// read, a stop) is not damage. Callers decide with a catch, never by the
// message.
#pragma once

#include <exception>
#include <string>

#include "platform/errors.h"

namespace brannic::zip {

class EZipException : public platform::Exception {
public:
    using platform::Exception::Exception;
    const char* ClassName() const noexcept override { return "EZipException"; }
};

// What is wrong with an entry or an archive, for callers that tell damage
// from what this library cannot do. The messages are the same texts.
class EZipDamage : public EZipException {
public:
    using EZipException::EZipException;
    const char* ClassName() const noexcept override { return "EZipDamage"; }
};

#define BRANNIC_ZIP_ERROR(Name, Base)                                         \
    class Name : public Base {                                                \
    public:                                                                   \
        using Base::Base;                                                     \
        const char* ClassName() const noexcept override { return #Name; }     \
    }
// The records or the data break the format: damage.
BRANNIC_ZIP_ERROR(EZipFormatError, EZipDamage);
// No end of central directory record in the file's last 64 KiB: no ZIP
// archive, or one cut short.
BRANNIC_ZIP_ERROR(EZipNoEndRecord, EZipFormatError);
// The data decompressed, but its CRC-32 differs from the header's: damage.
BRANNIC_ZIP_ERROR(EZipChecksumError, EZipDamage);
// The file ends before the records or the data it names: damage (a read the
// system failed is platform::EReadError instead, with its code).
BRANNIC_ZIP_ERROR(EZipTruncated, EZipFormatError);
// A compression method without a registered handler: not damage.
BRANNIC_ZIP_ERROR(EZipUnsupportedMethod, EZipException);
// Flag bit 0: the data is encrypted, and this library has no password.
BRANNIC_ZIP_ERROR(EZipEncrypted, EZipException);
#undef BRANNIC_ZIP_ERROR

// A decoder found its compressed data corrupt (every method): damage. The
// decoder's own words ("zlib: data error") follow plain ones, for the people
// who read them in a list of damaged entries.
class EZDecompressionError : public EZipDamage {
public:
    explicit EZDecompressionError(const std::string& DecoderMessage)
        : EZipDamage("Compressed data is damaged (" + DecoderMessage + ")") {}
    const char* ClassName() const noexcept override { return "EZDecompressionError"; }
};

// The data asks its decoder for more than this library grants any decoder
// (an LZMA dictionary or a Zstandard window over 1 GiB): a limit of this
// library, not damage; a salvage copies such an entry as it is, unverified.
class EZipDecoderLimit : public EZipException {
public:
    using EZipException::EZipException;
    const char* ClassName() const noexcept override { return "EZipDecoderLimit"; }
};

// A decoder could not get the memory it needs: a limit of the machine, not
// damage of the data.
class EZipOutOfMemory : public EZipException {
public:
    // "not enough memory to decode it (Detail); close other programs or use -j 1"
    explicit EZipOutOfMemory(const std::string& Detail);
    const char* ClassName() const noexcept override { return "EZipOutOfMemory"; }
};

// Whether Error is damage of the input (an EZipDamage).
bool IsDamage(const std::exception_ptr& Error);

}  // namespace brannic::zip
