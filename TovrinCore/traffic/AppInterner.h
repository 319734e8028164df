#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/AppIdentity.h"

namespace tovrin {

// One shared copy of each app identity that the traffic history holds. Thousands of pending
// records, open flows and changed pairs name the same few apps; sharing one copy keeps each of
// them a pointer wide instead of two strings, and lets equal apps compare by address. Copies that
// nothing else holds any more are dropped by sweep(), which also runs by itself whenever the
// table has doubled since the last sweep, so it stays bounded by the apps actually in use.
class AppInterner {
  public:
    using Handle = std::shared_ptr<const AppIdentity>;  // null for no app

    // The shared copy of the app, made on first sight; the null handle for none. The reference
    // stays valid until the next call of intern() or sweep().
    const Handle& intern(const std::optional<AppIdentity>& app);

    // Drops the copies that only this table still holds.
    void sweep();

    size_t size() const { return apps_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(const AppIdentity& app) const;
        size_t operator()(const Handle& app) const { return (*this)(*app); }
    };
    struct Equal {
        using is_transparent = void;
        static const AppIdentity& of(const AppIdentity& app) { return app; }
        static const AppIdentity& of(const Handle& app) { return *app; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return of(a) == of(b);
        }
    };

    absl::flat_hash_set<Handle, Hash, Equal> apps_;
    size_t sizeAfterSweep_ = 0;
};

}  // namespace tovrin
