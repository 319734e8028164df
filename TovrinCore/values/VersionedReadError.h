#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin {

// Why a versioned document did not read: it was written by a later version than this one knows
// (the version found is kept), or it does not read as the document at all (with the description
// of what failed, for the log line that says why a file was set aside). Each document derives its
// own error from this one,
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
    static Document unreadable(std::string cause = {}) {
        return Document(Kind::unreadable, 0, std::make_shared<const std::string>(std::move(cause)));
    }

    Kind kind() const noexcept { return kind_; }
    // The version found; only meaningful for newerVersion.
    int64_t version() const noexcept { return version_; }
    // What failed to read, when known; empty otherwise. Not part of the comparison.
    std::string_view cause() const noexcept { return cause_ ? std::string_view(*cause_) : std::string_view(); }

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
        } catch (const std::exception& error) {
            throw unreadable(error.what());
        }
    }

  protected:
    // The cause is shared, so that copying the error never throws.
    VersionedReadError(Kind kind, int64_t version, std::shared_ptr<const std::string> cause = nullptr)
        : kind_(kind), version_(version), cause_(std::move(cause)) {}

  private:
    Kind kind_;
    int64_t version_;
    std::shared_ptr<const std::string> cause_;
};

}  // namespace tovrin
