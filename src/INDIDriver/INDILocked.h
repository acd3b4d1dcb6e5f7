#pragma once
// INDILocked: one field of the INDI model, read and written whole under a mutex of its own. The
// client's parser thread writes values while devices read them on the main thread; the mutex is
// never held while anything else runs.
// INDIList: one list of the model (a device's groups, a group's properties, a property's items) with
// its own recursive lock, which the INDI client holds while it finds or appends a member.

#include <QString>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <typename T> class INDILocked {
public:
    INDILocked() = default;
    explicit INDILocked(T value) : value_(std::move(value)) {}
    INDILocked(const INDILocked &) = delete;
    INDILocked &operator=(const INDILocked &) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

template <typename T> class INDIList {
public:
    using Members = std::vector<std::shared_ptr<T>>;

    // A copy of the members, taken under the lock.
    Members all() const {
        std::lock_guard guard(lock_);
        return members_;
    }
    void set(Members members) {
        std::lock_guard guard(lock_);
        members_ = std::move(members);
    }
    void append(std::shared_ptr<T> member) {
        std::lock_guard guard(lock_);
        members_.push_back(std::move(member));
    }
    // The first member of that name, or none.
    std::shared_ptr<T> find(const QString &name) const {
        std::lock_guard guard(lock_);
        for (const auto &member : members_) {
            if (member->name() == name)
                return member;
        }
        return nullptr;
    }
    std::recursive_mutex &lock() const { return lock_; }

private:
    mutable std::recursive_mutex lock_;
    Members members_;
};
