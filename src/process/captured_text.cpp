#include "captured_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace KOVAUtils {

namespace {

// The first mapping of a capture; it doubles from there.
constexpr size_t kFirstCapacity = 256 * 1024;
// Below this a text lives in a string: a copy is cheap, and a mapping for
// each small text would cost a page and a slot of the process's limited
// number of mappings.
constexpr size_t kMappedFrom = 1024 * 1024;
// From this size on, huge pages pay: one fault zeroes 2 MiB instead of
// 512 faults zeroing 4 KiB each, which is most of a large capture's cost.
constexpr size_t kHugePagesFrom = 4 * 1024 * 1024;
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

size_t RoundUp(size_t value, size_t unit) {
    return (value + unit - 1) / unit * unit;
}

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Only a hint: without transparent huge pages the memory works the same,
// in small pages.
void HintHugePages(void* start, size_t length) {
    if (length >= kHugePagesFrom) {
        madvise(start, length, MADV_HUGEPAGE);
    }
}

// The same hint for memory that the allocator handed out: only the whole
// huge pages inside it, so that no neighbour's memory is advised.
void HintHugePagesInside(char* start, size_t length) {
    const uintptr_t begin = RoundUp(reinterpret_cast<uintptr_t>(start), kHugePageSize);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) / kHugePageSize *
                          kHugePageSize;
    if (end > begin) {
        HintHugePages(reinterpret_cast<void*>(begin), end - begin);
    }
}

char* MapBytes(size_t capacity) {
    void* block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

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
    const size_t capacity = RoundUp(other.mappedSize_ != 0 ? other.mappedSize_ : 1, PageSize());
    mapped_ = MapBytes(capacity);
    if (mapped_ == nullptr) {
        throw std::bad_alloc();
    }
    mappedCapacity_ = capacity;
    HintHugePages(mapped_, capacity);
    std::memcpy(mapped_, other.mapped_, other.mappedSize_);
    mappedSize_ = other.mappedSize_;
}

CapturedText& CapturedText::operator=(const CapturedText& other) {
    if (this != &other) {
        CapturedText copied(other);
        std::swap(small_, copied.small_);
        std::swap(mapped_, copied.mapped_);
        std::swap(mappedSize_, copied.mappedSize_);
        std::swap(mappedCapacity_, copied.mappedCapacity_);
    }
    return *this;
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
    }
}

void CapturedText::clear() {
    small_.clear();
    mappedSize_ = 0;
}

bool CapturedText::makeRoom(size_t minimum) {
    if (roomSize() >= minimum) {
        return true;
    }
    size_t capacity = mappedCapacity_ != 0 ? mappedCapacity_ * 2 : kFirstCapacity;
    if (capacity < mappedSize_ + minimum) {
        capacity = RoundUp(mappedSize_ + minimum, PageSize());
    }
    char* grown = isMapped() ? GrowMapping(mapped_, mappedCapacity_, capacity)
                             : MapBytes(capacity);
    if (grown == nullptr) {
        return false;
    }
    mapped_ = grown;
    mappedCapacity_ = capacity;
    // Before the new part is first touched: a page that has been faulted in
    // small stays small.
    HintHugePages(mapped_, capacity);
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
    const size_t used = RoundUp(mappedSize_, PageSize());
    if (used < mappedCapacity_ &&
        mremap(mapped_, mappedCapacity_, used, 0) != MAP_FAILED) {
        mappedCapacity_ = used;
    }
}

std::string CapturedText::copy() const {
    if (!isMapped()) {
        return small_;
    }
    std::string result;
    result.reserve(mappedSize_);
    HintHugePagesInside(result.data(), mappedSize_);
    result.assign(mapped_, mappedSize_);
    return result;
}

}  // namespace KOVAUtils
