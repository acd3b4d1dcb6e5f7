#pragma once
// INDILocked: one field of the INDI model, read and written whole under a mutex of its own. The
// client's parser thread writes values while devices read them on the main thread; the mutex is
// never held while anything else runs.
// INDIList: one list of the model (a device's groups, a group's properties, a property's items) with
// its own recursive lock, which the INDI client holds while it finds or appends a member, and a table
// of its members by name.

#include <QString>

#include <memory>
#include <mutex>
#include <unordered_map>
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
        index();
    }
    void append(std::shared_ptr<T> member) {
        std::lock_guard guard(lock_);
        byName_.try_emplace(member->name(), member);
        members_.push_back(std::move(member));
    }
    // The first member of that name, or none. Found in a table by name, not by asking each member
    // its name (a lock each): a device of 10,000 properties is looked up at every update.
    std::shared_ptr<T> find(const QString &name) const {
        std::lock_guard guard(lock_);
        const auto found = byName_.find(name);
        if (found == byName_.end())
            return nullptr;
        // The table holds the names members had when they joined (the model renames no listed
        // member); one renamed since is never answered for its old name.
        if (found->second->name() != name) {
            index();
            const auto again = byName_.find(name);
            return again == byName_.end() ? nullptr : again->second;
        }
        return found->second;
    }
    std::recursive_mutex &lock() const { return lock_; }

private:
    // Makes the table anew: the first member of each name.
    void index() const {
        byName_.clear();
        for (const auto &member : members_)
            byName_.try_emplace(member->name(), member);
    }

    mutable std::recursive_mutex lock_;
    Members members_;
    mutable std::unordered_map<QString, std::shared_ptr<T>> byName_;
};
