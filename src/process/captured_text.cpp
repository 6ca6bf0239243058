// SPDX-License-Identifier: Apache-2.0
#include "captured_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "sys/memory.h"

namespace KOVAUtils {
namespace process {

namespace {

// The first mapping of a capture; it doubles from there.
constexpr size_t kFirstCapacity = size_t{256} * 1024;
// Below this a text lives in a string: a copy is cheap, and a mapping for
// each small text would cost a page and a slot of the process's limited
// number of mappings.
constexpr size_t kMappedFrom = size_t{1024} * 1024;
// How far ahead of the text memory is kept faulted in. It is topped up
// before every read, so each top-up is about as large as the read before
// it, and the child refills the pipe meanwhile: the parent, whose faults
// are most of a large capture's cost, never stops for long, and never
// waits on an empty pipe after a long stop. No huge pages are asked for:
// on a virtual machine whose host takes back the guest's free memory (free
// page reporting), free blocks of huge-page size are exactly the ones the
// host has taken, and each fault into one costs the host hundreds of
// faults of its own: after the machine sat idle a capture in huge pages ran
// at half the speed of a plain string. Small pages come from the warm free
// lists first.
constexpr size_t kPopulateLead = size_t{2} * 1024 * 1024;

// Grows in place where the addresses after the mapping are free, else
// moves its pages elsewhere; either way no byte is copied.
char* GrowMapping(char* mapped, size_t capacity, size_t grownCapacity) {
    void* block = mremap(mapped, capacity, grownCapacity, MREMAP_MAYMOVE);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

}  // namespace

CapturedText::CapturedText(const CapturedText& other) : small_(other.small_) {
    if (!other.isMapped()) {
        return;
    }
    const size_t capacity = sys::RoundUpToPages(other.mappedSize_ != 0 ? other.mappedSize_ : 1);
    mapped_ = sys::MapPrivateMemory(capacity);
    if (mapped_ == nullptr) {
        throw std::bad_alloc();
    }
    mappedCapacity_ = capacity;
    populated_ = capacity;
    sys::WriteFresh(mapped_, other.mappedSize_, [this, &other](size_t at, size_t length) {
        std::memcpy(mapped_ + at, other.mapped_ + at, length);
    });
    mappedSize_ = other.mappedSize_;
}

CapturedText& CapturedText::operator=(const CapturedText& other) {
    if (this != &other) {
        CapturedText copied(other);
        swap(copied);
    }
    return *this;
}

void CapturedText::swap(CapturedText& other) noexcept {
    small_.swap(other.small_);
    std::swap(mapped_, other.mapped_);
    std::swap(mappedSize_, other.mappedSize_);
    std::swap(mappedCapacity_, other.mappedCapacity_);
    std::swap(populated_, other.populated_);
}

CapturedText::~CapturedText() {
    releaseMapping();
}

void CapturedText::releaseMapping() {
    if (isMapped()) {
        munmap(mapped_, mappedCapacity_);
        mapped_ = nullptr;
        mappedSize_ = 0;
        mappedCapacity_ = 0;
        populated_ = 0;
    }
}

void CapturedText::clear() {
    small_.clear();
    mappedSize_ = 0;
}

void CapturedText::populateAhead() {
    if (populated_ >= mappedSize_ + kPopulateLead || populated_ >= mappedCapacity_) {
        return;
    }
    const size_t from = populated_ > mappedSize_ ? populated_ : mappedSize_;
    size_t to = mappedSize_ + kPopulateLead;
    if (to > mappedCapacity_) {
        to = mappedCapacity_;
    }
    sys::PopulateForWrite(mapped_ + from, to - from);
    populated_ = to;
}

bool CapturedText::makeRoom(size_t minimum) {
    if (roomSize() >= minimum) {
        populateAhead();
        return true;
    }
    size_t capacity = mappedCapacity_ != 0 ? mappedCapacity_ * 2 : kFirstCapacity;
    if (capacity < mappedSize_ + minimum) {
        capacity = sys::RoundUpToPages(mappedSize_ + minimum);
    }
    char* grown = isMapped() ? GrowMapping(mapped_, mappedCapacity_, capacity)
                             : sys::MapPrivateMemory(capacity);
    if (grown == nullptr) {
        return false;
    }
    mapped_ = grown;
    mappedCapacity_ = capacity;
    populateAhead();
    return true;
}

void CapturedText::finish() {
    if (!isMapped()) {
        return;
    }
    if (mappedSize_ < kMappedFrom) {
        small_.assign(mapped_, mappedSize_);
        releaseMapping();
        return;
    }
    const size_t used = sys::RoundUpToPages(mappedSize_);
    if (used < mappedCapacity_ && mremap(mapped_, mappedCapacity_, used, 0) != MAP_FAILED) {
        mappedCapacity_ = used;
        if (populated_ > used) {
            populated_ = used;
        }
    }
}

std::string CapturedText::copy() const {
    if (!isMapped()) {
        return small_;
    }
    std::string result;
    result.reserve(mappedSize_);
    sys::WriteFresh(&result[0], mappedSize_, [this, &result](size_t at, size_t length) {
        result.append(mapped_ + at, length);
    });
    return result;
}

}  // namespace process
}  // namespace KOVAUtils
