/*
 * ComRef holds one COM reference and releases it when reset, reassigned or destroyed. Moving hands
 * the pointer over, and copying is not allowed. Put and PutVoid release any current object and
 * then expose the pointer slot for out-parameters.
 */
#pragma once

// A reference to a COM object that the test releases when it leaves scope.

#include "winapi/com.h"

namespace TestUtil {

template <class T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* p) : p_(p) {}
    ~ComRef() { Reset(); }
    ComRef(ComRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    void Reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    // Releasing first means that overwriting the slot through an out-parameter never loses a
    // reference that is already held.
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

private:
    T* p_ = nullptr;
};

}  // namespace TestUtil
