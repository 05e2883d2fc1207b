/*
 * Holds a token's parameter values, counted per addition, keyed by a text built from the type and
 * identifier. AddParam copies a value only on the first addition of a key; DeleteParam counts down
 * and erases at zero. FindParam answers a stored value or the shared empty buffer.
 */
#include "driver/qel_params_storage.h"
#include "tru2/nix/per_process.h"

namespace qel {

namespace {
nix::Undestroyed<tru::Buffer> kEmptyParamsetHeld;
}  // namespace
const tru::Buffer& ParamsStorage::emptyParamset = kEmptyParamsetHeld.value;

std::string ParamsStorage::GenerateID(const tru::Buffer& id, CK_ULONG type) {
    return std::to_string(type) + ":" + id.ToHex();
}

ParamsStorage::ParamItemPtr ParamsStorage::FindParamIfExists(const std::string& key) const {
    auto found = params_.find(key);
    return found == params_.end() ? ParamItemPtr() : found->second;
}

void ParamsStorage::AddParam(const tru::Buffer& id, CK_ULONG type, const tru::Buffer& value) {
    const std::string key = GenerateID(id, type);
    if (ParamItemPtr existing = FindParamIfExists(key)) {
        ++existing->useCount;
        return;
    }
    auto item = std::make_shared<ParamItem>();
    item->value = std::make_shared<tru::BufferDynamic>(value);  // throws tru::Exception on memory
    item->useCount = 1;
    params_.emplace(key, item);
}

const tru::Buffer& ParamsStorage::FindParam(const tru::Buffer& id, CK_ULONG type) const {
    ParamItemPtr item = FindParamIfExists(GenerateID(id, type));
    // The reference points into the map's item, so it stays usable only while that key remains
    // stored.
    return item ? *item->value : emptyParamset;
}

void ParamsStorage::DeleteParam(const tru::Buffer& id, CK_ULONG type) {
    auto found = params_.find(GenerateID(id, type));
    if (found == params_.end()) return;
    // An unknown key is ignored; the entry is erased once its count reaches zero.
    if (--found->second->useCount <= 0) params_.erase(found);
}

}  // namespace qel
