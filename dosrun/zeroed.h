// An array that starts as zeros the way the system hands out memory: calloc's
// pages are made, and zeroed, only where they are first touched. The PC's
// memory and the tables kept beside it are mostly never touched by a run.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace dosrun {

template <typename T>
class Zeroed {
public:
    explicit Zeroed(size_t n) : p_(static_cast<T*>(std::calloc(n, sizeof(T)))), n_(n)
    {
        if (!p_) throw std::bad_alloc();
    }

    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    T& operator[](size_t i) { return p_[i]; }
    const T& operator[](size_t i) const { return p_[i]; }
    size_t size() const { return n_; }
    T* begin() { return p_.get(); }
    T* end() { return p_.get() + n_; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T[], Free> p_;
    size_t n_;
};

}  // namespace dosrun
