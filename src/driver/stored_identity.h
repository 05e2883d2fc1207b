// The rule that decides whether an object another process changed is still the object a
// handle was given for: only what C_SetAttributeValue may change differs in its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/storage_types.h"

namespace qel {

using StoredRecordList = std::vector<storage::AttributeBuff>;

// Whether the attribute records `after` (read now) can belong to the object whose records this
// process last read or wrote as `before`, an object of this item type: every record that
// C_SetAttributeValue cannot change holds the same bytes (or is absent from both), and each
// one-way flag moved only its own way. Both lists come from the same index record, or from one
// whose attribute file or (see ValueMayMove) data file alone was replaced.
bool IsSameStoredObject(uint16_t itemType, const StoredRecordList& before, const StoredRecordList& after);

// Whether C_SetAttributeValue may change a value the item type keeps in its data file, so that
// the value may move to a new data file under the same attribute file (a data object's value).
bool ValueMayMove(uint16_t itemType);

// What this process knows of an object it holds a handle to, as a listing re-pairs it.
struct HeldObject {
    uint16_t itemType = 0;
    long objectFile = 0;
    long attributeFile = 0;
    // Its attribute file's records as this process last read or wrote them; null when not known.
    const StoredRecordList* records = nullptr;
    // The value its data file held when this process last read or wrote it is known (length and
    // digest).
    bool valueKnown = false;
    // Its pairing with its files still rests on that value (not yet found there): the value may
    // not have moved meanwhile.
    bool identityInDoubt = false;
};

// How a listed record (of that item type, naming those files, with those attribute records) may
// be the held object: not at all; proven by what its files hold; or only if its data file still
// holds the value this process knows (the held object's data file: the attribute file changed as
// C_SetAttributeValue may change it, or was replaced, and nothing else of the object tells).
// The record must keep one of the object's files, and the one it keeps must show the object: the
// attribute file byte for byte as known (the value may have moved to a new data file), or the
// data file (records C_SetAttributeValue cannot change unchanged, which tell the object apart for
// every class but data objects, whose identity then rests on the value).
enum class Claim { None, Proven, ByValue };
Claim ClaimOf(const HeldObject& held, const storage::IndexFileRecord& record, const StoredRecordList& after);

// A held object's claim on a listed record (indexes into the caller's lists).
struct RecordClaim {
    size_t held = 0;
    size_t record = 0;
    Claim claim = Claim::None;
};

// One record, one handle: the claims that pair held objects with records, each held object with
// one record at most and each record with one held object at most. A ByValue claim that competes
// (its object claims another record, or another object claims its record) is settled first by
// checkValue (whether the record's data file holds the value this process knows: Proven or
// dropped); claims still competing then are all dropped, since nothing tells which is right.
// Claims left ByValue are the caller's to confirm before the object is used.
std::vector<RecordClaim> PairClaims(const std::vector<RecordClaim>& claims,
                                    const std::function<bool(const RecordClaim&)>& checkValue);

}  // namespace qel
