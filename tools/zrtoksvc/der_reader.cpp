/*
 * Reads one DER tag-length-value header at a time and moves the cursor past its content; each
 * length is checked against the bytes left before any of them is read.
 */
#include "der_reader.h"

namespace zrsvc {

bool DerReader::Next(DerElement& element) {
    const uint8_t* at = at_;
    if (end_ - at < 2)
        return false;
    const uint8_t* const begin = at;
    const uint8_t tag = *at++;
    if ((tag & 0x1F) == 0x1F)
        return false;  // high tag numbers: none of the structures read here has them
    size_t length = *at++;
    // The long form names how many length bytes follow: 0x82 0x01 0x00 gives 256. 0x80
    // (indefinite) and more than four length bytes are refused.
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end_ - at) < bytes)
            return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | *at++;
    }
    if (static_cast<size_t>(end_ - at) < length)
        return false;
    element.tag = tag;
    element.begin = begin;
    element.content = at;
    element.end = at + length;
    // The cursor moves only here, on success, so a failed read leaves the reader where it was.
    at_ = element.end;
    return true;
}

}  // namespace zrsvc
