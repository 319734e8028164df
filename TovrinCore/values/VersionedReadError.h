#pragma once

#include <cstdint>
#include <exception>
#include <new>

namespace tovrin {

// Why a versioned document did not read: it was written by a later version than this one knows
// (the version found is kept), or it does not read as the document at all; the cause beyond these
// two cases is not kept. Each document derives its own error from this one,
//
//     struct ReadError : VersionedReadError<ReadError> {
//         using VersionedReadError::VersionedReadError;
//         const char* what() const noexcept override;
//     };
//
// so that the errors of two documents are different types and never compare equal.
template <class Document>
class VersionedReadError : public std::exception {
  public:
    enum class Kind { newerVersion, unreadable };

    static Document newerVersion(int64_t version) { return Document(Kind::newerVersion, version); }
    static Document unreadable() { return Document(Kind::unreadable, 0); }

    Kind kind() const noexcept { return kind_; }
    // The version found; only meaningful for newerVersion.
    int64_t version() const noexcept { return version_; }

    friend bool operator==(const Document& a, const Document& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::newerVersion || a.version_ == b.version_);
    }

    // Runs one step of reading and turns every way it can fail into `unreadable`. Running out of
    // memory passes: it says nothing about the document, and calling the document damaged could
    // get it set aside.
    template <class Read>
    static auto orUnreadable(Read read) -> decltype(read()) {
        try {
            return read();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            throw unreadable();
        }
    }

  protected:
    VersionedReadError(Kind kind, int64_t version) : kind_(kind), version_(version) {}

  private:
    Kind kind_;
    int64_t version_;
};

}  // namespace tovrin
