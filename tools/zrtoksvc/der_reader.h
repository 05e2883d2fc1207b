// Walks DER elements in a byte range without copying; every read stays inside the range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrsvc {

// One element: its tag (low-tag-number form only) and where it and its content lie.
struct DerElement {
    uint8_t tag = 0;
    const uint8_t* begin = nullptr;    // the tag byte
    const uint8_t* content = nullptr;
    const uint8_t* end = nullptr;      // one past the content

    size_t Length() const { return static_cast<size_t>(end - content); }
};

// The elements of [begin, end) one after another.
class DerReader {
public:
    DerReader(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}
    // Inside the content of a constructed element.
    explicit DerReader(const DerElement& outer) : at_(outer.content), end_(outer.end) {}

    // The next element; false (and nothing consumed) at the end of the range, on a high tag
    // number, a length of more than four bytes or an element that does not fit in the range.
    bool Next(DerElement& element);
    bool AtEnd() const { return at_ == end_; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace zrsvc
