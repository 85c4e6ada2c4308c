// ml::Allocator: a standard allocator over the memory banks, for standard
// and third-party containers whose memory must be counted with the
// library's. Types aligned beyond a bank block's 16 bytes get an aligned
// address inside a larger block, the block's own address kept just before.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "common/runtime/mem_thin.h"

namespace ml {

template <class T>
struct Allocator {
    using value_type = T;

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U> &) noexcept {}

    T *allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T) - alignof(T)) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if constexpr (alignof(T) <= 16) {
            return static_cast<T *>(mb_allocate(bytes));
        } else {
            auto *block = static_cast<char *>(mb_allocate(bytes + alignof(T)));
            // block is 16-aligned, so the aligned address is at least 16
            // bytes in: room for the block's address.
            auto address = (reinterpret_cast<uintptr_t>(block) + alignof(T)) &
                           ~static_cast<uintptr_t>(alignof(T) - 1);
            reinterpret_cast<char **>(address)[-1] = block;
            return reinterpret_cast<T *>(address);
        }
    }

    void deallocate(T *pointer, size_t) noexcept {
        if (pointer == nullptr) return;
        if constexpr (alignof(T) <= 16) {
            mb_free(pointer);
        } else {
            mb_free(reinterpret_cast<char **>(pointer)[-1]);
        }
    }

    template <class U>
    bool operator==(const Allocator<U> &) const noexcept {
        return true;
    }
};

}  // namespace ml
